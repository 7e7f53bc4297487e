"""Execution request and response records."""

from http import HTTPStatus

import pydantic
import pytest

from corvel_core.misc import models
from corvel_core.misc.models.cache import CorvelCacheModel
from corvel_core.misc.models.node_runner import (
    CorvelExecutionRequestModel,
    CorvelExecutionResponseModel,
)


def test_classes():
    assert CorvelExecutionRequestModel.__doc__ == "Model for remote execution request arguments."
    assert CorvelExecutionResponseModel.__doc__ == "Model for remote execution result response."
    assert models.CorvelExecutionRequestModel is CorvelExecutionRequestModel
    assert models.CorvelExecutionResponseModel is CorvelExecutionResponseModel


def test_request_fields(dump):
    request = CorvelExecutionRequestModel(cell_code="x = 1")
    assert list(dump(request).items()) == [
        ("cell_code", "x = 1"), ("module_statements", None), ("non_module_inputs", None),
        ("parameters", None), ("credentials", None)]
    obj = object()
    request = CorvelExecutionRequestModel(
        cell_code="y = x", module_statements={"np": "__import__('numpy')", "os.path": "import os"},
        non_module_inputs={"x": obj}, parameters={"lr": 0.1}, credentials={"token": "t"})
    assert request.module_statements == {"np": "__import__('numpy')", "os.path": "import os"}
    assert request.non_module_inputs["x"] is obj
    assert (request.parameters, request.credentials) == ({"lr": 0.1}, {"token": "t"})


@pytest.mark.parametrize("kwargs", [
    {},
    {"module_statements": {}},
    {"cell_code": None},
    {"cell_code": "x", "module_statements": {"np": ["numpy"]}},
    {"cell_code": "x", "parameters": ["a"]},
], ids=repr)
def test_request_refuses(kwargs):
    with pytest.raises(pydantic.ValidationError):
        CorvelExecutionRequestModel(**kwargs)


def test_response_fields_and_assignment(dump):
    result = CorvelCacheModel(non_module_outputs={"a": 1}, last_output=2)
    response = CorvelExecutionResponseModel(status=HTTPStatus.OK, result=result)
    assert response.status is HTTPStatus.OK
    assert response.message is None
    assert list(dump(response)) == ["status", "result", "message"]
    kept = response.result
    # In-process execution downgrades a response in place.
    response.status = HTTPStatus.PARTIAL_CONTENT
    response.message = "Warning"
    assert response.status is HTTPStatus.PARTIAL_CONTENT and response.message == "Warning"
    assert response.result is kept and response.result.non_module_outputs == {"a": 1}
    failure = CorvelExecutionResponseModel(
        status=500, result=CorvelCacheModel(exception_msg=["Traceback", "boom"]),
        message="Traceback\nboom")
    assert failure.status is HTTPStatus.INTERNAL_SERVER_ERROR
    assert failure.result.exception_msg == ["Traceback", "boom"]


@pytest.mark.parametrize("kwargs", [
    {"status": HTTPStatus.OK},
    {"result": CorvelCacheModel()},
    {"status": 999, "result": CorvelCacheModel()},
    {"status": HTTPStatus.OK, "result": "result"},
    {"status": HTTPStatus.OK, "result": CorvelCacheModel(), "message": ["a"]},
], ids=repr)
def test_response_refuses(kwargs):
    with pytest.raises(pydantic.ValidationError):
        CorvelExecutionResponseModel(**kwargs)

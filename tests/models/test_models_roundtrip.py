"""Records cross into a fresh process as cloudpickle bytes and come back unchanged."""

import io
import json
import pickle
import subprocess
import sys
from http import HTTPStatus

import cloudpickle

from corvel_core.misc import CorvelSpillPhase
from corvel_core.misc.models import (
    CorvelCacheModel,
    CorvelCapturedModel,
    CorvelComponentOutputsSummaryModel,
    CorvelExecutionRequestModel,
    CorvelExecutionResponseModel,
)

# Runs in the fresh process: nothing of the package is imported before the bytes are loaded.
CHILD = r"""
import json, sys
import cloudpickle
assert not any(name.startswith("corvel_core") for name in sys.modules)
request, response, cache, phase = cloudpickle.loads(sys.stdin.buffer.read())
result = response.result
report = {
    "classes": [f"{type(o).__module__}.{type(o).__qualname__}"
                for o in (request, response, result, cache.captured[0],
                          cache.outputs_summary, phase)],
    "request": [request.cell_code, request.module_statements, request.non_module_inputs,
                request.parameters, request.credentials],
    "status": [int(response.status), type(response.status).__name__, response.message],
    "result": [result.exception_msg, result.module_statements,
               sorted(result.non_module_outputs), result.non_module_outputs["double"](21),
               result.last_output],
    "captured": [c.to_corvel_dict() for c in result.captured],
    "summary": [result.outputs_summary.classes, result.outputs_summary.functions,
                result.outputs_summary.objects, result.outputs_summary.modules],
    "failure": cache.exception_msg,
    "phase": [phase.value, phase.name],
}
sys.stdout.buffer.write(json.dumps(report).encode() + b"\n")
response.result.non_module_outputs.pop("double")
sys.stdout.buffer.write(cloudpickle.dumps((request, response, cache, phase)))
"""

CAPTURED = [
    {"type": "stream", "wait": False, "data": None, "metadata": None, "transient": None,
     "update": False, "name": "stdout", "text": "hello\n"},
    {"type": "display_data", "wait": False, "data": {"text/plain": "<Figure>"},
     "metadata": {"component_id": "c1"}, "transient": {"display_id": "d"}, "update": True,
     "name": None, "text": None},
    {"type": "clear_output", "wait": True, "data": None, "metadata": None, "transient": None,
     "update": False, "name": None, "text": None},
]


def _records():
    summary = CorvelComponentOutputsSummaryModel()
    summary.functions.append("double")
    summary.objects.append("x")
    request = CorvelExecutionRequestModel(
        cell_code="y = double(x)", module_statements={"np": "__import__('numpy')"},
        non_module_inputs={"x": [1, 2]}, parameters={"lr": 0.5}, credentials={"token": "t"})
    result = CorvelCacheModel(
        module_statements={"np": "__import__('numpy')"},
        non_module_outputs={"x": [1, 2], "double": lambda v: v * 2}, last_output={"k": (1, 2)},
        captured=[CorvelCapturedModel(**c) for c in CAPTURED], outputs_summary=summary)
    response = CorvelExecutionResponseModel(status=HTTPStatus.PARTIAL_CONTENT, result=result,
                                            message="Warning")
    failure = CorvelCacheModel(exception_msg=["\x1b[31mValueError\x1b[0m", "boom"])
    failure.captured = list(result.captured)
    failure.outputs_summary = summary
    return request, response, failure, CorvelSpillPhase.CACHED


def _classes_named(data):
    """(module, name) of every global that the bytes refer to."""
    seen = set()

    class Recorder(pickle.Unpickler):
        def find_class(self, module, name):
            seen.add(f"{module}.{name}")
            return super().find_class(module, name)

    Recorder(io.BytesIO(data)).load()
    return seen


def test_records_cross_a_process_boundary(tmp_path):
    request, response, failure, phase = _records()
    data = cloudpickle.dumps((request, response, failure, phase))
    # By reference to their module paths, not by value.
    assert {"corvel_core.misc.models.node_runner.CorvelExecutionRequestModel",
            "corvel_core.misc.models.node_runner.CorvelExecutionResponseModel",
            "corvel_core.misc.models.cache.CorvelCacheModel",
            "corvel_core.misc.models.captured.CorvelCapturedModel",
            "corvel_core.misc.models.pipeline.CorvelComponentOutputsSummaryModel",
            "corvel_core.misc.enums.spill_phase.CorvelSpillPhase"} <= _classes_named(data)

    child = subprocess.run([sys.executable, "-c", CHILD], input=data, capture_output=True,
                           cwd=tmp_path, timeout=120)
    assert child.returncode == 0, child.stderr.decode()
    line, _, back = child.stdout.partition(b"\n")
    report = json.loads(line)
    assert report == {
        "classes": ["corvel_core.misc.models.node_runner.CorvelExecutionRequestModel",
                    "corvel_core.misc.models.node_runner.CorvelExecutionResponseModel",
                    "corvel_core.misc.models.cache.CorvelCacheModel",
                    "corvel_core.misc.models.captured.CorvelCapturedModel",
                    "corvel_core.misc.models.pipeline.CorvelComponentOutputsSummaryModel",
                    "corvel_core.misc.enums.spill_phase.CorvelSpillPhase"],
        "request": ["y = double(x)", {"np": "__import__('numpy')"}, {"x": [1, 2]},
                    {"lr": 0.5}, {"token": "t"}],
        "status": [206, "HTTPStatus", "Warning"],
        "result": [None, {"np": "__import__('numpy')"}, ["double", "x"], 42, {"k": [1, 2]}],
        "captured": CAPTURED,
        "summary": [[], ["double"], ["x"], []],
        "failure": ["\x1b[31mValueError\x1b[0m", "boom"],
        "phase": ["cached", "CACHED"],
    }

    request2, response2, failure2, phase2 = cloudpickle.loads(back)
    response.result.non_module_outputs.pop("double")
    assert request2 == request
    assert response2 == response and response2.result.last_output == {"k": (1, 2)}
    assert failure2 == failure
    assert phase2 is CorvelSpillPhase.CACHED

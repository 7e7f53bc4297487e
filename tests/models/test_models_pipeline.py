"""Records of the pipeline layer: results, summaries, settings, stored form, event body."""

import json

import pydantic
import pytest

from corvel_core.misc import CorvelNodePhase, CorvelRunHookProcedure, CorvelRunHookStatus
from corvel_core.misc import CorvelSpillPhase, models
from corvel_core.misc.models import (
    CorvelCacheModel,
    CorvelCapturedModel,
    CorvelComponentMetadataModel,
    CorvelComponentModel,
    CorvelComponentOutputsSummaryModel,
    CorvelComponentRemoteConfigModel,
    CorvelRunHookDataModel,
)


def test_cache_record(dump):
    assert CorvelCacheModel.__module__ == "corvel_core.misc.models.cache"
    assert dump(CorvelCacheModel()) == {
        "exception_msg": None, "module_statements": None, "non_module_outputs": None,
        "last_output": None, "captured": None, "outputs_summary": None}
    failure = CorvelCacheModel(exception_msg=["line 1", "line 2"])
    assert failure.exception_msg == ["line 1", "line 2"] and failure.non_module_outputs is None

    value = object()
    success = CorvelCacheModel(
        module_statements={"np": "__import__('numpy')"}, non_module_outputs={"a": 1, "b": value},
        last_output=None, captured=[CorvelCapturedModel(type="stream", name="stdout", text="hi")],
        outputs_summary=CorvelComponentOutputsSummaryModel())
    assert success.exception_msg is None and success.non_module_outputs["b"] is value
    # The record keeps the list and mapping it hands out: changes through them stick.
    success.captured.append(CorvelCapturedModel(type="stream", name="stderr", text="warn"))
    del success.non_module_outputs["a"]
    assert [c.text for c in success.captured] == ["hi", "warn"]
    assert list(success.non_module_outputs) == ["b"]
    success.outputs_summary.objects.append("b")
    assert success.outputs_summary.objects == ["b"]
    # Assignment is not refused.
    success.last_output = lambda: None
    success.captured = None
    assert success.captured is None and callable(success.last_output)


@pytest.mark.parametrize("kwargs", [
    {"exception_msg": "boom"},
    {"module_statements": {"np": None}},
    {"captured": [{"type": "bogus"}]},
    {"outputs_summary": "summary"},
], ids=repr)
def test_cache_record_refuses(kwargs):
    with pytest.raises(pydantic.ValidationError):
        CorvelCacheModel(**kwargs)


def test_summary_lists_are_empty_and_own(dump):
    first, second = CorvelComponentOutputsSummaryModel(), CorvelComponentOutputsSummaryModel()
    assert dump(first) == {"classes": [], "functions": [], "objects": [], "modules": []}
    first.classes.append("Model")
    first.functions.append("train")
    assert dump(second) == {"classes": [], "functions": [], "objects": [], "modules": []}
    assert CorvelComponentOutputsSummaryModel().classes == []


def test_metadata_and_remote_config():
    remote = CorvelComponentRemoteConfigModel(backend="redis://127.0.0.1:1/0",
                                              broker="redis://127.0.0.1:1/1")
    assert (remote.backend, remote.broker) == ("redis://127.0.0.1:1/0", "redis://127.0.0.1:1/1")
    assert remote == CorvelComponentRemoteConfigModel(backend=remote.backend, broker=remote.broker)
    assert remote != CorvelComponentRemoteConfigModel(backend=remote.backend, broker="other")

    plain = CorvelComponentMetadataModel()
    assert isinstance(plain.componentType, str)
    assert plain.remoteExecution is None and isinstance(plain.diskcache, bool)
    metadata = CorvelComponentMetadataModel(componentType="GraphNode")
    assert metadata.componentType == "GraphNode" and metadata.remoteExecution is None
    assert metadata == CorvelComponentMetadataModel(componentType="GraphNode")
    other = CorvelComponentMetadataModel(componentType="GraphNode")
    other.remoteExecution = remote
    other.diskcache = not metadata.diskcache
    assert other.remoteExecution is remote and other != metadata
    other.remoteExecution = None
    assert other != metadata
    other.diskcache = metadata.diskcache
    assert other == metadata


@pytest.mark.parametrize("status,spill", [
    (CorvelNodePhase.SUCCESSFUL, CorvelSpillPhase.CACHED),
    ("failed", "uncached"),
])
def test_component_record(status, spill):
    summary = CorvelComponentOutputsSummaryModel(objects=["a"])
    captured = [CorvelCapturedModel(type="stream", name="stdout", text="x")]
    metadata = CorvelComponentMetadataModel(componentType="GraphNode")
    record = CorvelComponentModel(
        identifier="id-1", name="load", code="a = 1", metadata=metadata,
        execution_status=status, parents=[{"id": "id-0", "name": "root"}], spill_phase=spill,
        diskcache_dir=None, imports=["import os"], inputs=["b"], outputs=["a"], summary=summary,
        captured=captured, last_execution="")
    # The phases come back as the member or its text; either finds the member by name.
    assert CorvelNodePhase[record.execution_status.upper()] == status
    assert CorvelSpillPhase[record.spill_phase.upper()] == spill
    assert record.metadata == metadata
    assert record.parents == [{"id": "id-0", "name": "root"}]
    assert (record.imports, record.inputs, record.outputs) == (["import os"], ["b"], ["a"])
    assert record.summary.objects == ["a"] and record.captured == captured
    assert record.diskcache_dir is None and record.last_execution == ""


EVENT = {"best_trials": {0: {"number": 0, "params": {"x": 1.5, "kind": "a", "none": None},
                             "values": [0.25, 3]}},
         "pareto_front_plot": None,
         "parameter_importance": [{"x": 1.0}]}
EVENT_JSON = {"best_trials": {"0": {"number": 0, "params": {"x": 1.5, "kind": "a", "none": None},
                                    "values": [0.25, 3]}},
              "pareto_front_plot": None,
              "parameter_importance": [{"x": 1.0}]}


@pytest.mark.parametrize("kwargs,body", [
    ({"procedure": CorvelRunHookProcedure.HPO_COMPLETED, "status": CorvelRunHookStatus.SUCCESSFUL,
      "msg": "", "successful": EVENT},
     {"procedure": "HPO:completed", "status": "successful", "msg": "", "successful": EVENT_JSON}),
    ({"procedure": CorvelRunHookProcedure.HPO_ERROR, "status": CorvelRunHookStatus.SUCCESSFUL,
      "msg": "Optimization failed because the target value diverged"},
     {"procedure": "HPO:error", "status": "successful",
      "msg": "Optimization failed because the target value diverged"}),
], ids=["completed", "no-payload"])
def test_run_hook_data_json(kwargs, body, dump_json):
    record = CorvelRunHookDataModel(**kwargs)
    assert record.procedure is kwargs["procedure"] and record.status is kwargs["status"]
    sent = json.loads(dump_json(record))
    assert list(sent) == ["procedure", "status", "msg", "successful"]
    assert {k: v for k, v in sent.items() if k in body} == body
    if "successful" not in kwargs:
        assert sent["successful"] in (None, {})


@pytest.mark.parametrize("kwargs", [
    {"procedure": "HPO:unknown", "status": CorvelRunHookStatus.SUCCESSFUL, "msg": ""},
    {"procedure": CorvelRunHookProcedure.HPO_ERROR, "status": "done", "msg": ""},
    {"procedure": CorvelRunHookProcedure.HPO_ERROR, "status": CorvelRunHookStatus.FAILED,
     "msg": "", "successful": [1]},
], ids=repr)
def test_run_hook_data_refuses(kwargs):
    with pytest.raises(pydantic.ValidationError):
        CorvelRunHookDataModel(**kwargs)


def test_package_re_exports():
    for name in ["CorvelCapturedModel", "CorvelExecutionRequestModel",
                 "CorvelExecutionResponseModel", "CorvelCacheModel",
                 "CorvelComponentOutputsSummaryModel", "CorvelComponentMetadataModel",
                 "CorvelComponentRemoteConfigModel", "CorvelComponentModel",
                 "CorvelRunHookDataModel"]:
        cls = getattr(models, name)
        assert getattr(__import__(cls.__module__, fromlist=[name]), name) is cls

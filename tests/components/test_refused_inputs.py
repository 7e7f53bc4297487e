"""Records and settings of the wrong kind are refused where they come in (the constructor, the
metadata setter, load_memory_cache, from_model and the answers of every execution road), with
an error that names what was wrong, and a refused one changes nothing."""

import gc
import os

import pytest

import refused_answers
from helpers import poll
from node_helpers import phase

JOB_TIMEOUT = 120
POOL_WORKERS = 1


def metadata(**fields):
    from corvel_core.misc.models import CorvelComponentMetadataModel

    return CorvelComponentMetadataModel(**fields)


def cache(**wrong):
    """A successful result, then the given fields assigned (records do not validate
    assignment, so each keeps what it is given)."""
    from corvel_core.misc.models import (CorvelCacheModel, CorvelCapturedModel,
                                         CorvelComponentOutputsSummaryModel)

    record = CorvelCacheModel(
        module_statements={"m": "__import__('math')"}, non_module_outputs={"y": 2}, last_output=3,
        captured=[CorvelCapturedModel(type="stream", name="stdout", text="new\n")],
        outputs_summary=CorvelComponentOutputsSummaryModel(objects=["y"]))
    for field, value in wrong.items():
        setattr(record, field, value)
    return record


def stored(node, **wrong):
    """The node's stored form, then the given fields assigned."""
    model = node.to_model()
    for field, value in wrong.items():
        setattr(model, field, value)
    return model


def nested(node, record, **wrong):
    """The node's stored form with copies of its nested records (the component hands its own to
    the stored form), then the given fields of one of them assigned: "metadata", "remote" (a
    remote configuration put into the metadata), "summary" or "captured" (its first item)."""
    from corvel_core.misc.models import CorvelComponentRemoteConfigModel

    def copy(record):
        return (getattr(record, "model_copy", None) or record.copy)()

    model = node.to_model()
    model.metadata = copy(model.metadata)
    model.summary = copy(model.summary)
    model.captured = [copy(item) for item in model.captured]
    model.metadata.remoteExecution = CorvelComponentRemoteConfigModel(backend="redis://b",
                                                                      broker="redis://a")
    target = {"metadata": model.metadata, "remote": model.metadata.remoteExecution,
              "summary": model.summary, "captured": model.captured[0]}[record]
    for field, value in wrong.items():
        setattr(target, field, value)
    return model


def build(node, **arguments):
    from corvel_core.components import CorvelComponentGraphNode

    given = dict(identifier="other", name="other", code="x = 1", ipython_shell=node._ipython_shell)
    given.update(arguments)
    return CorvelComponentGraphNode(**given)


def rebuild(model):
    from corvel_core.components import CorvelComponentGraphNode

    return CorvelComponentGraphNode.from_model(model)


def set_metadata(node, value):
    node.metadata = value


LONE = "c-\udc80"
CAPTURED_ITEM = {"type": "stream", "name": "stdout", "text": "x"}

# (what is given, how it is given to the component, the error, its text)
CASES = [
    ("constructor metadata dict", lambda n: build(n, metadata={"diskcache": True}), TypeError,
     "metadata must be a CorvelComponentMetadataModel or None, not dict"),
    ("constructor metadata int", lambda n: build(n, metadata=5), TypeError,
     "metadata must be a CorvelComponentMetadataModel or None, not int"),
    ("constructor shell", lambda n: build(n, ipython_shell=object()), TypeError,
     "ipython_shell must be an InteractiveShell or None, not object"),
    ("constructor lone surrogate", lambda n: build(n, identifier=LONE), ValueError,
     "identifier must not hold a lone surrogate: the component's disk store keeps its "
     "identifier as UTF-8 text, which cannot hold one"),
    ("setter metadata dict", lambda n: set_metadata(n, {"diskcache": False}), TypeError,
     "new_metadata must be a CorvelComponentMetadataModel or None, not dict"),
    ("setter metadata int", lambda n: set_metadata(n, 0), TypeError,
     "new_metadata must be a CorvelComponentMetadataModel or None, not int"),
    ("cache dict", lambda n: n.load_memory_cache(cache={"non_module_outputs": {}}), TypeError,
     "cache must be a CorvelCacheModel, not dict"),
    ("cache success without outputs", lambda n: n.load_memory_cache(cache(non_module_outputs=None)),
     TypeError, "cache.non_module_outputs must be a dict when exception_msg is None, not NoneType"),
    ("cache outputs keys", lambda n: n.load_memory_cache(cache(non_module_outputs={1: "y"})),
     TypeError, "cache.non_module_outputs keys must be str, not int"),
    ("cache failure outputs", lambda n: n.load_memory_cache(
        cache(exception_msg=["boom"], non_module_outputs=[])), TypeError,
     "cache.non_module_outputs must be a dict or None, not list"),
    ("cache captured int", lambda n: n.load_memory_cache(cache(captured=5)), TypeError,
     "cache.captured must be a list of CorvelCapturedModel or None, not int"),
    ("cache captured item", lambda n: n.load_memory_cache(
        cache(captured=cache().captured + [CAPTURED_ITEM])), TypeError,
     "cache.captured[1] must be a CorvelCapturedModel, not dict"),
    ("cache error lines text", lambda n: n.load_memory_cache(cache(exception_msg="boom")),
     TypeError, "cache.exception_msg must be a list of str or None, not str"),
    ("cache error line int", lambda n: n.load_memory_cache(cache(exception_msg=["boom", 2])),
     TypeError, "cache.exception_msg[1] must be a str, not int"),
    ("cache statement", lambda n: n.load_memory_cache(cache(module_statements={"m": 1})),
     TypeError, "cache.module_statements['m'] must be a str, not int"),
    ("cache summary", lambda n: n.load_memory_cache(cache(outputs_summary={"objects": []})),
     TypeError,
     "cache.outputs_summary must be a CorvelComponentOutputsSummaryModel or None, not dict"),
    ("model dict", lambda n: rebuild(dict(stored(n))), TypeError,
     "model must be a CorvelComponentModel, not dict"),
    ("model metadata", lambda n: rebuild(stored(n, metadata={})), TypeError,
     "model.metadata must be a CorvelComponentMetadataModel or None, not dict"),
    ("model status", lambda n: rebuild(stored(n, execution_status=2)), TypeError,
     "model.execution_status must be a CorvelNodePhase or a str, not int"),
    ("model spill phase", lambda n: rebuild(stored(n, spill_phase=None)), TypeError,
     "model.spill_phase must be a CorvelSpillPhase or a str, not NoneType"),
    ("model parent id", lambda n: rebuild(stored(n, parents=[{"id": 1, "name": "p"}])),
     TypeError, "model.parents[0]['id'] must be a str, not int"),
    ("model parent name", lambda n: rebuild(
        stored(n, parents=[{"id": "a", "name": "a"}, {"id": "b", "name": None}])), TypeError,
     "model.parents[1]['name'] must be a str, not NoneType"),
    ("model parent entry", lambda n: rebuild(stored(n, parents=[("a", "a")])), TypeError,
     "model.parents[0] must be a dict, not tuple"),
    ("model directory", lambda n: rebuild(stored(n, diskcache_dir=b"/tmp")), TypeError,
     "model.diskcache_dir must be a str or None, not bytes"),
    ("model imports", lambda n: rebuild(stored(n, imports=["import os", 1])), TypeError,
     "model.imports[1] must be a str, not int"),
    ("model inputs", lambda n: rebuild(stored(n, inputs="ab")), TypeError,
     "model.inputs must be a list of str, not str"),
    ("model outputs", lambda n: rebuild(stored(n, outputs=None)), TypeError,
     "model.outputs must be a list of str, not NoneType"),
    ("model summary", lambda n: rebuild(stored(n, summary=None)), TypeError,
     "model.summary must be a CorvelComponentOutputsSummaryModel, not NoneType"),
    ("model captured", lambda n: rebuild(stored(n, captured=[CAPTURED_ITEM])), TypeError,
     "model.captured[0] must be a CorvelCapturedModel, not dict"),
    ("model lone surrogate", lambda n: rebuild(stored(n, identifier=LONE)), ValueError,
     "identifier must not hold a lone surrogate"),
    # A status or phase that this version does not know: the field and the value are named.
    ("model unknown status", lambda n: rebuild(stored(n, execution_status="done")), KeyError,
     "\"model.execution_status names no member of CorvelNodePhase: 'done'\""),
    ("model unknown phase", lambda n: rebuild(stored(n, spill_phase="SPILLED")), KeyError,
     "\"model.spill_phase names no member of CorvelSpillPhase: 'SPILLED'\""),
    # The records inside a stored form, as the stored form's own fields.
    ("model metadata flag", lambda n: rebuild(nested(n, "metadata", diskcache="no")), TypeError,
     "model.metadata.diskcache must be a bool, not str"),
    ("model metadata type", lambda n: rebuild(nested(n, "metadata", componentType=5)), TypeError,
     "model.metadata.componentType must be a str, not int"),
    ("model metadata remote", lambda n: rebuild(nested(n, "metadata", remoteExecution={})),
     TypeError,
     "model.metadata.remoteExecution must be a CorvelComponentRemoteConfigModel or None, not dict"),
    ("model remote broker", lambda n: rebuild(nested(n, "remote", broker=None)), TypeError,
     "model.metadata.remoteExecution.broker must be a str, not NoneType"),
    ("model summary names", lambda n: rebuild(nested(n, "summary", objects=["x", 1])), TypeError,
     "model.summary.objects[1] must be a str, not int"),
    ("model captured type", lambda n: rebuild(nested(n, "captured", type=5)), TypeError,
     "model.captured[0].type must be 'clear_output', 'display_data' or 'stream', not int"),
    ("model captured type text", lambda n: rebuild(nested(n, "captured", type="html")),
     TypeError,
     "model.captured[0].type must be 'clear_output', 'display_data' or 'stream', not 'html'"),
    ("model captured stream", lambda n: rebuild(nested(n, "captured", name="stdin")), TypeError,
     "model.captured[0].name must be 'stderr', 'stdout', '<stderr>', '<stdout>' or None, "
     "not 'stdin'"),
    ("model captured text", lambda n: rebuild(nested(n, "captured", text=b"ran")), TypeError,
     "model.captured[0].text must be a str or None, not bytes"),
    ("model captured flag", lambda n: rebuild(nested(n, "captured", wait="no")), TypeError,
     "model.captured[0].wait must be a bool, not str"),
    ("model captured data", lambda n: rebuild(nested(n, "captured", data=[])), TypeError,
     "model.captured[0].data must be a dict with str keys or None, not list"),
    ("model captured data keys", lambda n: rebuild(nested(n, "captured", metadata={1: 2})),
     TypeError, "model.captured[0].metadata keys must be str, not int"),
]


@pytest.fixture
def node(make_node, tmp_path):
    """A successful component whose results are in memory and in a written store."""
    n = make_node("import math\nx = 41\nprint('ran')\nx + 1", name="refusing",
                  metadata=metadata(diskcache=True))
    n.execute(send_to_front=False)
    n.write_diskcache(str(tmp_path / "store"))
    assert n.spill_phase == "cached" and n.outputs == {"math": __import__("math"), "x": 41}
    return n


def state(node):
    """Everything a refused input must leave as it was."""
    return dict(
        status=node.status, spill_phase=node.spill_phase, outputs=node.outputs,
        last_output=node.last_output, captured=node.captured, memory_captured=node._captured,
        exception_msg=node.exception_msg, metadata=node.metadata,
        metadata_fields=dict(node.metadata), output_names=node._non_module_outputs_names,
        summary=node._outputs_summary, imports=node._import_statements,
        input_names=node._non_module_inputs_names, store=os.path.isdir(node.diskcache_dir))


@pytest.mark.parametrize("given,action,error,text", CASES, ids=[case[0] for case in CASES])
def test_a_refused_input_changes_nothing(node, given, action, error, text):
    before = state(node)
    with pytest.raises(error) as raised:
        action(node)
    assert str(raised.value).startswith(text)
    gc.collect()  # a component dropped half-built would clear the store it was given
    after = state(node)
    assert after == before
    assert after["metadata"] is before["metadata"]


@pytest.mark.parametrize("field,value", [("metadata", None), ("ipython_shell", None)])
def test_none_still_means_the_default(make_node, shell, field, value):
    node = make_node(**{field: value})
    assert node.metadata == metadata(componentType="GraphNode")
    assert node._ipython_shell is shell
    node.metadata = None
    assert node.metadata == metadata()


# ---- answers of the execution roads ----------------------------------------------------------

ANSWERS = [
    ("cache", "cache.captured must be a list of CorvelCapturedModel or None, not int"),
    ("response", "must be a CorvelExecutionResponseModel, not dict"),
]


@pytest.mark.parametrize("kind,text", ANSWERS, ids=[a[0] for a in ANSWERS])
def test_a_refused_answer_of_the_shell_ends_the_run_failed(make_node, monkeypatch, kind, text):
    from corvel_core.components import graph_node

    node = make_node("x = 1")
    monkeypatch.setattr(graph_node, "execute_in_shell",
                        lambda **arguments: refused_answers.wrong_answer(kind))
    with pytest.raises(TypeError, match=text):
        node.execute(send_to_front=False)
    assert node.status is phase("FAILED")
    assert text in node.exception_msg[-1]
    assert node._non_module_outputs is None and node._captured is None


@pytest.mark.parametrize("job,text", [
    (refused_answers.job_with_a_wrong_cache, ANSWERS[0][1]),
    (refused_answers.job_with_no_response, "the pool job's answer " + ANSWERS[1][1]),
], ids=[a[0] for a in ANSWERS])
def test_a_refused_answer_of_a_pool_job_ends_the_run_failed(make_node, pool, monkeypatch, job,
                                                             text):
    from corvel_core.components import graph_node

    node = make_node("x = 1")
    monkeypatch.setattr(graph_node, "execute_in_process", job)
    handle = node.execute_async(pool)
    handle.wait(JOB_TIMEOUT)
    assert handle.ready(), "the job did not end"
    assert poll(lambda: node.status != phase("RUNNING"), JOB_TIMEOUT)
    assert node.status is phase("FAILED")
    assert text in node.exception_msg[-1]
    assert node._non_module_outputs is None and node._captured is None


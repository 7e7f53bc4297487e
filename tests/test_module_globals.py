"""A module's dependencies are attributes of its module object, read when its code runs:
setting one changes what the code calls, and putting it back restores the behaviour."""

import importlib
import inspect
import io
import sys
import tempfile
import types

import pytest


def write_through_a_tap():
    from corvel_core.capture import CorvelOutputTap

    captured = []
    tap = CorvelOutputTap()
    tap.wrap_methods(captured=captured, send_to_front=False, verbose=False)
    try:
        sys.stdout.write("x")
    finally:
        tap.unwrap_methods()
    return captured


def render_a_script():
    from corvel_core.misc.templates import ScriptExport

    return ScriptExport().render(pipeline_name="p")


def choose_a_sampler():
    from corvel_core.parameters_optimizer.optimizers import CorvelHPOptimizer

    sampler = CorvelHPOptimizer(opt_method="RandomSearch", directions=[True])._sampler
    return type(sampler).__name__


def split_a_cell():
    from corvel_core.executors.utils import parse_last_expr_from_code

    return parse_last_expr_from_code("x = 1\nx")


def ask_for_redirection():
    from corvel_core.ipython import is_io_redirected

    return is_io_redirected()


def run_a_cell(shell):
    from corvel_core.executors.node_runner import execute_in_shell
    from corvel_core.misc.models import CorvelExecutionRequestModel

    request = CorvelExecutionRequestModel(cell_code="value = 'as written'")
    response = execute_in_shell(ipython_shell=shell, request=request, send_to_front=False,
                                verbose=False)
    return response.result.non_module_outputs


def ping_with_no_worker(redis_url):
    from corvel_core.executors import CorvelRemoteNodeRunner

    # A database of its own: no worker of another test answers here.
    url = f"{redis_url}/14"
    runner = CorvelRemoteNodeRunner(identifier="c1", name="N", backend=url, broker=url,
                                    ping_timeout=0.2)
    return runner.ping()


def a_component(shell, **settings):
    """A component whose shell is no kernel shell: nothing is sent to a front end."""
    from corvel_core.components import CorvelComponentGraphNode

    return CorvelComponentGraphNode("c", "cell", "x = 1", ipython_shell=shell, **settings)


def response(last_output):
    import http

    from corvel_core.misc.models import CorvelCacheModel, CorvelExecutionResponseModel

    return CorvelExecutionResponseModel(
        status=http.HTTPStatus.OK,
        result=CorvelCacheModel(non_module_outputs={}, last_output=last_output))


def take_a_pool_response(shell):
    import cloudpickle

    return a_component(shell)._execute_async_result(cloudpickle.dumps(response(1)))


def load_a_store(shell):
    from corvel_core.misc.models import CorvelComponentMetadataModel

    node = a_component(shell, metadata=CorvelComponentMetadataModel(diskcache=True))
    with tempfile.TemporaryDirectory() as directory:
        return node.load_diskcache(directory)


class PatchedCloudpickle:
    """Stands in for cloudpickle: every response reads as one whose last output is "patched"."""

    @staticmethod
    def loads(data):
        return response("patched")


class CompleteStore:
    """Stands in for diskcache's Cache: every store reads as a complete one of component "c"."""

    def __init__(self, directory, **settings):
        pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def get(self, key, default=None, tag=False):
        from corvel_core.misc import CorvelSpillPhase

        value = {"status": CorvelSpillPhase.CACHED, "identifier": "c", "code": "x = 1"}.get(
            key, default)
        return (value, None) if tag else value


class PatchedSampler:
    """Stands in for optuna's RandomSampler."""


class OneExpression:
    """Stands in for IPython's TransformerManager: every cell becomes one expression."""

    def transform_cell(self, code):
        return "1 + 1\n"


CASES = [
    # (module, global, stand-in, what runs, its result while the stand-in is in place)
    ("corvel_core.capture.output_tap", "CorvelCapturedModel", lambda **fields: fields,
     write_through_a_tap, [{"type": "stream", "name": "stdout", "text": "x"}]),
    ("corvel_core.misc.templates.render_core", "format_with_isort", lambda code: "patched\n",
     render_a_script, "patched\n"),
    ("corvel_core.parameters_optimizer.optimizers.tuning_engine", "RandomSampler",
     PatchedSampler, choose_a_sampler, "PatchedSampler"),
    ("corvel_core.executors.utils", "TransformerManager", OneExpression, split_a_cell,
     ("1 + 1", "")),
    ("corvel_core.ipython.utils", "OutStream", io.StringIO, ask_for_redirection, True),
    ("corvel_core.executors.node_runner.run_routines", "format_code",
     lambda code: "value = 'formatted'", run_a_cell, {"value": "formatted"}),
    ("corvel_core.executors.remote_runner", "maybe_sanitize_url", lambda url: "redis://hidden",
     ping_with_no_worker,
     (False, "No remote worker answered the ping within 0.2 seconds (broker redis://hidden).")),
    ("corvel_core.components.graph_node", "cloudpickle", PatchedCloudpickle,
     take_a_pool_response, "patched"),
    ("corvel_core.components.graph_node", "diskcache", types.SimpleNamespace(Cache=CompleteStore),
     load_a_store, True),
]


def fixtures_of(run, request):
    """The fixtures that a run names as its parameters, set up before anything is patched."""
    return {name: request.getfixturevalue(name) for name in inspect.signature(run).parameters}


@pytest.mark.parametrize("module,name,stand_in,run,patched", CASES,
                         ids=[f"{case[0]}.{case[1]}" for case in CASES])
def test_a_patched_module_global_changes_what_the_code_calls(monkeypatch, request, module, name,
                                                             stand_in, run, patched):
    fixtures = fixtures_of(run, request)
    monkeypatch.setattr(sys, "stdout", io.StringIO())
    target = importlib.import_module(module)
    before = run(**fixtures)
    assert before != patched
    with monkeypatch.context() as patch:
        patch.setattr(target, name, stand_in)
        assert run(**fixtures) == patched
    assert run(**fixtures) == before

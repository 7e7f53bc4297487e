"""The remote synchronous road: a real celery worker on a real Redis server, started with
celery's standard command line and a clean environment, and a stopped worker."""

import pytest

from helpers import Worker, free_port
from corvel_core.misc import CorvelNodePhase
from corvel_core.misc.models import (
    CorvelCacheModel,
    CorvelComponentMetadataModel,
    CorvelComponentRemoteConfigModel,
)

LABEL = "\033[0;31mCorvelPipelineError\033[0m: "
RUNNER_ERROR = "An error occurred creating CorvelRemoteNodeRunner: "


def remote_node(make_node, code, config, name="remote"):
    return make_node(code, name=name, metadata=CorvelComponentMetadataModel(
        componentType="GraphNode", remoteExecution=config))


def test_remote_run(make_node, worker, shell, capsys):
    node = remote_node(make_node, "import math\nroot = math.sqrt(base)\n"
                                  "print('remote says', root)\nroot + 1", worker.remote_config())
    value = node.execute(non_module_inputs={"base": 9.0})
    assert node.status is CorvelNodePhase.SUCCESSFUL, node.exception_msg
    assert value == 4.0 and node.last_output == 4.0
    assert node.outputs["root"] == 3.0 and shell.user_ns["root"] == 3.0
    assert node.module_statements and "math" in node.module_statements
    # The remote run's captured output is replayed here afterwards; its last output would
    # follow only where the kernel's streams go to a front end.
    assert capsys.readouterr().out == "remote says 3.0\n"
    assert [r.text for r in node.captured if r.type == "stream"][:4] == [
        "remote says", " ", "3.0", "\n"]


def test_remote_run_quiet_and_failing(make_node, worker, capsys):
    node = remote_node(make_node, "print('x')\n1 / 0", worker.remote_config())
    assert node.execute(send_to_front=False) is None
    assert node.status is CorvelNodePhase.FAILED
    assert any("ZeroDivisionError" in line for line in node.exception_msg)
    assert capsys.readouterr() == ("", "")


def test_stopped_worker(make_node, redis_url, user_env, tmp_path, capsys):
    """The worker has stopped: the ping fails, the component is FAILED and its lines carry
    the ping's message, shown as a failed cell's error is; nothing is loaded, cleared or
    sent."""
    stopped = Worker(f"{redis_url}/9", user_env, str(tmp_path))
    try:
        assert stopped.wait_ready(), "celery worker did not answer"
    finally:
        stopped.stop()
    node = remote_node(make_node, "x = 1", stopped.remote_config())
    node.load_memory_cache(cache=CorvelCacheModel(non_module_outputs={"kept": 1}, last_output=5))
    assert node.execute() is None
    assert node.status is CorvelNodePhase.FAILED
    lines = node.exception_msg
    assert len(lines) == 4 and lines[3].startswith(LABEL + RUNNER_ERROR)
    assert "RuntimeError" in lines[1]
    assert len(lines[3]) > len(LABEL + RUNNER_ERROR)  # the ping's message follows
    assert node._non_module_outputs == {"kept": 1} and node._last_output == 5
    out, err = capsys.readouterr()
    assert RUNNER_ERROR in out + err


def test_unreachable_broker(make_node):
    port = free_port()
    config = CorvelComponentRemoteConfigModel(backend=f"redis://127.0.0.1:{port}/0",
                                              broker=f"redis://127.0.0.1:{port}/0")
    node = remote_node(make_node, "x = 1", config)
    assert node.execute(send_to_front=False) is None
    assert node.status is CorvelNodePhase.FAILED
    assert node.exception_msg[3].startswith(LABEL + RUNNER_ERROR)

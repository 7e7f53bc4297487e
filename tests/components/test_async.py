"""Asynchronous execution: a real spawn pool whose workers run with a user's environment, a
running display relay, the pool's callbacks, superseded runs, the remote road on a real celery
worker, and a stock kernel that receives the worker's output labelled as the component's."""

import io
import multiprocessing
import os
import sys
import threading
import time

import cloudpickle
import pytest

from helpers import (InThread, Worker, free_port, gated_cell, of_type, poll, run, started_on,
                     stock_kernel)
from node_helpers import Exploding, phase

JOB_TIMEOUT = 120
RULE = "\033[0;31m" + "-" * 75 + "\033[0m"
LABEL = "\033[0;31mCorvelPipelineError\033[0m: "
REMOTE_FAILED = "An error occurred creating CorvelRemoteNodeRunner: "
STDOUT = "application/vnd.jupyter.stdout"


# Two pool workers, so that two jobs can run at once.
POOL_WORKERS = 2


@pytest.fixture
def relay():
    """A running relay; without a kernel shell it writes worker output to sys.stdout."""
    from corvel_core.ipython.iosub_relay import CorvelIosubRelay

    r = CorvelIosubRelay(ipython_shell=None)
    r.start()
    yield r
    r.close()


def settle(node, job):
    """Waits for the job and for the callback that ends the component's run."""
    job.wait(JOB_TIMEOUT)
    assert job.ready(), "the job did not end"
    assert poll(lambda: node.status != phase("RUNNING"), JOB_TIMEOUT)


def test_three_components_in_the_pool(make_node, pool, relay, shell, monkeypatch):
    sink = io.StringIO()
    monkeypatch.setattr(sys, "stdout", sink)
    a = make_node("import math\nbase = 3\nprint('output of a')\nbase * 2", name="a")
    b = make_node("squared = base ** 2\nprint('output of b')\nsquared", name="b")
    c = make_node("root = math.sqrt(base)\nroot", name="c")
    job = a.execute_async(pool, relay.iosub_port)
    assert a.status == phase("RUNNING")
    assert isinstance(job.get(JOB_TIMEOUT), bytes)
    settle(a, job)
    assert a.status == phase("SUCCESSFUL") and a.last_output == 6
    jobs = [n.execute_async(pool, relay.iosub_port, a.module_statements,
                            a.non_module_outputs, {"p": 1}) for n in (b, c)]
    for node, job in zip((b, c), jobs):
        settle(node, job)
    assert b.status == c.status == phase("SUCCESSFUL")
    assert b.last_output == 9 and c.last_output == pytest.approx(3 ** 0.5)
    assert c._import_statements == [f"math = {a.module_statements['math']}"]
    assert c._non_module_inputs_names == ["base"]
    assert b.outputs["squared"] == 9
    # The asynchronous road pushes nothing into the kernel's namespace.
    assert "squared" not in shell.user_ns
    # The workers' output reached the kernel process through the relay.
    assert poll(lambda: "output of a" in sink.getvalue() and "output of b" in sink.getvalue(),
                30)


def test_failed_cell_comes_back_through_the_result_callback(make_node, pool):
    node = make_node("print('before')\n1 / 0", name="zero")
    settle(node, node.execute_async(pool))
    assert node.status == phase("FAILED")
    assert any("ZeroDivisionError" in line for line in node.exception_msg)
    # What the cell printed before its error stays with the failure.
    assert "".join(r.text for r in node.captured) == "before\n"
    assert node.last_output is None


def test_failing_job_reaches_the_error_callback_with_its_lines(make_node, pool):
    node = make_node("y = value", name="exploding")
    job = node.execute_async(pool, non_module_inputs={"value": Exploding()})
    with pytest.raises(RuntimeError):
        job.get(JOB_TIMEOUT)
    assert poll(lambda: node.status == phase("FAILED"), JOB_TIMEOUT)
    lines = node.exception_msg
    assert len(lines) == 4
    assert lines[0] == RULE
    assert lines[1].startswith("\033[0;31mRuntimeError\033[0m")
    assert lines[1].endswith("Traceback (most recent call last)")
    assert lines[3] == LABEL + "cannot rebuild input"


def test_an_error_in_the_result_callback_fails_the_component_and_spares_the_pool(make_node,
                                                                                 pool):
    code = "\n".join([
        "import os",
        "def rebuild(pid):",
        "    if os.getpid() != pid:",
        "        raise ValueError('this value lives only in its worker')",
        "    return pid",
        "class Fragile:",
        "    def __reduce__(self):",
        "        return (rebuild, (os.getpid(),))",
        "fragile = Fragile()",
    ])
    node = make_node(code, name="fragile")
    settle(node, node.execute_async(pool))
    assert node.status == phase("FAILED")
    assert node.exception_msg[3] == LABEL + "this value lives only in its worker"
    assert node.exception_msg[1].startswith("\033[0;31mValueError\033[0m")
    # The pool's result thread survived: later jobs still come back.
    other = make_node("z = 5\nz", name="after")
    settle(other, other.execute_async(pool))
    assert other.last_output == 5


def test_a_newer_run_supersedes_an_older_one(make_node, pool, tmp_path):
    code = ("import os, time\n"
            "while not os.path.exists(gate):\n"
            "    time.sleep(0.01)\n"
            "gate")
    node = make_node(code, name="twice")
    old_gate, new_gate = str(tmp_path / "old"), str(tmp_path / "new")
    old = node.execute_async(pool, non_module_inputs={"gate": old_gate})
    newer = node.execute_async(pool, non_module_inputs={"gate": new_gate})
    open(new_gate, "w").close()
    settle(node, newer)
    assert node.last_output == new_gate
    open(old_gate, "w").close()
    old.wait(JOB_TIMEOUT)
    assert old.ready()
    # The older result arrived last and was dropped: the newer run's state stands.
    assert node.status == phase("SUCCESSFUL")
    assert node.last_output == new_gate
    assert node.non_module_outputs == {"gate": new_gate}
    assert node._non_module_inputs_names == ["gate"]


def test_a_result_that_arrives_after_a_code_change_is_dropped(make_node, pool, tmp_path):
    gate = tmp_path / "release"
    node = make_node("import os, time\n"
                     f"while not os.path.exists({str(gate)!r}):\n"
                     "    time.sleep(0.01)\n"
                     "result = 1", name="edited")
    job = node.execute_async(pool)
    node.cell_code = "result = 2"
    gate.touch()
    job.wait(JOB_TIMEOUT)
    assert job.ready()
    assert node.status == phase("INVALID")
    assert node.outputs is None and node._non_module_outputs is None


def test_error_callback_of_a_superseded_run_is_dropped(make_node, pool):
    node = make_node("y = value", name="superseded error")
    job = node.execute_async(pool, non_module_inputs={"value": Exploding()})
    node.cell_code = "y = 2"
    with pytest.raises(RuntimeError):
        job.get(JOB_TIMEOUT)
    assert node.status == phase("INVALID") and node._exception_msg is None


@pytest.mark.parametrize("kwargs", [
    {"iopub_port": "0"}, {"iopub_port": 1.5}, {"iopub_port": True},
    {"module_statements": [("m", "x")]}, {"non_module_inputs": "x"}, {"parameters": 3},
])
def test_argument_types_are_refused_before_anything_changes(make_node, pool, kwargs):
    node = make_node("x = 1")
    with pytest.raises(TypeError):
        node.execute_async(pool, **kwargs)
    assert node.status == phase("INVALID") and node._import_statements is None


def test_the_port_of_a_closed_relay_is_refused_saying_so(make_node, pool):
    from corvel_core.ipython.iosub_relay import CorvelIosubRelay

    relay = CorvelIosubRelay(ipython_shell=None)
    port = relay.iosub_port
    relay.close()
    node = make_node("x = 1")
    with pytest.raises(TypeError) as refused:
        node.execute_async(pool, relay.iosub_port)
    assert str(refused.value) == (
        "iopub_port must be an int, not NoneType: the iosub_port of a relay that is closed is "
        "None. Pass the iosub_port of a running relay, or 0 for none.")
    with pytest.raises(ValueError) as refused:
        node.execute_async(pool, port)
    assert str(refused.value) == (
        f"iopub_port {port} is the port of a relay that is closed: nothing would pass the run's "
        "output on. Pass the iosub_port of a running relay, or 0 for none.")
    assert node.status == phase("INVALID") and node._import_statements is None


@pytest.fixture(params=["closed", "terminated"])
def stopped_pool(request, kernel_env, child_env):
    """A real spawn pool that no longer takes jobs: closed, or terminated."""
    with child_env(**kernel_env):
        p = multiprocessing.get_context("spawn").Pool(1)
    if request.param == "closed":
        p.close()
    else:
        p.terminate()
    yield p
    p.terminate()
    p.join()


def _refused_start(node, process_pool, error, **kwargs):
    """execute_async raises `error` once the run has started; the component then ends FAILED
    with that error's own lines, not RUNNING for ever."""
    with pytest.raises(error) as info:
        node.execute_async(process_pool, **kwargs)
    assert node.status == phase("FAILED")
    lines = node.exception_msg
    assert len(lines) == 4 and lines[0] == RULE
    assert lines[1].startswith(f"\033[0;31m{type(info.value).__name__}\033[0m")
    assert lines[3] == LABEL + str(info.value)
    return lines


def test_a_pool_that_takes_no_jobs_fails_the_run(make_node, stopped_pool):
    node = make_node("x = 1", name="no pool")
    lines = _refused_start(node, stopped_pool, ValueError)
    assert "apply_async" in lines[2]


@pytest.mark.parametrize("kwargs,error", [
    # An input that cannot be serialised for the worker.
    ({"non_module_inputs": {"lock": threading.Lock()}}, TypeError),
    # A module statements map whose statement is no text: the request refuses it.
    ({"module_statements": {"m": 1}}, Exception),
], ids=["unserialisable input", "bad run map"])
def test_a_request_that_cannot_be_sent_fails_the_run(make_node, pool, kwargs, error):
    node = make_node("x = 1", name="bad request")
    _refused_start(node, pool, error, **kwargs)
    # The pool is untouched and takes the next run.
    settle(node, node.execute_async(pool))
    assert node.status == phase("SUCCESSFUL")


def test_none_maps_and_import_lines(make_node, pool):
    node = make_node("import os\nx = 1")
    job = node.execute_async(pool, module_statements={"np.linalg": "import os.path",
                                                      "m": "__import__('os')"})
    assert node._import_statements == ["import os.path", "m = __import__('os')"]
    assert node._non_module_inputs_names == []
    settle(node, job)
    node2 = make_node("x = 1")
    settle(node2, node2.execute_async(pool))
    assert node2._import_statements == [] and node2._non_module_inputs_names == []


def test_failed_ping_raises_and_queues_nothing(make_node, pool, monkeypatch):
    from corvel_core.misc.models import CorvelComponentMetadataModel, \
        CorvelComponentRemoteConfigModel

    url = f"redis://127.0.0.1:{free_port()}/0"
    node = make_node("x = 1", metadata=CorvelComponentMetadataModel(
        remoteExecution=CorvelComponentRemoteConfigModel(backend=url, broker=url)))
    # An earlier failure's lines must not stand for this one.
    try:
        raise ValueError("an earlier failure")
    except ValueError as exc:
        node.handle_error(exc)
    # The real pool, its apply_async recorded.
    calls = []
    monkeypatch.setattr(pool, "apply_async", lambda *args, **kwargs: calls.append(kwargs))
    with pytest.raises(RuntimeError) as info:
        node.execute_async(pool, module_statements={"m": "x"})
    assert str(info.value).startswith(REMOTE_FAILED)
    assert node.status == phase("FAILED")
    assert node._import_statements is None and node._non_module_inputs_names is None
    assert calls == []
    # The failed component carries the lines of its own failure: the ping's message.
    lines = node.exception_msg
    assert len(lines) == 4 and lines[0] == RULE
    assert lines[1].startswith("\033[0;31mRuntimeError\033[0m")
    assert lines[3] == LABEL + str(info.value)


def test_remote_job_runs_on_a_real_worker(make_node, pool, worker):
    from corvel_core.misc.models import CorvelComponentMetadataModel

    node = make_node("print('remote')\nanswer = 40 + 2\nanswer", name="remote",
                     metadata=CorvelComponentMetadataModel(remoteExecution=worker.remote_config()))
    settle(node, node.execute_async(pool, iopub_port=12345, send_to_front=True))
    assert node.status == phase("SUCCESSFUL"), "\n".join(node.exception_msg)
    assert node.last_output == 42
    assert [r.text for r in node.captured if r.text.strip()] == ["remote"]


def test_a_killed_worker_fails_the_components_that_wait_for_it(make_node, pool, redis_url,
                                                               user_env, tmp_path):
    """The worker running a component on each road, the pool's and the synchronous one, is
    killed outright (SIGKILL to its process group): both runs end FAILED within seconds, with
    lines that say the worker was lost, instead of waiting for the hour-long time limit."""
    from corvel_core.misc.models import CorvelComponentMetadataModel

    worker = Worker(f"{redis_url}/10", user_env, tmp_path / "worker", concurrency=2)
    try:
        worker.wait_ready()
        metadata = CorvelComponentMetadataModel(remoteExecution=worker.remote_config())
        pooled, direct = (make_node(gated_cell(tmp_path / name, tmp_path / "never"), name=name,
                                    metadata=metadata) for name in ("pooled", "direct"))
        job = pooled.execute_async(pool)
        started_on(tmp_path / "pooled")
        waiting = InThread(lambda: direct.execute(send_to_front=False))
        started_on(tmp_path / "direct")
        worker.kill()
        value, error = waiting.outcome()
        job.wait(JOB_TIMEOUT)
    finally:
        worker.stop()
    assert isinstance(error, RuntimeError), (value, error)
    assert poll(lambda: pooled.status != phase("RUNNING"), JOB_TIMEOUT)
    for node in (direct, pooled):
        assert node.status == phase("FAILED")
        lines = node.exception_msg
        assert lines[1].startswith("\033[0;31mRuntimeError\033[0m")
        assert lines[3].startswith(LABEL + f"Component '{node.name}' lost its remote worker ")


KERNEL_SETUP = """
import multiprocessing
from corvel_core.components import CorvelComponentGraphNode
from corvel_core.ipython.iosub_relay import CorvelIosubRelay
relay = CorvelIosubRelay(ipython_shell=get_ipython())
relay.start()
pool = multiprocessing.get_context("spawn").Pool(1)
"""

KERNEL_RUN = """
node = CorvelComponentGraphNode("k-1", "pooled", "print('hello from the pool')\\n6 * 7")
job = node.execute_async(pool, relay.iosub_port)
job.wait(120)
"""


def test_worker_output_reaches_a_stock_kernel_labelled_as_the_component(tmp_path, kernel_env,
                                                                       child_env):
    with child_env(**kernel_env) as env, stock_kernel(tmp_path, env) as kc:
        run(kc, KERNEL_SETUP)
        messages, values = run(kc, KERNEL_RUN, {"status": "str(node.status.value)",
                                                "last": "node.last_output"})
        assert values == {"status": "successful", "last": 42}
        busy = [c for c in of_type(messages, "status") if c.get("metadata")]
        assert busy == [{"execution_state": "busy", "metadata": {"component_id": "k-1"}}]
        shown = [m for m in messages if m["msg_type"] == "display_data"
                 and "hello from the pool" in m["content"]["data"].get(STDOUT, "")]
        assert shown and shown[0]["content"]["metadata"]["component_id"] == "k-1"
        inputs = of_type(messages, "execute_input")
        assert [c["metadata"] for c in inputs if "metadata" in c] == [{"component_id": "k-1"}]
        run(kc, "pool.terminate(); pool.join(); relay.close()")

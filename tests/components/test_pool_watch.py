"""A pool worker that dies while it runs a component's asynchronous run: the run ends FAILED
within seconds with lines that say how the worker ended, the other runs of the pool go on, the
pool takes the next run, and the watch leaves nothing running once the runs have ended."""

import multiprocessing
import os
import signal
import threading

import pytest

from helpers import gated_cell, poll, run, stock_kernel, wait_for
from node_helpers import phase

# Two workers, so that one can die while the other runs a run of its own.
POOL_WORKERS = 2
JOB_TIMEOUT = 120
# "Within a few seconds" once the worker is gone (a loaded machine gets some slack).
ENDED_WITHIN = 15
LABEL = "\033[0;31mCorvelPipelineError\033[0m: "
WATCH_THREAD = "corvel-pool-watch"


def pid_then_wait(marker, release):
    """A cell that writes its worker's process id to `marker`, then waits for the file
    `release` (a minute at most) and ends with the text "released"."""
    return "\n".join([
        "import os, time",
        f"open({str(marker)!r}, 'w').write(str(os.getpid()))",
        "deadline = time.monotonic() + 60",
        f"while not os.path.exists({str(release)!r}) and time.monotonic() < deadline:",
        "    time.sleep(0.02)",
        "'released'",
    ])


def worker_pid(marker):
    return int(wait_for(lambda: marker.exists() and marker.read_text(), 60,
                        message="the cell did not start"))


def ended(node):
    return poll(lambda: node.status != phase("RUNNING"), ENDED_WITHIN)


def lost_line(name, pid, how):
    return LABEL + f"Component '{name}' lost its pool worker (pid {pid}): {how}"


def assert_lost(node, pid, how):
    assert node.status == phase("FAILED")
    lines = node.exception_msg
    assert len(lines) == 4
    assert lines[1].startswith("\033[0;31mRuntimeError\033[0m")
    assert lines[3] == lost_line(node.name, pid, how)


@pytest.mark.parametrize("death,how", [
    ("exit", "the worker exited with code 3 while it ran the component."),
    ("SIGKILL", "the worker was killed by SIGKILL while it ran the component; it may have run "
                "out of memory."),
    ("SIGTERM", "the worker was killed by SIGTERM while it ran the component."),
])
def test_a_dead_worker_fails_its_run_and_the_pool_takes_the_next(make_node, pool, tmp_path,
                                                                 death, how):
    marker = tmp_path / "pid"
    code = pid_then_wait(marker, tmp_path / "never")
    if death == "exit":
        code = code.replace("deadline =", "os._exit(3)\ndeadline =")
    node = make_node(code, name=f"dies by {death}")
    job = node.execute_async(pool)
    pid = worker_pid(marker)
    if death != "exit":
        os.kill(pid, getattr(signal, death))
    assert ended(node), "the run was not ended"
    assert_lost(node, pid, how)
    assert not job.ready()
    # The pool replaced the worker and takes the next run.
    after = make_node("x = 5\nx", name="after")
    after.execute_async(pool).wait(JOB_TIMEOUT)
    assert poll(lambda: after.status == phase("SUCCESSFUL"), JOB_TIMEOUT)
    assert after.last_output == 5


def test_only_the_run_of_the_dead_worker_fails(make_node, pool, tmp_path):
    release = tmp_path / "release"
    nodes = [make_node(pid_then_wait(tmp_path / f"pid-{i}", release), name=f"run {i}")
             for i in range(2)]
    jobs = [node.execute_async(pool) for node in nodes]
    pids = [worker_pid(tmp_path / f"pid-{i}") for i in range(2)]
    assert pids[0] != pids[1]
    os.kill(pids[1], signal.SIGKILL)
    assert ended(nodes[1])
    assert_lost(nodes[1], pids[1], "the worker was killed by SIGKILL while it ran the "
                                   "component; it may have run out of memory.")
    assert nodes[0].status == phase("RUNNING")
    release.touch()
    jobs[0].wait(JOB_TIMEOUT)
    assert poll(lambda: nodes[0].status == phase("SUCCESSFUL"), JOB_TIMEOUT)
    assert nodes[0].last_output == "released"


@pytest.fixture
def own_pool(kernel_env, child_env):
    """A spawn pool of one worker for a test that terminates it."""
    with child_env(**kernel_env):
        p = multiprocessing.get_context("spawn").Pool(1)
    yield p
    p.terminate()
    p.join()


def test_a_pool_terminated_mid_run_fails_the_running_and_the_queued_run(make_node, own_pool,
                                                                        tmp_path):
    marker = tmp_path / "pid"
    running = make_node(pid_then_wait(marker, tmp_path / "never"), name="running")
    queued = make_node("y = 1", name="queued")
    running.execute_async(own_pool)
    pid = worker_pid(marker)
    queued.execute_async(own_pool)
    own_pool.terminate()
    assert ended(running) and ended(queued)
    assert_lost(running, pid, "the worker was killed by SIGTERM while it ran the component.")
    assert queued.status == phase("FAILED")
    assert queued.exception_msg[3] == LABEL + (
        "Component 'queued' lost its run: its process pool stopped before a worker ran it.")


def watch_threads():
    return [t for t in threading.enumerate() if t.name == WATCH_THREAD]


def test_the_watch_ends_once_no_run_is_pending(make_node, pool):
    from corvel_core.executors.node_runner import run_routines

    node = make_node("x = 1\nx", name="short")
    node.execute_async(pool).wait(JOB_TIMEOUT)
    assert poll(lambda: node.status == phase("SUCCESSFUL"), JOB_TIMEOUT)
    # Back-to-back runs reuse the thread; a couple of seconds after the last one it is gone.
    assert poll(lambda: not watch_threads(), 15), "the watch's thread is still running"
    assert run_routines._pool_watch["runs"] == {} and run_routines._pool_watch["thread"] is None


KERNEL_SETUP = """
import multiprocessing
from corvel_core.components import CorvelComponentGraphNode
from corvel_core.misc.models import CorvelComponentMetadataModel, CorvelComponentRemoteConfigModel
pool = multiprocessing.get_context("spawn").Pool(1)
remote = CorvelComponentMetadataModel(remoteExecution=CorvelComponentRemoteConfigModel(
    backend={url!r}, broker={url!r}))
node = CorvelComponentGraphNode("k-1", "train", {code!r}, metadata=remote)
job = node.execute_async(pool)
"""


def test_ctrl_c_during_a_remote_run_through_a_pool(worker, tmp_path, kernel_env, child_env):
    """The front end's interrupt signals the kernel's whole process group while the pool's
    worker waits for the remote answer: that worker dies of it, and the component ends FAILED
    with lines that say the run was interrupted; the pool takes the next run."""
    started, release = tmp_path / "started", tmp_path / "release"
    code = gated_cell(started, release)
    with child_env(**kernel_env) as env, stock_kernel(tmp_path, env) as kc:
        run(kc, KERNEL_SETUP.format(url=worker.url, code=code))
        wait_for(started.exists, 60, message="the remote cell did not start")
        _, values = run(kc, "import os", {"pid": "os.getpid()", "group": "os.getpgid(0)"})
        assert values["pid"] == values["group"], "the kernel leads no process group of its own"
        os.killpg(values["group"], signal.SIGINT)
        ended_in_kernel = ("__import__('time').sleep(0.05) or str(node.status.value)")
        wait_for(lambda: run(kc, "", {"s": ended_in_kernel})[1]["s"] != "running", ENDED_WITHIN,
                 interval=0.2, message="the interrupted run was not ended")
        _, values = run(kc, "", {"status": "str(node.status.value)",
                                 "line": "node.exception_msg[3]"})
        assert values["status"] == "failed"
        assert values["line"].startswith(LABEL + "Component 'train' lost its pool worker (pid ")
        assert values["line"].endswith(
            "): the worker was killed by SIGINT while it ran the component: the run was "
            "interrupted.")
        # The remote worker's cell went on; once it has ended, the worker takes the next run.
        release.touch()
        run(kc, "node.cell_code = '6 * 7'\njob = node.execute_async(pool)\njob.wait(120)")
        _, values = run(kc, "", {"status": "str(node.status.value)", "last": "node.last_output"})
        assert values == {"status": "successful", "last": 42}
        run(kc, "pool.terminate(); pool.join()")

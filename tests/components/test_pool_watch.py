"""A pool worker that dies while it runs a component's asynchronous run: the run ends FAILED
within seconds with lines that say how the worker ended, the other runs of the pool go on, the
pool takes the next run, and the watch leaves nothing running once the runs have ended."""

import concurrent.futures
import gc
import multiprocessing
import multiprocessing.pool
import os
import signal
import sys
import threading
import weakref

import pytest

import slow_import
from helpers import InThread, gated_cell, poll, run, stock_kernel, wait_for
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


def lost_message(name, pid, how):
    return f"Component '{name}' lost its pool worker (pid {pid}): {how}"


def lost_line(name, pid, how):
    return LABEL + lost_message(name, pid, how)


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
    # The run's handle ends with it, with the same failure.
    assert job.ready()
    with pytest.raises(RuntimeError) as info:
        job.get(0)
    assert str(info.value) == lost_message(node.name, pid, how)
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


def running_and_queued(make_node, process_pool, tmp_path, queued_code):
    """A run that a worker of the one-worker pool holds (and the worker's pid), and a run
    queued behind it: (running, pid, queued, queued_job)."""
    marker = tmp_path / "pid"
    running = make_node(pid_then_wait(marker, tmp_path / "never"), name="running")
    queued = make_node(queued_code, name="queued")
    running.execute_async(process_pool)
    pid = worker_pid(marker)
    return running, pid, queued, queued.execute_async(process_pool)


def test_a_pool_terminated_mid_run_fails_the_running_and_the_queued_run(make_node, own_pool,
                                                                        tmp_path):
    """The queued run's job waits in the pool's queue, which terminate() empties in this
    process by unpickling what it holds: this process takes nothing of a worker's part from
    it (its interrupt handler stays its own), and the run is lost as queued."""
    running, pid, queued, queued_job = running_and_queued(make_node, own_pool, tmp_path, "y = 1")
    assert poll(own_pool._inqueue._reader.poll, JOB_TIMEOUT), "the job never reached the queue"
    interrupt = signal.getsignal(signal.SIGINT)
    own_pool.terminate()
    assert signal.getsignal(signal.SIGINT) is interrupt
    assert ended(running) and ended(queued)
    assert_lost(running, pid, "the worker was killed by SIGTERM while it ran the component.")
    assert queued.status == phase("FAILED")
    stopped = "Component 'queued' lost its run: its process pool stopped before a worker ran it."
    assert queued.exception_msg[3] == LABEL + stopped
    assert queued_job.ready()
    with pytest.raises(RuntimeError, match=stopped):
        queued_job.get(0)


KILLED = "the worker was killed by SIGKILL while it ran the component; it may have run out of memory."


def test_a_closed_pool_whose_worker_dies_still_runs_its_queued_run(make_node, own_pool, tmp_path):
    """A closed pool replaces a worker that dies while jobs are queued, as the standard pool
    does: the dead worker's run is lost with its worker, and the queued run, which the pool runs
    on the new worker, ends SUCCESSFUL (the moment between the dead worker's removal and its
    replacement is not a stop of the pool)."""
    running, pid, queued, queued_job = running_and_queued(make_node, own_pool, tmp_path,
                                                          "y = 3\ny")
    own_pool.close()
    os.kill(pid, signal.SIGKILL)
    assert ended(running)
    assert_lost(running, pid, KILLED)
    queued_job.wait(JOB_TIMEOUT)
    assert poll(lambda: queued.status != phase("RUNNING"), JOB_TIMEOUT)
    assert queued.status == phase("SUCCESSFUL"), queued.exception_msg
    assert queued.last_output == 3
    own_pool.join()


INTERRUPTED = ("the worker was killed by SIGINT while it ran the component: the run was "
               "interrupted.")


@pytest.mark.parametrize("caller", ["wait", "close and join"])
def test_a_lost_run_ends_its_handle_while_the_caller_waits(make_node, own_pool, tmp_path, caller):
    """The caller waits on the run's handle, or closes and joins the pool, when the worker that
    holds the run is killed: the wait ends, get() raises the run's failure, the job has left the
    pool's cache, and nothing keeps the component."""
    marker = tmp_path / "pid"
    node = make_node(pid_then_wait(marker, tmp_path / "never"), name="waited on")
    job = node.execute_async(own_pool)
    pid = worker_pid(marker)
    if caller == "wait":
        waiting = InThread(lambda: job.wait(JOB_TIMEOUT))
    else:
        waiting = InThread(lambda: (own_pool.close(), own_pool.join()))
    os.kill(pid, signal.SIGKILL)
    _, error = waiting.outcome(JOB_TIMEOUT)
    assert error is None
    assert_lost(node, pid, KILLED)
    with pytest.raises(RuntimeError) as info:
        job.get(0)
    assert str(info.value) == lost_message("waited on", pid, KILLED)
    assert job._job not in own_pool._cache
    freed = weakref.ref(node)
    del node, job, info
    assert poll(lambda: gc.collect() is not None and freed() is None, 10), \
        "something still holds the component"


@pytest.fixture
def gapped_pool(kernel_env, child_env, tmp_path):
    """A spawn pool of one worker whose first component job waits inside the import that its
    unpickling does (the start-up gap of a fresh worker), until the file `release` exists."""
    started, release = tmp_path / "in-gap", tmp_path / "gap-release"
    with child_env(**kernel_env):
        p = multiprocessing.get_context("spawn").Pool(
            1, initializer=slow_import.hold_first_import, initargs=(str(started), str(release)))
    yield p, started, release
    release.touch()
    p.terminate()
    p.join()


@pytest.mark.parametrize("signum,how", [(signal.SIGKILL, KILLED), (signal.SIGINT, INTERRUPTED)],
                         ids=["killed", "interrupted"])
def test_a_worker_that_dies_in_its_start_up_gap_fails_the_run_it_took(make_node, gapped_pool,
                                                                      signum, how):
    process_pool, started, release = gapped_pool
    node = make_node("x = 1\nx", name="taken")
    job = node.execute_async(process_pool)
    pid = worker_pid(started)
    os.kill(pid, signum)
    assert ended(node), "the run was not ended"
    assert_lost(node, pid, how)
    assert job.ready()
    # The replacement worker takes the next run.
    release.touch()
    after = make_node("y = 2\ny", name="after the gap")
    after.execute_async(process_pool).wait(JOB_TIMEOUT)
    assert poll(lambda: after.status == phase("SUCCESSFUL"), JOB_TIMEOUT)
    assert after.last_output == 2


def test_a_run_stays_watched_through_many_later_runs(make_node, pool, tmp_path):
    """16,400 short runs pass through the other worker while a long run waits: the long run's
    worker then dies, and the long run still ends FAILED."""
    from corvel_core.executors.node_runner import run_routines

    marker = tmp_path / "pid"
    node = make_node(pid_then_wait(marker, tmp_path / "never"), name="long")
    job = node.execute_async(pool)
    pid = worker_pid(marker)
    short = [run_routines._apply_watched(pool, os.getpid, (), None, None, "short")
             for _ in range(16_400)]
    for handle in short:
        handle.wait(JOB_TIMEOUT)
    assert pid not in {handle.get(0) for handle in short}
    os.kill(pid, signal.SIGKILL)
    assert ended(node), "the run was not ended"
    assert_lost(node, pid, KILLED)
    assert job.ready()


def test_workers_that_exit_after_each_job_never_fail_a_run(make_node, kernel_env, child_env,
                                                           tmp_path):
    """maxtasksperchild=1: every worker exits after its job. The pool's result thread is held
    up (a callback that waits) while the workers run their jobs and exit, and for longer than
    any grace after that; every run still ends SUCCESSFUL with its own value."""
    runs = 8
    with child_env(**kernel_env):
        p = multiprocessing.get_context("spawn").Pool(2, maxtasksperchild=1)
    try:
        gate = threading.Event()
        p.apply_async(os.getpid, callback=lambda _: gate.wait(JOB_TIMEOUT))
        markers = [tmp_path / f"ran-{i}" for i in range(runs)]
        nodes = [make_node(f"open({str(marker)!r}, 'w').write(str(__import__('os').getpid()))\n"
                           f"value = {i}\nvalue", name=f"one job {i}")
                 for i, marker in enumerate(markers)]
        jobs = [node.execute_async(p) for node in nodes]
        pids = [int(wait_for(lambda: m.exists() and m.read_text(), JOB_TIMEOUT,
                             message="a run did not start")) for m in markers]

        def gone(pid):
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                return True
            return False

        wait_for(lambda: all(gone(pid) for pid in pids), JOB_TIMEOUT,
                 message="the workers did not exit after their job")
        # Longer than the watch grants a result whose worker is gone.
        threading.Event().wait(11)
        gate.set()
        for job in jobs:
            job.wait(JOB_TIMEOUT)
        assert poll(lambda: all(n.status != phase("RUNNING") for n in nodes), JOB_TIMEOUT)
        assert [n.status for n in nodes] == [phase("SUCCESSFUL")] * runs
        assert [n.last_output for n in nodes] == list(range(runs))
    finally:
        p.terminate()
        p.join()


REFUSED = ("process_pool must be a process pool of multiprocessing (multiprocessing.Pool() or "
           "the Pool() of a multiprocessing context), not ")


@pytest.mark.parametrize("kind", ["ThreadPool", "ProcessPoolExecutor"])
def test_other_pools_are_refused_before_anything_changes(make_node, kind):
    from corvel_core.executors.node_runner import run_routines

    if kind == "ThreadPool":
        other = multiprocessing.pool.ThreadPool(1)
    else:
        other = concurrent.futures.ProcessPoolExecutor(1)
    node = make_node("print('never')\nx = 1", name="refused")
    streams = (sys.stdout, sys.stderr, sys.displayhook)
    pending = run_routines._pool_watch_status()[0]
    try:
        with pytest.raises(TypeError) as info:
            node.execute_async(other)
    finally:
        if kind == "ThreadPool":
            other.terminate()
        else:
            other.shutdown()
    assert str(info.value) == REFUSED + kind
    assert node.status == phase("INVALID")
    assert node._import_statements is None and node._exception_msg is None
    assert (sys.stdout, sys.stderr, sys.displayhook) == streams
    assert run_routines._pool_watch_status()[0] == pending


def watch_threads():
    return [t for t in threading.enumerate() if t.name == WATCH_THREAD]


def test_the_watch_ends_once_no_run_is_pending(make_node, pool):
    from corvel_core.executors.node_runner import run_routines

    node = make_node("x = 1\nx", name="short")
    node.execute_async(pool).wait(JOB_TIMEOUT)
    assert poll(lambda: node.status == phase("SUCCESSFUL"), JOB_TIMEOUT)
    # Back-to-back runs reuse the thread; a couple of seconds after the last one it is gone.
    assert poll(lambda: not watch_threads(), 15), "the watch's thread is still running"
    # No run followed, no thread.
    assert run_routines._pool_watch_status() == (0, False)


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

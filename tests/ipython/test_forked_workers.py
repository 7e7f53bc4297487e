"""Components on pools whose workers fork from a kernel or from a script: each worker starts a
kernel of its own beside what it copied of its parent's (application, kernel, shell, event
loop), runs run after run, and a worker killed during a run ends that run FAILED with the pool
watch's lines while the pool's replacement worker takes the next. The parent kernel is never
disturbed by what its children set up."""

import json
import os
import signal
import subprocess
import sys

import pytest

from helpers import of_type, run, stock_kernel, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
LABEL = "\033[0;31mCorvelPipelineError\033[0m: "
KILLED = ("the worker was killed by SIGKILL while it ran the component; it may have run out "
          "of memory.")


def lost_worker(pid, name="killed"):
    """The pool watch's last line for the component whose worker `pid` was killed."""
    return LABEL + f"Component '{name}' lost its pool worker (pid {pid}): {KILLED}"


STDOUT = "application/vnd.jupyter.stdout"

# The pool is made before the package is imported (a fork then copies nothing of it), or after.
KERNEL_SETUPS = {
    "default pool, then the package": (
        "import multiprocessing\n"
        "assert multiprocessing.get_start_method() == 'fork'\n"
        "pool = multiprocessing.Pool(1)\n"
        "from corvel_core.components import CorvelComponentGraphNode\n"
        "from corvel_core.ipython.iosub_relay import CorvelIosubRelay\n"),
    "package, then a fork pool": (
        "from corvel_core.components import CorvelComponentGraphNode\n"
        "from corvel_core.ipython.iosub_relay import CorvelIosubRelay\n"
        "import multiprocessing\n"
        "pool = multiprocessing.get_context('fork').Pool(1)\n"),
}

# The epoll instances of this process and the descriptors registered in each. A forked child
# shares its parent's epoll instances: a socket it registered in one would show here as a
# descriptor this process does not have.
EPOLL_TARGETS = """
def epoll_targets():
    found = {}
    for fd in os.listdir('/proc/self/fd'):
        try:
            if os.readlink(f'/proc/self/fd/{fd}') != 'anon_inode:[eventpoll]':
                continue
            with open(f'/proc/self/fdinfo/{fd}') as info:
                found[fd] = {line.split()[1] for line in info if line.startswith('tfd:')}
        except OSError:
            pass
    return found

def foreign_targets(before):
    now, own = epoll_targets(), set(os.listdir('/proc/self/fd'))
    return sorted(t for fd, targets in now.items()
                  for t in targets - before.get(fd, set()) if t not in own)
"""

RELAY = "relay = CorvelIosubRelay(get_ipython())\nrelay.start()\n"

RUN = """
node = CorvelComponentGraphNode({id!r}, {id!r}, "import os\\nprint('hello from', os.getpid())\\nos.getpid()")
node.execute_async(pool, relay.iosub_port).wait(120)
"""

PID_THEN_WAIT = """
node = CorvelComponentGraphNode("killed", "killed", {code!r})
job = node.execute_async(pool, relay.iosub_port)
"""


def finished(kc):
    status = "__import__('time').sleep(0.05) or str(node.status.value)"
    return run(kc, "", {"s": status})[1]["s"] != "running"


def run_component(kc, component_id):
    messages, values = run(kc, RUN.format(id=component_id),
                           {"status": "str(node.status.value)", "pid": "node.last_output"})
    assert values["status"] == "successful", run(kc, "", {"m": "node.exception_msg"})[1]
    shown = [c for c in of_type(messages, "display_data")
             if c["metadata"].get("component_id") == component_id]
    # The worker's output reached the kernel through the relay, labelled with its component.
    assert any(f"hello from {values['pid']}" in c["data"].get(STDOUT, "") for c in shown)
    return values["pid"]


@pytest.mark.parametrize("setup", list(KERNEL_SETUPS))
def test_components_on_a_fork_pool_of_a_kernel(tmp_path, kernel_env, setup):
    marker = tmp_path / "pid"
    with stock_kernel(tmp_path, kernel_env) as kc:
        run(kc, "import os\n" + EPOLL_TARGETS + "before = epoll_targets()\n")
        run(kc, KERNEL_SETUPS[setup] + RELAY)
        pids = {run_component(kc, f"k-{n}") for n in range(3)}
        assert len(pids) == 1
        (pid,) = pids

        code = "\n".join(["import os, time",
                          f"open({str(marker)!r}, 'w').write(str(os.getpid()))",
                          "time.sleep(120)"])
        run(kc, PID_THEN_WAIT.format(code=code))
        wait_for(lambda: marker.exists() and marker.read_text(), 60,
                 message="the run did not start")
        assert int(marker.read_text()) == pid
        os.kill(pid, signal.SIGKILL)
        wait_for(lambda: finished(kc), 30, interval=0.2, message="the killed run was not ended")
        _, values = run(kc, "", {"status": "str(node.status.value)",
                                 "line": "node.exception_msg[-1]"})
        assert values["status"] == "failed" and values["line"] == lost_worker(pid)

        # The pool's replacement worker, forked from the pool's own thread, takes the next runs.
        replacement = {run_component(kc, f"r-{n}") for n in range(2)}
        assert len(replacement) == 1 and pid not in replacement
        _, values = run(kc, "", {"foreign": "foreign_targets(before)"})
        assert values["foreign"] == []
        run(kc, "pool.terminate(); pool.join(); relay.close()")


@pytest.mark.parametrize("how,order", [("default", "pool-first"), ("fork", "shell-first")])
def test_components_on_a_fork_pool_of_a_script(tmp_path, kernel_env, how, order):
    env = dict(kernel_env, PYTHONPATH=os.pathsep.join(
        filter(None, [HERE, kernel_env.get("PYTHONPATH")])))
    done = subprocess.run(
        [sys.executable, os.path.join(HERE, "fork_pool_script.py"), how, order, str(tmp_path)],
        env=env, cwd=str(tmp_path), capture_output=True, text=True, timeout=300,
        stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout.strip().splitlines()[-1])
    assert report["start_method"] == "fork"
    statuses = {status for status, _ in report["before"] + report["after"]}
    assert statuses == {"successful"}, report
    before = {pid for _, pid in report["before"]}
    after = {pid for _, pid in report["after"]}
    assert len(before) == 1 and len(after) == 1 and before != after
    pid, status, line = report["killed"]
    assert before == {pid}
    assert status == "failed" and line == lost_worker(pid)


# The forking thread of the kernel is held up after each fork but the main thread's (a loaded
# machine can leave it unscheduled): the pool then lists a replacement worker only seconds after
# that worker has forked and taken a queued job.
SLOW_LISTING = """
import os, threading, time
def held_up():
    if threading.current_thread() is not threading.main_thread():
        time.sleep(3)
os.register_at_fork(after_in_parent=held_up)
"""

TWO_RUNS = """
nodes = [CorvelComponentGraphNode(name, name, code) for name, code in {runs!r}]
jobs = [node.execute_async(pool) for node in nodes]
"""


def pid_then_sleep(marker):
    return "\n".join(["import os, time",
                      f"open({str(marker)!r}, 'w').write(str(os.getpid()))",
                      "time.sleep(120)"])


def test_a_worker_killed_before_its_pool_lists_it_says_how_it_ended(tmp_path, kernel_env):
    """The second run waits in the queue while the first one's worker is killed; the pool's
    replacement worker takes it at once, though the pool lists that worker only seconds later,
    and is killed as soon as the run has begun: its end is known all the same, by its signal."""
    markers = [tmp_path / "first", tmp_path / "second"]
    runs = [(name, pid_then_sleep(marker)) for name, marker in zip(("first", "second"), markers)]

    def ended(index):
        status = f"__import__('time').sleep(0.05) or str(nodes[{index}].status.value)"
        return run(kc, "", {"s": status})[1]["s"] != "running"

    with stock_kernel(tmp_path, kernel_env) as kc:
        run(kc, KERNEL_SETUPS["package, then a fork pool"] + SLOW_LISTING)
        run(kc, TWO_RUNS.format(runs=runs))
        for index, marker in enumerate(markers):
            pid = int(wait_for(lambda: marker.exists() and marker.read_text(), 60,
                               message=f"run {index} did not start"))
            os.kill(pid, signal.SIGKILL)
            wait_for(lambda: ended(index), 30, interval=0.2,
                     message=f"the killed run {index} was not ended")
            _, values = run(kc, "", {"status": f"str(nodes[{index}].status.value)",
                                     "line": f"nodes[{index}].exception_msg[-1]"})
            assert values == {"status": "failed",
                              "line": lost_worker(pid, runs[index][0])}
        run(kc, "pool.terminate(); pool.join()")


CHATTER = """
import threading, sys
chatting = True
def chatter():
    while chatting:
        sys.stdout.write('.')
threading.Thread(target=chatter, daemon=True).start()
"""


def test_workers_forked_beside_a_printing_thread_start_their_kernels(tmp_path, kernel_env):
    """The pool forks each replacement worker from a thread of its own while a thread of the
    kernel writes to the kernel's stdout: the stream's lock may be held at the fork, and the
    worker must start its kernel without waiting for it."""
    with stock_kernel(tmp_path, kernel_env) as kc:
        run(kc, KERNEL_SETUPS["package, then a fork pool"] + RELAY + CHATTER)
        for n in range(5):
            marker = tmp_path / f"pid-{n}"
            code = "\n".join(["import os, time",
                              f"open({str(marker)!r}, 'w').write(str(os.getpid()))",
                              "time.sleep(120)"])
            run(kc, PID_THEN_WAIT.format(code=code))
            wait_for(lambda: marker.exists() and marker.read_text(), 60,
                     message=f"run {n} did not start: its worker hangs")
            os.kill(int(marker.read_text()), signal.SIGKILL)
            wait_for(lambda: finished(kc), 30, interval=0.2,
                     message="the killed run was not ended")
        run(kc, "chatting = False\npool.terminate(); pool.join(); relay.close()")

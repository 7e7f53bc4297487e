"""The pool watch as users meet it: a stock kernel driven by jupyter_client, with pools of each
start method, and a plain script. The front end's interrupt (SIGINT to the kernel's whole process
group) ends a pool run FAILED as interrupted, also on a worker that has run a component before;
a cell that waits on a run whose worker is killed ends; a script's refused pools leave its
streams alone, and a script that closes and joins its pool while the worker of a run is killed
ends normally, and a run started after the watch has stopped at exit is refused."""

import json
import os
import signal
import subprocess
import sys

import pytest

from helpers import run, stock_kernel, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
LABEL = "\033[0;31mCorvelPipelineError\033[0m: "
# "Within a few seconds" once the signal is sent (a loaded machine gets some slack).
ENDED_WITHIN = 15
INTERRUPTED = ("the worker was killed by SIGINT while it ran the component: the run was "
               "interrupted.")
KILLED = ("the worker was killed by SIGKILL while it ran the component; it may have run out "
          "of memory.")

SETUP = """
import multiprocessing
from corvel_core.components import CorvelComponentGraphNode
pool = multiprocessing.get_context({method!r}).Pool(1)
"""

# A run that prints, then waits (a minute at most) for a file that never comes.
LONG_RUN = """
node = CorvelComponentGraphNode("long", "long", {code!r})
job = node.execute_async(pool)
"""


def long_code(marker):
    return "\n".join([
        "import os, time",
        "print('started', flush=True)",
        f"open({str(marker)!r}, 'w').write(str(os.getpid()))",
        "deadline = time.monotonic() + 60",
        "while time.monotonic() < deadline:",
        "    time.sleep(0.02)",
        "'never'",
    ])


def status(kc):
    return run(kc, "", {"s": "__import__('time').sleep(0.05) or str(node.status.value)"})[1]["s"]


def lost(pid, how):
    return LABEL + f"Component 'long' lost its pool worker (pid {pid}): {how}"


@pytest.mark.parametrize("method", ["spawn", "forkserver", "fork"])
def test_the_front_ends_interrupt_ends_a_pool_run(tmp_path, kernel_env, child_env, method):
    marker = tmp_path / "pid"
    with child_env(**kernel_env) as env, stock_kernel(tmp_path, env) as kc:
        run(kc, SETUP.format(method=method))
        # The worker runs a component first: its kernel is then set up, as in a notebook that
        # has used the pool before.
        _, values = run(kc, "warm = CorvelComponentGraphNode('w', 'warm', 'x = 1\\nx')\n"
                            "warm.execute_async(pool).wait(120)",
                        {"s": "str(warm.status.value)"})
        assert values["s"] == "successful"
        run(kc, LONG_RUN.format(code=long_code(marker)))
        pid = int(wait_for(lambda: marker.exists() and marker.read_text(), 60,
                           message="the run did not start"))
        _, values = run(kc, "import os", {"pid": "os.getpid()", "group": "os.getpgid(0)",
                                          "worker": f"os.getpgid({pid})"})
        assert values["pid"] == values["group"] == values["worker"]
        os.killpg(values["group"], signal.SIGINT)
        wait_for(lambda: status(kc) != "running", ENDED_WITHIN, interval=0.2,
                 message="the interrupted run was not ended")
        _, values = run(kc, "", {"status": "str(node.status.value)",
                                 "line": "node.exception_msg[3]", "ready": "job.ready()"})
        assert values == {"status": "failed", "line": lost(pid, INTERRUPTED), "ready": True}
        # The pool's next worker takes the next run.
        _, values = run(kc, "after = CorvelComponentGraphNode('a', 'after', 'y = 2\\ny')\n"
                            "after.execute_async(pool).wait(120)",
                        {"s": "str(after.status.value)", "v": "after.last_output"})
        assert values == {"s": "successful", "v": 2}
        run(kc, "pool.terminate(); pool.join()")


def test_a_cell_that_waits_on_a_lost_run_ends(tmp_path, kernel_env, child_env):
    marker = tmp_path / "pid"
    with child_env(**kernel_env) as env, stock_kernel(tmp_path, env) as kc:
        run(kc, SETUP.format(method="spawn"))
        run(kc, LONG_RUN.format(code=long_code(marker)))
        msg_id = kc.execute("job.wait()\ntry:\n    job.get(0)\nexcept RuntimeError as e:\n"
                            "    failure = str(e)\n", store_history=False)
        pid = int(wait_for(lambda: marker.exists() and marker.read_text(), 60,
                           message="the run did not start"))
        os.kill(pid, signal.SIGKILL)

        def replied():
            reply = kc.get_shell_msg(timeout=ENDED_WITHIN)
            return reply["parent_header"].get("msg_id") == msg_id and reply

        reply = wait_for(replied, ENDED_WITHIN, message="the waiting cell did not end")
        assert reply["content"]["status"] == "ok"
        _, values = run(kc, "", {"failure": "failure", "status": "str(node.status.value)"})
        assert values == {"failure": lost(pid, KILLED)[len(LABEL):], "status": "failed"}
        run(kc, "pool.terminate(); pool.join()")


def run_script(child_env, kernel_env, tmp_path, mode):
    """pool_watch_script.py run as a user runs a script; it must end normally."""
    with child_env(**kernel_env) as env:
        env["PYTHONPATH"] = os.pathsep.join(
            filter(None, [HERE, os.path.dirname(HERE), env.get("PYTHONPATH")]))
        done = subprocess.run(
            [sys.executable, os.path.join(HERE, "pool_watch_script.py"), mode, str(tmp_path)],
            env=env, cwd=str(tmp_path), capture_output=True, text=True, timeout=300,
            stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr
    return done


@pytest.mark.parametrize("method", ["spawn", "fork"])
def test_a_script_with_refused_pools_and_a_lost_run(tmp_path, kernel_env, child_env, method):
    done = run_script(child_env, kernel_env, tmp_path, method)
    lines = done.stdout.strip().splitlines()
    # The script's own prints after the refusals still reach its standard output.
    assert lines[:2] == ["refused ThreadPool", "refused ProcessPoolExecutor"]
    report = json.loads(lines[-1])
    pid = report["pid"]
    message = f"Component 'long' lost its pool worker (pid {pid}): {KILLED}"
    assert report == {"pid": pid, "joined": True, "status": "failed", "line": LABEL + message,
                      "failure": message, "cached": 0}


def test_a_run_started_once_the_watch_has_stopped_at_exit_is_refused(tmp_path, kernel_env,
                                                                     child_env):
    done = run_script(child_env, kernel_env, tmp_path, "at-exit")
    report = json.loads(done.stdout.strip().splitlines()[-1])
    assert report == {"outcome": "Component 'late' cannot start a pool run: the interpreter is "
                                 "exiting.", "status": "failed"}


def test_the_pool_module_is_imported_when_a_pool_is_first_given(tmp_path, kernel_env, child_env):
    """Importing the component module leaves multiprocessing.pool unimported; a pool run then
    works. At exit the watch stops before multiprocessing's exit handler ends the open pool's
    worker (also when the script has moved that handler ahead of the others), so the run still
    going then is not taken for one whose worker died."""
    done = run_script(child_env, kernel_env, tmp_path, "fresh")
    assert json.loads(done.stdout.strip().splitlines()[-1]) == {
        "pool imported": False, "short": ["successful", 42], "watch as the pool ends": False,
        "long at exit": "running"}
    assert "lost its pool worker" not in done.stderr

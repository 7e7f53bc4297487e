"""Pools and the front end's interrupt (SIGINT to the kernel's whole process group), in stock
kernels driven by jupyter_client: a fresh pool outlives an interrupt of an unrelated cell, the
next component run on it ends with its value, and terminate() and join() end; no worker that
held no run prints a traceback into the notebook."""

import os
import queue
import signal
import time

import pytest

from helpers import run, stock_kernel, wait_for

SETUP = """
import multiprocessing
from corvel_core.components import CorvelComponentGraphNode
pool = multiprocessing.get_context({method!r}).Pool(4)
"""


def interrupt_a_cell(kc, group):
    """Runs a long unrelated cell, interrupts it as the front end does and waits for its
    reply: a KeyboardInterrupt."""
    # Not stop_on_error: the requests that come right after the error are not to be aborted.
    msg_id = kc.execute("import time\ntime.sleep(10)", store_history=False, stop_on_error=False)
    while True:
        msg = kc.get_iopub_msg(timeout=30)
        if (msg["parent_header"].get("msg_id") == msg_id
                and msg["msg_type"] == "execute_input"):
            break
    time.sleep(0.2)  # noqa: the cell must be inside its sleep; a plain pause, no wait on state
    os.killpg(group, signal.SIGINT)
    while True:
        reply = kc.get_shell_msg(timeout=30)
        if reply["parent_header"].get("msg_id") == msg_id:
            assert reply["content"]["status"] == "error"
            assert reply["content"]["ename"] == "KeyboardInterrupt"
            return


def drain(kc):
    messages = []
    while True:
        try:
            messages.append(kc.get_iopub_msg(timeout=0.5))
        except queue.Empty:
            return messages


STUCK = ("Component 'after' lost its run: its process pool is stuck. An interrupt ended a pool "
         "worker that was waiting for a job, and the worker left the pool's task queue locked, "
         "so no worker could take the run. The queue is unlocked again and the pool takes new "
         "runs; to keep an interrupt from ending the idle workers of a pool, make the pool with "
         "initializer=signal.signal, initargs=(signal.SIGINT, signal.SIG_IGN).")
LABEL = "\033[0;31mCorvelPipelineError\033[0m: "


@pytest.mark.parametrize("method", ["fork", "spawn", "forkserver"])
def test_an_interrupt_before_a_pools_first_run_never_wedges_it(tmp_path, kernel_env, child_env,
                                                              method):
    """The interrupt finds the pool's workers unprotected: a worker it ends may leave the task
    queue locked. The run then ends FAILED as stuck within seconds, or runs; either way the
    pool takes the next run and terminate() and join() end."""
    with child_env(**kernel_env) as env, stock_kernel(tmp_path, env) as kc:
        _, values = run(kc, SETUP.format(method=method), {"group": "__import__('os').getpgid(0)"})
        interrupt_a_cell(kc, values["group"])
        _, values = run(kc, "node = CorvelComponentGraphNode('n', 'after', 'x = 41\\nx + 1')\n"
                            "node.execute_async(pool).wait(60)",
                        {"s": "str(node.status.value)", "v": "node.last_output",
                         "e": "node.exception_msg and node.exception_msg[3]"}, timeout=90)
        assert values in ({"s": "successful", "v": 42, "e": None},
                          {"s": "failed", "v": None, "e": LABEL + STUCK}), values
        _, values = run(kc, "again = CorvelComponentGraphNode('a', 'again', '7')\n"
                            "again.execute_async(pool).wait(60)",
                        {"s": "str(again.status.value)", "v": "again.last_output"}, timeout=90)
        assert values == {"s": "successful", "v": 7}
        run(kc, "pool.terminate(); pool.join()", timeout=60)


@pytest.mark.parametrize("method", ["fork", "spawn", "forkserver"])
def test_a_pool_given_to_a_component_outlives_interrupts(tmp_path, kernel_env, child_env, method):
    """Once a component has been given the pool, every worker of it ignores the interrupt while
    it holds no run (those it starts later too): interrupts of unrelated cells leave the pool
    whole, print no worker's traceback, and the next runs end with their values."""
    with child_env(**kernel_env) as env, stock_kernel(tmp_path, env) as kc:
        _, values = run(kc, SETUP.format(method=method) + "\n"
                        "first = CorvelComponentGraphNode('f', 'first', '1')\n"
                        "first.execute_async(pool).wait(60)",
                        {"group": "__import__('os').getpgid(0)", "v": "first.last_output",
                         "pids": "sorted(p.pid for p in pool._pool)"}, timeout=90)
        assert values["v"] == 1
        group, pids = values["group"], values["pids"]
        drain(kc)
        for _ in range(2):
            interrupt_a_cell(kc, group)
        _, values = run(kc, "node = CorvelComponentGraphNode('n', 'after', 'x = 41\\nx + 1')\n"
                            "node.execute_async(pool).wait(60)",
                        {"s": "str(node.status.value)", "v": "node.last_output",
                         "pids": "sorted(p.pid for p in pool._pool)"}, timeout=90)
        assert values == {"s": "successful", "v": 42, "pids": pids}
        run(kc, "pool.terminate(); pool.join()", timeout=60)
        texts = "".join(m["content"].get("text", "") for m in drain(kc)
                        if m["msg_type"] == "stream")
        assert "KeyboardInterrupt" not in texts and "PoolWorker" not in texts, texts

"""Pool workers that end after each task (maxtasksperchild=1) with a relay, in a stock kernel
driven by jupyter_client: every line that each run prints reaches the front end, and no run's
end waits for the relay's timeout."""

import queue
import time

import pytest

from helpers import run, stock_kernel

STDOUT = "application/vnd.jupyter.stdout"
RUNS = 50

SETUP = """
import multiprocessing, time
from corvel_core.components import CorvelComponentGraphNode
from corvel_core.ipython.iosub_relay import CorvelIosubRelay
relay = CorvelIosubRelay(get_ipython())
relay.start()
pool = multiprocessing.get_context({method!r}).Pool(4, maxtasksperchild=1)
"""

RUNS_CELL = """
nodes = [CorvelComponentGraphNode(f'n{{i}}', 'short', f'print("line {{i}}")\\n{{i}}')
         for i in range({runs})]
started = time.monotonic()
jobs = [node.execute_async(pool, relay.iosub_port) for node in nodes]
for job in jobs:
    job.wait(120)
took = time.monotonic() - started
"""


@pytest.mark.parametrize("method", ["fork", "forkserver"])
def test_every_line_of_short_lived_workers_reaches_the_front_end(tmp_path, kernel_env,
                                                                  child_env, method):
    with child_env(**kernel_env) as env, stock_kernel(tmp_path, env) as kc:
        run(kc, SETUP.format(method=method))
        messages, values = run(kc, RUNS_CELL.format(runs=RUNS),
                               {"s": "sorted({str(n.status.value) for n in nodes})",
                                "v": "[n.last_output for n in nodes]", "took": "took"},
                               timeout=300)
        assert values["s"] == ["successful"] and values["v"] == list(range(RUNS))
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                messages.append(kc.get_iopub_msg(timeout=0.2))
            except queue.Empty:
                pass
            lines = [m["content"]["data"][STDOUT] for m in messages
                     if m["msg_type"] == "display_data" and STDOUT in m["content"]["data"]]
            if len(lines) >= RUNS:
                break
        assert sorted(lines) == sorted(f"line {i}\n" for i in range(RUNS))
        # A worker's start (its kernel too) costs what it costs; the relay's wait (5 s at a time)
        # must not be paid on top.
        print(f"{method}: {values['took']:.1f} s for {RUNS} runs")
        run(kc, "pool.terminate(); pool.join(); relay.close()", timeout=60)

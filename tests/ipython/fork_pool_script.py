"""A user's script that runs components on a process pool whose workers fork from it.

argv: the way the pool is made ("default": multiprocessing.Pool, which forks on Linux;
"fork": multiprocessing.get_context("fork")), the order ("pool-first": the pool is made
before the script has a shell, so only replacement workers inherit one; "shell-first"), and a
work directory. Runs three components, then one whose worker it kills with SIGKILL while it
runs, then two more (on the replacement worker), and prints what it saw as JSON."""

import json
import multiprocessing
import os
import signal
import sys
import time
from pathlib import Path

DEADLINE = 60


def wait(predicate, message):
    end = time.monotonic() + DEADLINE
    while not predicate():
        if time.monotonic() > end:
            raise AssertionError(message)
        time.sleep(0.02)


def main():
    how, order, work = sys.argv[1], sys.argv[2], Path(sys.argv[3])

    def make_pool():
        context = multiprocessing if how == "default" else multiprocessing.get_context("fork")
        return context.Pool(1)

    pool = make_pool() if order == "pool-first" else None
    from IPython.core.interactiveshell import InteractiveShell

    from corvel_core.components import CorvelComponentGraphNode

    shell = InteractiveShell.instance()
    if pool is None:
        pool = make_pool()

    def component(name, code):
        return CorvelComponentGraphNode(name, name, code, ipython_shell=shell)

    def run(name, code="import os\nos.getpid()"):
        node = component(name, code)
        node.execute_async(pool).wait(DEADLINE)
        wait(lambda: node.status.value != "running", f"{name} did not end")
        return node

    report = {"start_method": multiprocessing.get_start_method(), "before": [], "after": []}
    for n in range(3):
        node = run(f"before {n}")
        report["before"].append([node.status.value, node.last_output])

    marker = work / "pid"
    killed = component("killed", "\n".join([
        "import os, time",
        f"open({str(marker)!r}, 'w').write(str(os.getpid()))",
        "time.sleep(120)",
    ]))
    killed.execute_async(pool)
    wait(lambda: marker.exists() and marker.read_text(), "the killed run did not start")
    pid = int(marker.read_text())
    os.kill(pid, signal.SIGKILL)
    wait(lambda: killed.status.value != "running", "the killed run was not ended")
    report["killed"] = [pid, killed.status.value, killed.exception_msg[-1]]

    for n in range(2):
        node = run(f"after {n}")
        report["after"].append([node.status.value, node.last_output])
    pool.terminate()
    pool.join()
    print(json.dumps(report), flush=True)


if __name__ == "__main__":
    main()

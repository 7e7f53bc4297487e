"""A user's script with a process pool (argv[1]: its start method; argv[2]: a work directory).
It tries a thread pool and an executor, which are refused, and prints after each refusal; then
runs a component whose worker it kills with SIGKILL while the main thread closes and joins the
pool. Prints what it saw as JSON.

With argv[1] "at-exit", it instead starts a run from an exit handler that runs after the pool
watch has stopped for the interpreter's exit, and prints what execute_async did."""

import concurrent.futures
import json
import multiprocessing
import multiprocessing.pool
import os
import signal
import sys
import threading
from pathlib import Path

from helpers import wait_for


def main():
    method, work = sys.argv[1], Path(sys.argv[2])
    from IPython.core.interactiveshell import InteractiveShell

    from corvel_core.components import CorvelComponentGraphNode

    shell = InteractiveShell.instance()
    refused = CorvelComponentGraphNode("refused", "refused", "print('never')", ipython_shell=shell)
    for other in (multiprocessing.pool.ThreadPool(1), concurrent.futures.ProcessPoolExecutor(1)):
        try:
            refused.execute_async(other)
        except TypeError:
            print("refused", type(other).__name__, flush=True)
        finally:
            other.terminate() if hasattr(other, "terminate") else other.shutdown()

    marker = work / "pid"
    code = "\n".join([
        "import os, time",
        f"open({str(marker)!r}, 'w').write(str(os.getpid()))",
        "time.sleep(60)",
    ])
    pool = multiprocessing.get_context(method).Pool(1)
    node = CorvelComponentGraphNode("long", "long", code, ipython_shell=shell)
    job = node.execute_async(pool)
    wait_for(lambda: marker.exists() and marker.read_text(), 60, message="the run did not start")
    pid = int(marker.read_text())
    threading.Timer(0.5, os.kill, (pid, signal.SIGKILL)).start()
    pool.close()
    pool.join()
    try:
        job.get(0)
        failure = None
    except RuntimeError as error:
        failure = str(error)
    print(json.dumps({"pid": pid, "joined": True, "status": node.status.value,
                      "line": node.exception_msg[3], "failure": failure,
                      "cached": len(pool._cache)}))


def run_at_exit():
    from IPython.core.interactiveshell import InteractiveShell

    from corvel_core.components import CorvelComponentGraphNode

    pool = multiprocessing.get_context("spawn").Pool(1)
    node = CorvelComponentGraphNode("late", "late", "x = 1", ipython_shell=InteractiveShell.instance())
    try:
        node.execute_async(pool)
        outcome = "queued"
    except RuntimeError as error:
        outcome = str(error)
    pool.terminate()
    pool.join()
    print(json.dumps({"outcome": outcome, "status": node.status.value}), flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "at-exit":
        # Registered before the package is imported: it runs after the package's exit handlers.
        import atexit

        atexit.register(run_at_exit)
        import corvel_core.executors.node_runner.run_routines  # noqa: F401
    else:
        main()

"""A user's script with a process pool (argv[1]: its start method; argv[2]: a work directory).
It tries a thread pool and an executor, which are refused, and prints after each refusal; then
runs a component whose worker it kills with SIGKILL while the main thread closes and joins the
pool. Prints what it saw as JSON.

With argv[1] "at-exit", it instead starts a run from an exit handler that runs after the pool
watch has stopped for the interpreter's exit, and prints what execute_async did.

With argv[1] "fresh", it imports the component module and says whether that imported
multiprocessing.pool; then runs a component on a spawn pool, and leaves a second run going when
the interpreter exits with the pool open (multiprocessing's exit handler then ends the pool's
worker). It notes whether the pool watch still ran when the pool began to end its worker
(multiprocessing logs "finalizing pool" then), and an exit handler that runs after all the others
prints what it saw."""

import concurrent.futures
import json
import logging
import multiprocessing
import os
import signal
import sys
import threading
from pathlib import Path

from helpers import wait_for


def main():
    import multiprocessing.pool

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


FRESH = {}


class AtShutdown(logging.Handler):
    """A handler of multiprocessing's log: notes whether the pool watch still runs when the
    pool begins to end its workers."""

    def emit(self, record):
        if record.getMessage() == "finalizing pool":
            from corvel_core.executors.node_runner import run_routines

            FRESH["watch as the pool ends"] = run_routines._pool_watch_status()[1]


def run_fresh(work):
    import corvel_core.components.graph_node  # noqa: F401

    FRESH["pool imported"] = "multiprocessing.pool" in sys.modules
    from IPython.core.interactiveshell import InteractiveShell

    from corvel_core.components import CorvelComponentGraphNode

    shell = InteractiveShell.instance()
    pool = multiprocessing.get_context("spawn").Pool(1)
    short = CorvelComponentGraphNode("short", "short", "value = 6 * 7\nvalue",
                                     ipython_shell=shell)
    short.execute_async(pool).wait(120)
    FRESH["short"] = [short.status.value, short.last_output]
    # The script turns multiprocessing's log on only now, which moves multiprocessing's exit
    # handler ahead of every one registered before.
    logger = multiprocessing.get_logger()
    logger.setLevel(logging.DEBUG)
    logger.addHandler(AtShutdown())
    marker = work / "pid"
    code = f"open({str(marker)!r}, 'w').write('started')\nimport time\ntime.sleep(60)"
    FRESH["long"] = CorvelComponentGraphNode("long", "long", code, ipython_shell=shell)
    FRESH["long"].execute_async(pool)
    wait_for(lambda: marker.exists(), 60, message="the run did not start")


def report_fresh():
    long = FRESH.pop("long", None)
    FRESH["long at exit"] = long and long.status.value
    print(json.dumps(FRESH), flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "fresh":
        # Registered before the package is imported: it runs after every other exit handler.
        import atexit

        atexit.register(report_fresh)
        run_fresh(Path(sys.argv[2]))
    elif sys.argv[1] == "at-exit":
        # Registered before the package is imported: it runs after the package's exit handlers.
        import atexit

        atexit.register(run_at_exit)
        import corvel_core.executors.node_runner.run_routines  # noqa: F401
    else:
        main()

"""A script that ends normally while a thread of it waits for the relay's end-of-run mark.

    python relay_exit_child.py pool      the pool's result thread waits: its run's mark is lost
    python relay_exit_child.py thread    a thread of the script waits for a mark that never comes
    python relay_exit_child.py unclosed  the same, with the relay's close() taken away from the
                                         exit handlers: a relay that is never closed

It prints "waiting" once the thread is inside the wait, and then ends."""

import atexit
import multiprocessing
import sys
import threading
import time

from corvel_core.ipython.iosub_relay import CorvelIosubRelay

# The cell drops the run's mark on its way to the relay: its result callback waits for it.
LOSE_THE_MARK = """
session = get_ipython().display_pub.session
real_send = session.send
def send(stream, msg_or_type, *args, **kwargs):
    if msg_or_type != "corvel_relay_mark":
        return real_send(stream, msg_or_type, *args, **kwargs)
session.send = send
"""


def inside(thread, function):
    """Whether `thread` runs inside the Python function named so."""
    frame = sys._current_frames().get(thread.ident)
    while frame is not None:
        if frame.f_code.co_name == function:
            return True
        frame = frame.f_back
    return False


def wait_until(predicate):
    deadline = time.monotonic() + 60
    while not predicate():
        if time.monotonic() > deadline:
            raise SystemExit("the thread never waited")
        time.sleep(0.01)


def pool_waits(relay):
    from IPython.core.interactiveshell import InteractiveShell

    from corvel_core.components import CorvelComponentGraphNode

    pool = multiprocessing.get_context("spawn").Pool(1)
    node = CorvelComponentGraphNode("lost-mark", "lost mark", LOSE_THE_MARK,
                                    ipython_shell=InteractiveShell.instance())
    node.execute_async(pool, relay.iosub_port)
    # The pool calls a run's callback from ApplyResult._set: the callback is in the wait.
    wait_until(lambda: inside(pool._result_handler, "_set"))
    # Closed, not joined: the pool is ended at exit (and kept until then).
    pool.close()
    return pool


def thread_waits(relay):
    from corvel_core.executors.node_runner import run_routines

    waiter = threading.Thread(target=run_routines._wait_relayed_run,
                              args=(relay.iosub_port, "never sent"), daemon=True)
    waiter.start()
    # Thread.run has called its target, the wait.
    wait_until(lambda: inside(waiter, "run"))


if __name__ == "__main__":
    mode = sys.argv[1]
    relay = CorvelIosubRelay()
    relay.start()
    if mode == "pool":
        pool = pool_waits(relay)
    else:
        if mode == "unclosed":
            atexit.unregister(relay.close)
        thread_waits(relay)
    print("waiting", flush=True)

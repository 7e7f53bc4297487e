"""A process that ends normally while a capture context with send_to_front=True is open and its
last write is fresh: the kernel application of a pool worker (its IOPub thread publishes the
pending text) runs in this process, and the capture runs as argv[1] says.

  thread     a daemon thread opens the capture and prints without pause; the main thread
             returns once it has printed
  left-open  a thread opens the capture, prints and ends without closing it
  component  a component whose cell prints a few thousand lines runs on a thread of its own,
             which the interpreter waits for at exit: the process ends right after its last
             line
  fork       the main thread opens the capture, prints and forks children one by one; each
             prints and ends with sys.exit(0) with the capture still open. The exit status is
             the first child's that was not 0 (128 + the signal for a signal).
"""

import os
import sys
import threading

from helpers import worker_kernel_shell

DEADLINE = 60.0


def open_capture(shell):
    from corvel_core.capture import CorvelOutputTap

    tap = CorvelOutputTap(metadata={"component_id": "c", "component_name": "n"},
                          ipython_shell=shell)
    tap.wrap_methods(captured=[], send_to_front=True, verbose=False)
    return tap


def printing(shell, started):
    open_capture(shell)
    while True:
        print("tick")
        started.set()


def left_open(shell):
    open_capture(shell)
    print("left open")


def component(shell):
    from corvel_core.components import CorvelComponentGraphNode

    node = CorvelComponentGraphNode("exit-comp", "exit", "for i in range(3000):\n    print(i)",
                                    ipython_shell=shell)
    node.execute()


def forks(shell, children):
    open_capture(shell)
    print("parent")
    for _ in range(children):
        pid = os.fork()
        if pid == 0:
            print("child")
            sys.exit(0)
        status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
        if status != 0:
            return status if status > 0 else 128 - status
    return 0


def main():
    mode = sys.argv[1]
    shell = worker_kernel_shell()
    if mode == "fork":
        return forks(shell, int(sys.argv[2]))
    started = threading.Event()
    if mode == "thread":
        threading.Thread(target=printing, args=(shell, started), daemon=True).start()
    elif mode == "component":
        threading.Thread(target=component, args=(shell,)).start()
        started.set()
    else:
        worker = threading.Thread(target=left_open, args=(shell,))
        worker.start()
        worker.join(DEADLINE)
        started.set()
    if not started.wait(DEADLINE):
        return 3
    return 0


if __name__ == "__main__":
    sys.exit(main())

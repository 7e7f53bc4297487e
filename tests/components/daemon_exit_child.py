"""A plain script whose component runs on a daemon thread when the main thread ends normally:
the interpreter ends the daemon thread in the middle of the run.

    python daemon_exit_child.py print    DIR   the cell prints without pause
    python daemon_exit_child.py sleep    DIR   the cell sleeps in short steps
    python daemon_exit_child.py capture  DIR   the thread opens a capture with send_to_front=True
                                               and runs the printing cell inside it
    python daemon_exit_child.py store    DIR   the thread runs a short cell and writes its store
                                               below DIR, again and again
    python daemon_exit_child.py front    DIR   the thread runs a short cell again and again on
                                               a kernel shell whose streams go to the front end:
                                               each run sends the component's messages and its
                                               last output through the kernel's IOPub thread

Save in the last mode, no shell is given: the component starts the kernel application in this
process, as it does in a plain script. The main thread returns once the cell has started.
"""

import builtins
import os
import sys
import threading

from helpers import worker_kernel_shell

DEADLINE = 60.0

PRINTING = "i = 0\nSTARTED.set()\nwhile True:\n    print(i)\n    i += 1"
SLEEPING = "import time\nSTARTED.set()\nwhile True:\n    time.sleep(0.001)"
STORED = "x = [1, 2, 3]\nprint(x)\nSTARTED.set()"
SHOWN = STORED + "\nx"


def main():
    from IPython import get_ipython

    from corvel_core.capture import CorvelOutputTap
    from corvel_core.components import CorvelComponentGraphNode

    mode, directory = sys.argv[1], sys.argv[2]
    # The cells see it through the builtins, whatever namespace they run in.
    builtins.STARTED = started = threading.Event()
    code = {"print": PRINTING, "sleep": SLEEPING, "capture": PRINTING, "store": STORED,
            "front": SHOWN}[mode]
    shell = worker_kernel_shell() if mode == "front" else None
    node = CorvelComponentGraphNode("exit-comp", "exit", code, ipython_shell=shell)

    def run():
        if mode == "capture":
            tap = CorvelOutputTap(metadata={"component_id": "outer", "component_name": "outer"},
                                  ipython_shell=get_ipython())
            tap.wrap_methods(captured=[], send_to_front=True, verbose=False)
            node.execute(send_to_front=True)
        elif mode == "store":
            while True:
                node.execute()
                node.write_diskcache(os.path.join(directory, str(os.getpid())))
        elif mode == "front":
            while True:
                node.execute()
        else:
            node.execute()

    threading.Thread(target=run, daemon=True).start()
    return 0 if started.wait(DEADLINE) else 3


if __name__ == "__main__":
    sys.exit(main())

"""A process that exits normally while its component's forked writer is still writing a value
that takes 60 s to pickle. argv[1] is the store's directory; with argv[2] == "alive" the
component is still alive at exit, else it has been dropped before. Prints the writer's pid once
the writer has begun to write, then ends its interpreter as a script ends."""

import os
import sys
import time

CELL = ("import time\n"
        "class Slow:\n"
        "    def __reduce__(self):\n"
        "        time.sleep(60)\n"
        "        return (Slow, ())\n"
        "slow = Slow()\n")


KEPT = []


def main():
    directory, alive = sys.argv[1], sys.argv[2] == "alive"
    from IPython.core.interactiveshell import InteractiveShell
    from traitlets.config import Config

    from corvel_core.components import CorvelComponentGraphNode
    from corvel_core.misc.models import CorvelComponentMetadataModel

    config = Config()
    config.HistoryManager.enabled = False
    shell = InteractiveShell.instance(config=config)
    node = CorvelComponentGraphNode("slow", "slow", CELL, ipython_shell=shell,
                                    metadata=CorvelComponentMetadataModel(diskcache=True))
    node.execute(send_to_front=False)
    writer = node.write_diskcache(directory, True)
    # The writer has made its sub-store: it is pickling the value now.
    deadline = time.monotonic() + 60
    while not os.path.exists(os.path.join(directory, "non_module_outputs", "cache.db")):
        assert time.monotonic() < deadline, "the writer never began"
        time.sleep(0.01)
    sys.stdout.write(f"{writer.pid}\n")
    sys.stdout.flush()
    if alive:
        KEPT.append(node)


if __name__ == "__main__":
    main()

"""Run in a mount namespace of its own (unshare --mount): a component's stores on a disk that
fills up or turns read-only. argv[1] is "full" or "read-only", argv[2] an empty directory to
mount on, argv[3] (read-only only) the directory bound there.

On it, two components write a store each ("kept" and "shared"), and a third one is re-created
from the stored form of "shared" (the two share that store). Then the disk is filled to its
last byte (a tmpfs of 1 MiB), or the bind is made read-only, and the child reads the results,
drops a component and removes a store. Prints what it saw as one JSON line."""

import gc
import json
import os
import subprocess
import sys


def fill(directory):
    """Writes into a file of `directory` until not one more byte fits."""
    fd = os.open(os.path.join(directory, "filler"), os.O_WRONLY | os.O_CREAT)
    for size in (1 << 16, 1 << 12, 1):
        try:
            while True:
                os.write(fd, bytes(size))
        except OSError:
            pass
    os.close(fd)


def attempt(read):
    """What `read` gives, or the OSError it raises as [errno, strerror, filename]."""
    try:
        return ["value", read()]
    except OSError as error:
        return ["OSError", error.errno, error.strerror, error.filename]


def main():
    case, mount = sys.argv[1:3]
    if case == "full":
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", mount], check=True)
    else:
        subprocess.run(["mount", "--bind", sys.argv[3], mount], check=True)
    from IPython.core.interactiveshell import InteractiveShell
    from traitlets.config import Config

    from corvel_core.components import CorvelComponentGraphNode
    from corvel_core.misc.models import CorvelComponentMetadataModel

    config = Config()
    config.HistoryManager.enabled = False
    shell = InteractiveShell.instance(config=config)

    def written(name):
        node = CorvelComponentGraphNode(name, name, "x = 41\nx + 1", ipython_shell=shell,
                                        metadata=CorvelComponentMetadataModel(diskcache=True))
        node.execute(send_to_front=False)
        node.write_diskcache(os.path.join(mount, name))
        return node

    kept, shared = written("kept"), written("shared")
    reader = CorvelComponentGraphNode.from_model(shared.to_model())
    seen = {"before": [reader.status.value, reader.spill_phase.value]}
    if case == "full":
        fill(mount)
    else:
        subprocess.run(["mount", "-o", "remount,bind,ro", mount], check=True)
    seen["reader"] = attempt(lambda: reader.last_output)
    seen["reader_after"] = [reader.status.value, reader.spill_phase.value, reader.outputs]
    seen["writer"] = [shared.status.value, shared.spill_phase.value]
    seen["writer_outputs"] = attempt(lambda: shared.outputs)
    seen["writer_again"] = attempt(lambda: shared.outputs)
    seen["writer_after"] = [shared.status.value, shared.spill_phase.value]
    del kept
    gc.collect()
    seen["dropped"] = sorted(os.listdir(mount))
    shared.clear_diskcache(rmtree=True)
    seen["cleared"] = sorted(os.listdir(mount))
    del shared, reader
    gc.collect()
    seen["left"] = sorted(os.listdir(mount))
    sys.stdout.write(json.dumps(seen) + "\n")
    sys.stdout.flush()


if __name__ == "__main__":
    main()

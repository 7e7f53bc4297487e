"""Removing components' disk stores against deleting the same files plainly, measured in this run:

- diskcache.drop: dropping one component whose store is complete (its finaliser removes the
  store), beside shutil.rmtree of a copy of the same directory;
- diskcache.exit_500: the exit of a process that holds 500 components with complete stores
  (from the moment it is told to exit until it has ended), beside a process that holds the
  same 500 directories and removes them with shutil.rmtree in its exit handler.

Both processes import the same packages and are told to exit the same way (their standard
input closes); the time counts everything up to the end of the process. The floor's copies are
flushed to the disk first, as the store's files are once its write has ended."""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

from common import interactive_shell, report_time

CELL = "x = 41\ny = list(range(100))\nx + 1"
EXIT_STORES = 500

CHILD = textwrap.dedent("""
    import atexit, os, shutil, sys
    from IPython.core.interactiveshell import InteractiveShell
    from corvel_core.components import CorvelComponentGraphNode
    from corvel_core.misc.models import CorvelComponentMetadataModel

    root, count, plain = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "plain"
    shell = InteractiveShell.instance()
    nodes, dirs = [], []
    for i in range(count):
        node = CorvelComponentGraphNode(f"c{i}", f"c{i}", CELL, ipython_shell=shell,
                                        metadata=CorvelComponentMetadataModel(diskcache=True))
        node.execute(send_to_front=False)
        directory = os.path.join(root, f"s{i}")
        node.write_diskcache(directory)
        if plain:
            # The same files, held by no component: the exit handler deletes them.
            shutil.copytree(directory, directory + "-plain")
            for name in ("cache.db", os.path.join("non_module_outputs", "cache.db")):
                fd = os.open(os.path.join(directory + "-plain", name), os.O_RDONLY)
                os.fsync(fd)
                os.close(fd)
            dirs.append(directory + "-plain")
            node.clear_diskcache(rmtree=True)
        else:
            nodes.append(node)
    atexit.register(lambda: [shutil.rmtree(d) for d in dirs])
    sys.stdout.write("ready\\n")
    sys.stdout.flush()
    sys.stdin.read()
""").replace("CELL", repr(CELL))


def synced(directory):
    """Flushes the files of `directory` to the disk, as the store's own were when it wrote
    them: a file still only in the page cache is cheaper to delete."""
    for folder, _, names in os.walk(directory):
        for name in names:
            fd = os.open(os.path.join(folder, name), os.O_RDONLY)
            try:
                os.fsync(fd)
            finally:
                os.close(fd)


def exit_seconds(root, plain):
    """Seconds from closing the child's standard input until it has ended."""
    proc = subprocess.Popen([sys.executable, "-c", CHILD, root, str(EXIT_STORES),
                             "plain" if plain else "ours"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert proc.stdout.readline().strip() == "ready"
    start = time.perf_counter()
    proc.stdin.close()
    proc.wait()
    seconds = time.perf_counter() - start
    assert proc.returncode == 0 and not os.listdir(root), os.listdir(root)
    return seconds


def main():
    from corvel_core.components import CorvelComponentGraphNode
    from corvel_core.misc.models import CorvelComponentMetadataModel

    shell = interactive_shell()
    root = tempfile.mkdtemp(prefix="corvel-bench-drop-")
    try:
        ours, floor = [], []
        for i in range(60):
            node = CorvelComponentGraphNode(f"drop{i}", "drop", CELL, ipython_shell=shell,
                                            metadata=CorvelComponentMetadataModel(diskcache=True))
            node.execute(send_to_front=False)
            directory = os.path.join(root, f"s{i}")
            node.write_diskcache(directory)
            copy = directory + "-plain"
            shutil.copytree(directory, copy)
            synced(copy)
            start = time.perf_counter()
            del node
            ours.append(time.perf_counter() - start)
            start = time.perf_counter()
            shutil.rmtree(copy)
            floor.append(time.perf_counter() - start)
            assert not os.path.exists(directory)
        report_time("diskcache.drop", statistics.median(ours), statistics.median(floor), "ms")
        rounds = [(exit_seconds(root, False), exit_seconds(root, True)) for _ in range(3)]
        report_time(f"diskcache.exit_{EXIT_STORES}",
                    statistics.median(r[0] for r in rounds),
                    statistics.median(r[1] for r in rounds), "s")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()

"""A pool initializer that makes a fresh worker's start-up gap as long as a test needs: the
worker's first import of the package's executors (which unpickling its first component job
does) waits until the file `release` exists, after writing the worker's process id to the file
`started`. Stands for the slow package import of a fresh spawn worker."""

import os
import sys
import time

PACKAGE = "corvel_core.executors"


class HeldImport:
    """A finder that finds nothing: it only holds the first import of PACKAGE."""

    def __init__(self, started, release):
        self.started = started
        self.release = release

    def find_spec(self, name, path=None, target=None):
        if name == PACKAGE:
            sys.meta_path.remove(self)
            with open(self.started, "w") as marker:
                marker.write(str(os.getpid()))
            deadline = time.monotonic() + 60
            while not os.path.exists(self.release) and time.monotonic() < deadline:
                time.sleep(0.02)
        return None


def hold_first_import(started, release):
    sys.meta_path.insert(0, HeldImport(started, release))

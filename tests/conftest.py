"""Shared fixtures."""

import atexit
import os
import sys

import pytest


@pytest.fixture(scope="module")
def shell(tmp_path_factory):
    """A real IPython InteractiveShell for the tests of one module, with a private IPython
    directory and no history file. What it changes process-wide (the singleton, __main__,
    the standard streams, the display and exception hooks, its exit handler) is put back
    afterwards."""
    from IPython.core.interactiveshell import InteractiveShell
    from traitlets.config import Config

    assert not InteractiveShell.initialized()
    saved_dir = os.environ.get("IPYTHONDIR")
    os.environ["IPYTHONDIR"] = str(tmp_path_factory.mktemp("ipython"))
    saved = (sys.modules["__main__"], sys.stdout, sys.stderr, sys.displayhook, sys.excepthook)
    config = Config()
    config.HistoryManager.enabled = False
    ipython_shell = InteractiveShell.instance(config=config)
    try:
        yield ipython_shell
    finally:
        atexit.unregister(ipython_shell.atexit_operations)
        InteractiveShell.clear_instance()
        (sys.modules["__main__"], sys.stdout, sys.stderr, sys.displayhook, sys.excepthook) = saved
        if saved_dir is None:
            os.environ.pop("IPYTHONDIR", None)
        else:
            os.environ["IPYTHONDIR"] = saved_dir

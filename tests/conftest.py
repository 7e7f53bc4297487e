"""Shared fixtures."""

import atexit
import contextlib
import os
import sys

import pytest

# Variables the test runner sets for itself. A child that sees them behaves differently
# from a user's (ipykernel, for one, then leaves the process's descriptors alone).
_RUNNER_PREFIXES = ("PYTEST_", "_PYTEST")


@contextlib.contextmanager
def child_environment(**extra):
    """Start children as users start them: without the test runner's variables.

    Yields the environment for a child that takes one (subprocess.Popen(env=...)) and, until
    the block ends, also hides the runner's variables from os.environ, which children that
    take none (spawned pool workers) inherit. Variables the runner sets again meanwhile keep
    their newer value.
    """
    hidden = {k: os.environ.pop(k) for k in list(os.environ) if k.startswith(_RUNNER_PREFIXES)}
    try:
        yield dict(os.environ, **extra)
    finally:
        for key, value in hidden.items():
            os.environ.setdefault(key, value)


@pytest.fixture(scope="session")
def child_env():
    """The child_environment helper, for fixtures and tests of every scope."""
    return child_environment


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

"""Shared fixtures."""

import atexit
import contextlib
import os
import sys

import pytest

from helpers import RedisServer, Worker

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


@pytest.fixture(scope="session")
def kernel_env(tmp_path_factory):
    """Private IPython and Jupyter directories for every shell and kernel the tests start."""
    root = tmp_path_factory.mktemp("kernel_env")
    env = {"IPYTHONDIR": str(root / "ipython"), "JUPYTER_RUNTIME_DIR": str(root / "runtime"),
           "PYDEVD_DISABLE_FILE_VALIDATION": "1"}
    saved = {k: os.environ.get(k) for k in env}
    os.environ.update(env)
    yield env
    for key, value in saved.items():
        if value is None:
            os.environ.pop(key, None)
        else:
            os.environ[key] = value


@pytest.fixture(scope="module")
def shell(tmp_path_factory, kernel_env):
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


@pytest.fixture(scope="session")
def redis_url(tmp_path_factory, child_env):
    """A redis-server on a free loopback port; yields its base URL (no database number)."""
    with child_env() as env:
        server = RedisServer(tmp_path_factory.mktemp("redis"), env)
    try:
        server.wait_ready()
        yield server.url
    finally:
        server.stop()


@pytest.fixture
def start_redis(tmp_path, child_env):
    """Starts redis-servers of a test's own (for tests that kill theirs); every one is stopped
    after the test."""
    servers = []

    def start(persist=False):
        directory = tmp_path / f"redis-{len(servers)}"
        directory.mkdir()
        with child_env() as env:
            server = RedisServer(directory, env, persist)
        servers.append(server)
        server.wait_ready()
        return server

    yield start
    for server in servers:
        server.stop()


@pytest.fixture(scope="module")
def worker_db():
    """The Redis database of the module-wide celery worker (a folder's conftest may pick
    another, so that its tests never meet another folder's leftovers)."""
    return 0


@pytest.fixture(scope="module")
def worker(redis_url, worker_db, kernel_env, tmp_path_factory, child_env):
    """One celery worker for a whole test module, started as a user starts one."""
    with child_env(**kernel_env) as env:
        w = Worker(f"{redis_url}/{worker_db}", env, tmp_path_factory.mktemp("worker"))
    try:
        w.wait_ready()
        yield w
    finally:
        w.stop()

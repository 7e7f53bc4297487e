"""Shared fixtures."""

import atexit
import contextlib
import os
import subprocess
import sys

import pytest

from helpers import Worker, free_port, stop_process_group, wait_for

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
    import redis

    directory = tmp_path_factory.mktemp("redis")
    port = free_port()
    with child_env() as env:
        proc = subprocess.Popen(
            ["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "",
             "--appendonly", "no", "--dir", str(directory)],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
    client = redis.Redis(host="127.0.0.1", port=port)

    def ready():
        try:
            return client.ping()
        except redis.ConnectionError:
            return False

    try:
        wait_for(ready, 20, interval=0.05, message="redis-server did not start")
        yield f"redis://127.0.0.1:{port}"
    finally:
        client.close()
        stop_process_group(proc)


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

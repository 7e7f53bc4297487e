"""Fixtures of the component tests: a real interactive shell, components on it, a Redis
server and a celery worker started as users start them."""

import os
import subprocess
import sys
import uuid
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

from node_helpers import Worker, free_port, poll, stop_process_group  # noqa: E402


@pytest.fixture(scope="session")
def kernel_env(tmp_path_factory):
    """Private IPython and Jupyter directories for every shell and kernel the tests start."""
    root = tmp_path_factory.mktemp("component_kernel_env")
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


@pytest.fixture
def user_env(child_env, kernel_env):
    """The environment of a child started as a user starts it: no test runner variables."""
    with child_env(**kernel_env) as env:
        yield env


@pytest.fixture(scope="module")
def shell(kernel_env):
    """A real InteractiveShell; what it changes process-wide is put back afterwards."""
    from IPython.core.interactiveshell import InteractiveShell
    from traitlets.config import Config

    saved = (sys.modules["__main__"], sys.stdout, sys.stderr, sys.displayhook, sys.excepthook)
    config = Config()
    config.HistoryManager.hist_file = ":memory:"
    ipython_shell = InteractiveShell.instance(config=config)
    yield ipython_shell
    InteractiveShell.clear_instance()
    (sys.modules["__main__"], sys.stdout, sys.stderr, sys.displayhook, sys.excepthook) = saved


@pytest.fixture
def make_node(shell):
    """Builds components on the test shell; each one's user names are dropped afterwards."""
    from corvel_core.components import CorvelComponentGraphNode

    before = set(shell.user_ns)

    def make(code="x = 1", name="cell", identifier=None, cls=CorvelComponentGraphNode, **kw):
        kw.setdefault("ipython_shell", shell)
        return cls(identifier or str(uuid.uuid4()), name, code, **kw)

    yield make
    for key in set(shell.user_ns) - before:
        shell.user_ns.pop(key, None)


@pytest.fixture(scope="session")
def redis_url(tmp_path_factory):
    """A redis-server on a free loopback port; yields its base URL (no database number)."""
    import redis

    directory = tmp_path_factory.mktemp("component_redis")
    port = free_port()
    proc = subprocess.Popen(
        ["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "",
         "--appendonly", "no", "--dir", str(directory)],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    client = redis.Redis(host="127.0.0.1", port=port)

    def ready():
        try:
            return client.ping()
        except redis.ConnectionError:
            return False

    try:
        assert poll(ready, 20), "redis-server did not start"
        yield f"redis://127.0.0.1:{port}"
    finally:
        client.close()
        stop_process_group(proc)


@pytest.fixture(scope="module")
def worker(redis_url, kernel_env, child_env, tmp_path_factory):
    """One celery worker for a whole test module, on database 3."""
    with child_env(**kernel_env) as env:
        w = Worker(f"{redis_url}/3", env, str(tmp_path_factory.mktemp("component_worker")))
    try:
        assert w.wait_ready(), "celery worker did not answer"
        yield w
    finally:
        w.stop()

"""Fixtures of the execution tests: an interactive shell, a Redis server and a celery worker."""

import os
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

WORKER_APP = "corvel_core.executors.remote_executor.queue_app"


def poll(check, timeout, interval=0.05):
    """Call check() until it returns a true value or the deadline passes."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(interval)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="session")
def kernel_env(tmp_path_factory):
    """Private IPython and Jupyter directories for every shell and kernel the tests start."""
    root = tmp_path_factory.mktemp("kernel_env")
    env = {"IPYTHONDIR": str(root / "ipython"), "JUPYTER_RUNTIME_DIR": str(root / "runtime")}
    saved = {k: os.environ.get(k) for k in env}
    os.environ.update(env)
    yield env
    for key, value in saved.items():
        if value is None:
            os.environ.pop(key, None)
        else:
            os.environ[key] = value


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


def stop_process_group(proc, timeout=15):
    """Stop a subprocess started in its own session: TERM first, KILL if it lingers."""
    if proc.poll() is None:
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            pass
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait(timeout)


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
        assert poll(ready, 20), "redis-server did not start"
        yield f"redis://127.0.0.1:{port}"
    finally:
        client.close()
        stop_process_group(proc)


# An application module that turns celery's stream redirection off, as a user configures it.
OWN_STREAMS_APP = """from corvel_core.executors.remote_executor.queue_app import app

app.conf.worker_redirect_stdouts = False
"""
# A celery application of someone else's, without the Corvel tasks.
FOREIGN_APP = """from celery import Celery

app = Celery("foreign")
"""


class Worker:
    """A celery worker serving one Redis database, started with celery's own command line."""

    def __init__(self, url, env, cwd, setup="redirected"):
        self.url = url
        cwd = Path(cwd)
        cwd.mkdir(parents=True, exist_ok=True)
        app = WORKER_APP
        extra = []
        prefix = []
        if setup == "logfile":
            extra = ["--logfile", str(cwd / "worker.log")]
        elif setup in ("own-streams", "foreign-app"):
            app = setup.replace("-", "_")
            (cwd / f"{app}.py").write_text(OWN_STREAMS_APP if setup == "own-streams"
                                           else FOREIGN_APP)
            env = dict(env, PYTHONPATH=os.pathsep.join(
                filter(None, [str(cwd), env.get("PYTHONPATH")])))
        elif setup == "no-descriptors":
            # celery needs somewhere to log once both descriptors are gone.
            prefix = ["sh", "-c", 'exec "$@" 1>&- 2>&-', "sh"]
            extra = ["--logfile", str(cwd / "worker.log")]
        elif setup != "redirected":
            raise ValueError(setup)
        celery = str(Path(sys.executable).with_name("celery"))
        self.proc = subprocess.Popen(
            [*prefix, celery, "-A", app, "--broker", url, "--result-backend", url, "worker",
             "--pool=prefork", "--concurrency=1", "--loglevel=INFO",
             "-n", f"corvel-test-{os.getpid()}-{free_port()}@%h", *extra],
            env=env, cwd=str(cwd), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, start_new_session=True)

    def runner(self, **kwargs):
        from corvel_core.executors import CorvelRemoteNodeRunner

        return CorvelRemoteNodeRunner(identifier="c1", name="train", backend=self.url,
                                      broker=self.url, **kwargs)

    def wait_ready(self, timeout=60):
        runner = self.runner(ping_timeout=2.0)
        return poll(lambda: self.proc.poll() is None and runner.ping()[0], timeout)

    def stop(self):
        stop_process_group(self.proc)


@pytest.fixture
def start_worker(redis_url, kernel_env, tmp_path, child_env):
    """Starts workers on a given Redis database; every one is stopped after the test."""
    workers = []

    def start(db, setup="redirected", wait=True):
        with child_env(**kernel_env) as env:
            worker = Worker(f"{redis_url}/{db}", env, tmp_path / f"worker-{len(workers)}", setup)
        workers.append(worker)
        if wait:
            assert worker.wait_ready(), "celery worker did not answer"
        return worker

    yield start
    for worker in workers:
        worker.stop()


@pytest.fixture(scope="module")
def worker(redis_url, kernel_env, tmp_path_factory, child_env):
    """One celery worker for a whole test module, on database 0."""
    with child_env(**kernel_env) as env:
        w = Worker(f"{redis_url}/0", env, tmp_path_factory.mktemp("worker"))
    try:
        assert w.wait_ready(), "celery worker did not answer"
        yield w
    finally:
        w.stop()

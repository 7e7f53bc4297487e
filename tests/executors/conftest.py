"""Fixtures of the execution tests: an interactive shell, a Redis server and a celery worker."""

import os
import signal
import socket
import subprocess
import sys
import time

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
def redis_url(tmp_path_factory):
    """A redis-server on a free loopback port; yields its base URL (no database number)."""
    import redis

    directory = tmp_path_factory.mktemp("redis")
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


class Worker:
    """A celery worker subprocess serving one Redis database."""

    def __init__(self, url, env, cwd):
        self.url = url
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "celery", "-A", WORKER_APP, "--broker", url,
             "--result-backend", url, "worker", "--pool=prefork", "--concurrency=1",
             "--loglevel=WARNING", "--without-gossip", "--without-mingle",
             "--without-heartbeat", "-n", f"corvel-test-{os.getpid()}-{free_port()}@%h"],
            env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)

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
def start_worker(redis_url, kernel_env, tmp_path):
    """Starts workers on a given Redis database; every one is stopped after the test."""
    workers = []

    def start(db):
        env = dict(os.environ, **kernel_env)
        worker = Worker(f"{redis_url}/{db}", env, str(tmp_path))
        workers.append(worker)
        assert worker.wait_ready(), "celery worker did not answer"
        return worker

    yield start
    for worker in workers:
        worker.stop()


@pytest.fixture(scope="module")
def worker(redis_url, kernel_env, tmp_path_factory):
    """One celery worker for a whole test module, on database 0."""
    env = dict(os.environ, **kernel_env)
    w = Worker(f"{redis_url}/0", env, str(tmp_path_factory.mktemp("worker")))
    try:
        assert w.wait_ready(), "celery worker did not answer"
        yield w
    finally:
        w.stop()

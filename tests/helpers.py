"""Helpers shared by the tests of every subsystem: waiting with a deadline, a free loopback
port, stopping a child's process group, a redis-server and a celery worker started as users
start them, and a stock IPython kernel driven through jupyter_client."""

import ast
import contextlib
import os
import queue
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

DEADLINE = 30.0
WORKER_APP = "corvel_core.executors.remote_executor.queue_app"


def poll(predicate, timeout=DEADLINE, interval=0.02):
    """Call predicate() until it returns a true value or the deadline passes; return its last
    value (false once the deadline has passed)."""
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > end:
            return value
        time.sleep(interval)


def wait_for(predicate, timeout=DEADLINE, interval=0.02,
             message="condition not met before the deadline"):
    """Call predicate() until it returns a true value, and return that value; fail with
    `message` once the deadline has passed."""
    value = poll(predicate, timeout, interval)
    if not value:
        raise AssertionError(message)
    return value


class InThread(threading.Thread):
    """Runs call() on a thread of its own, started at once; outcome() waits for it, with a
    deadline, and gives (its value, None) or (None, the exception it raised)."""

    def __init__(self, call):
        super().__init__(daemon=True)
        self.call = call
        self.value = self.error = None
        self.start()

    def run(self):
        try:
            self.value = self.call()
        except BaseException as error:
            self.error = error

    def outcome(self, timeout=DEADLINE):
        self.join(timeout)
        if self.is_alive():
            raise AssertionError("the call did not end before the deadline")
        return self.value, self.error


def gated_cell(started, release, done="long cell done"):
    """The code of a cell that writes its worker's process id (its process's parent: a celery
    worker's pool process runs it) to the file `started`, then runs until the file `release`
    exists, at most a minute, and ends with the text `done`."""
    return "\n".join([
        "import os, time",
        f"with open({str(started)!r}, 'w') as marker:",
        "    marker.write(str(os.getppid()))",
        "deadline = time.monotonic() + 60",
        f"while not os.path.exists({str(release)!r}) and time.monotonic() < deadline:",
        "    time.sleep(0.05)",
        repr(done),
    ])


def started_on(marker):
    """The process id that a gated cell wrote to `marker`, once it has started."""
    return int(wait_for(lambda: marker.exists() and marker.read_text(), 60,
                        message="the long cell did not start"))


def run_rounds(command, env, rounds, cwd=None, at_once=8, timeout=300):
    """Runs `command` `rounds` times, `at_once` at a time, each in a session of its own with the
    environment `env` (a user's: see the child_env fixture); gives their results
    (subprocess.CompletedProcess with text output)."""

    def one(_):
        return subprocess.run(command, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=timeout,
                              start_new_session=True)

    with ThreadPoolExecutor(at_once) as runner:
        return list(runner.map(one, range(rounds)))


def worker_kernel_shell():
    """The shell of a pool worker's kernel application started in this process (its IOPub
    socket bound, the kernel's streams left in place), for a child script."""
    from corvel_core.ipython import CorvelIPShellLauncher

    app = CorvelIPShellLauncher.instance()
    app.initialize(argv=["--shell=0", "--iopub=0", "--control=0", "--stdin=0"],
                   iopub_mode="bind")
    app.cleanup_connection_file()
    return app.shell


def free_port():
    """A TCP port of 127.0.0.1 that nothing was bound to a moment ago."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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


def kill_process_group(proc):
    """Kill a subprocess started in its own session outright: SIGKILL to its whole group."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait(15)


class RedisServer:
    """A redis-server on a free port of 127.0.0.1, started in its own session with the
    environment `env` (a user's: see the child_env fixture), keeping its files in
    `directory`."""

    def __init__(self, directory, env, persist=False):
        import redis

        self.port = free_port()
        self.url = f"redis://127.0.0.1:{self.port}"
        # With persistence, every write is in the append-only file before it is answered.
        self.command = ["redis-server", "--port", str(self.port), "--bind", "127.0.0.1",
                        "--save", "", "--appendonly", "yes" if persist else "no",
                        "--appendfsync", "always", "--dir", str(directory)]
        self.env = env
        self.start()
        self.client = redis.Redis(host="127.0.0.1", port=self.port)

    def start(self):
        self.proc = subprocess.Popen(self.command, env=self.env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)

    def wait_ready(self):
        import redis

        def ready():
            try:
                return self.client.ping()
            except redis.ConnectionError:
                return False

        wait_for(ready, 20, interval=0.05, message="redis-server did not start")

    def kill(self):
        kill_process_group(self.proc)

    def stop(self):
        self.client.close()
        stop_process_group(self.proc)


# An application module that turns celery's stream redirection off, as a user configures it.
OWN_STREAMS_APP = """from corvel_core.executors.remote_executor.queue_app import app

app.conf.worker_redirect_stdouts = False
"""
# A celery application of someone else's, without the Corvel tasks.
FOREIGN_APP = """from celery import Celery

app = Celery("foreign")
"""


class Worker:
    """A celery worker serving one Redis database (broker and result backend, or the result
    backend at `backend`), started with celery's own command line and the environment `env`
    (a user's: see the child_env fixture)."""

    def __init__(self, url, env, cwd, setup="redirected", backend=None, concurrency=1,
                 pool="prefork", options=()):
        self.url = url
        self.backend = backend or url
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
        # A temporary directory of the worker's own: a worker killed outright leaves its
        # processes' "pymp-*" directories there, and the helper removes it when it ends.
        self.tmpdir = tempfile.mkdtemp(prefix="corvel-worker-")
        env = dict(env, TMPDIR=self.tmpdir)
        # celery's command line run by this interpreter: the `celery` script beside it may
        # name another interpreter (a virtual environment copied from elsewhere), whose
        # installed package would then be the one under test.
        self.proc = subprocess.Popen(
            [*prefix, sys.executable, "-m", "celery", "-A", app, "--broker", url,
             "--result-backend", self.backend, "worker", f"--pool={pool}",
             f"--concurrency={concurrency}", "--loglevel=INFO",
             "-n", f"corvel-test-{os.getpid()}-{free_port()}@%h", *extra, *options],
            env=env, cwd=str(cwd), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, start_new_session=True)

    def runner(self, **kwargs):
        from corvel_core.executors import CorvelRemoteNodeRunner

        return CorvelRemoteNodeRunner(identifier="c1", name="train", backend=self.backend,
                                      broker=self.url, **kwargs)

    def remote_config(self):
        from corvel_core.misc.models import CorvelComponentRemoteConfigModel

        return CorvelComponentRemoteConfigModel(backend=self.backend, broker=self.url)

    def wait_ready(self, timeout=60):
        runner = self.runner(ping_timeout=2.0)
        return wait_for(lambda: self.proc.poll() is None and runner.ping()[0], timeout,
                        interval=0.05, message="celery worker did not answer")

    def kill(self):
        """Killed outright, pool processes and all."""
        kill_process_group(self.proc)
        self._remove_tmpdir()

    def stop(self):
        stop_process_group(self.proc)
        self._remove_tmpdir()

    def _remove_tmpdir(self):
        # Once the whole process group is gone nothing writes there any more.
        shutil.rmtree(self.tmpdir, ignore_errors=True)


@contextlib.contextmanager
def stock_kernel(directory, env, cwd=None, graceful=False):
    """A started kernel's client, the kernel started with the environment `env` (a user's:
    see the child_env fixture); the kernel is shut down afterwards: killed, or asked to shut
    down as a front end asks (`graceful`), so that its interpreter ends normally."""
    from jupyter_client.manager import KernelManager

    # A temporary directory of the kernel's own, as for a celery worker: a kernel that is
    # killed leaves its processes' "pymp-*" directories (a forkserver's, say) there.
    tmpdir = tempfile.mkdtemp(prefix="corvel-kernel-")
    km = KernelManager(kernel_name="python3", connection_file=str(directory / "kernel.json"))
    try:
        km.start_kernel(env=dict(env, TMPDIR=tmpdir), cwd=str(cwd or directory),
                        extra_arguments=["--HistoryManager.enabled=False"])
        kc = km.client()
        kc.start_channels()
        try:
            kc.wait_for_ready(timeout=60)
            yield kc
        finally:
            kc.stop_channels()
            km.shutdown_kernel(now=not graceful)
            km.cleanup_resources()
    finally:
        shutil.rmtree(tmpdir, ignore_errors=True)


def run(kc, code, expressions=None, timeout=120):
    """Executes code; returns (the IOPub messages of this request, user expression values)."""
    msg_id = kc.execute(code, store_history=False, user_expressions=expressions or {})
    deadline = time.monotonic() + timeout
    messages = []
    while True:
        remaining = deadline - time.monotonic()
        assert remaining > 0, f"no idle status for {code!r}: {messages}"
        try:
            msg = kc.get_iopub_msg(timeout=remaining)
        except queue.Empty:
            continue
        if msg["parent_header"].get("msg_id") != msg_id:
            continue
        if msg["msg_type"] == "status" and msg["content"]["execution_state"] == "idle":
            break
        messages.append(msg)
    while True:
        reply = kc.get_shell_msg(timeout=max(deadline - time.monotonic(), 0.1))
        if reply["parent_header"].get("msg_id") == msg_id:
            break
    content = reply["content"]
    assert content["status"] == "ok", "\n".join(content.get("traceback", []))
    values = {}
    for name, value in content.get("user_expressions", {}).items():
        assert value["status"] == "ok", value
        values[name] = ast.literal_eval(value["data"]["text/plain"])
    return messages, values


def of_type(messages, kind):
    return [m["content"] for m in messages if m["msg_type"] == kind]

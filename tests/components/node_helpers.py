"""Helpers of the component tests (imported by the tests and their fixtures)."""

import os
import signal
import socket
import subprocess
import sys
import time

WORKER_APP = "corvel_core.executors.remote_executor.queue_app"


def poll(check, timeout=30.0, interval=0.02):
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


def write_store(directory, identifier, code, status="cached", module_statements=None,
                outputs=None, last_output=None, captured=None, summary=True):
    """A disk store in the writer's layout: the main store in `directory`, the outputs in its
    "non_module_outputs" sub-store."""
    from corvel_core.contrib import diskcache
    from corvel_core.misc import CorvelSpillPhase
    from corvel_core.misc.models import CorvelComponentOutputsSummaryModel

    with diskcache.Cache(directory=os.path.join(str(directory), "non_module_outputs")) as sub:
        for key, value in (outputs or {}).items():
            sub.set(key=key, value=value)
    with diskcache.Cache(directory=str(directory)) as main:
        main.set(key="identifier", value=identifier)
        main.set(key="code", value=code)
        main.set(key="module_statements", value=module_statements)
        main.set(key="last_output", value=last_output)
        main.set(key="captured", value=captured)
        if summary:
            main.set(key="outputs_summary",
                     value=CorvelComponentOutputsSummaryModel(objects=sorted(outputs or {})))
        if status is not None:
            main.set(key="status", value=CorvelSpillPhase[status.upper()])


def store_keys(directory):
    from corvel_core.contrib import diskcache

    with diskcache.Cache(directory=str(directory)) as main:
        return sorted(main.iterkeys())


class Worker:
    """A celery worker started with celery's standard command line and a clean environment."""

    def __init__(self, url, env, cwd):
        self.url = url
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "celery", "-A", WORKER_APP, "--broker", url,
             "--result-backend", url, "worker", "--pool=prefork", "--concurrency=1",
             "--loglevel=WARNING", "-n", f"corvel-component-{os.getpid()}-{free_port()}@%h"],
            env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            stdin=subprocess.DEVNULL, start_new_session=True)

    def remote_config(self):
        from corvel_core.misc.models import CorvelComponentRemoteConfigModel

        return CorvelComponentRemoteConfigModel(backend=self.url, broker=self.url)

    def wait_ready(self, timeout=60):
        from corvel_core.executors import CorvelRemoteNodeRunner

        runner = CorvelRemoteNodeRunner(identifier="probe", name="probe", backend=self.url,
                                        broker=self.url, ping_timeout=2.0)
        return poll(lambda: self.proc.poll() is None and runner.ping()[0], timeout)

    def stop(self):
        stop_process_group(self.proc)


def parse_wire(frames):
    """(msg_type, parent msg_id, content, metadata) of a kernel message in the wire format."""
    import json

    i = frames.index(b"<IDS|MSG>")
    header, parent, metadata, content = (json.loads(f) for f in frames[i + 2:i + 6])
    return header["msg_type"], parent.get("msg_id"), content, metadata

"""One cell on a remote worker: the road that lets a pipeline grow past one machine.

The demo starts a redis-server on a free loopback port and a celery worker with the
standard command line, runs one cell there through CorvelRemoteNodeRunner, prints the
output that comes back, and stops both again (also when something fails).
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from http import HTTPStatus
from pathlib import Path

import cloudpickle
import redis

from corvel_core.executors import CorvelRemoteNodeRunner
from corvel_core.misc.models import CorvelExecutionRequestModel

WORKER_APP = "corvel_core.executors.remote_executor.queue_app"
START_TIMEOUT = 60.0
CELL = ("import platform\n"
        "scaled = [v * scale for v in values]\n"
        "total = sum(scaled)\n"
        "print(f'worker process {platform.node()}: total of {len(scaled)} values is {total}')\n"
        "total")
INPUTS = {"values": [3, 1, 4, 1, 5, 9, 2, 6]}
PARAMETERS = {"scale": 10}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(check, timeout, what):
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            raise SystemExit(f"{what} did not come up within {timeout:.0f} seconds")
        time.sleep(0.1)


def stop(proc):
    """TERM the child's process group, KILL it if it lingers."""
    if proc.poll() is None:
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(20)
        except subprocess.TimeoutExpired:
            pass
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait(20)


def start_redis(port, directory):
    proc = subprocess.Popen(
        ["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "",
         "--appendonly", "no", "--dir", str(directory)],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    client = redis.Redis(host="127.0.0.1", port=port)

    def ready():
        if proc.poll() is not None:
            raise SystemExit("redis-server exited at start")
        try:
            return client.ping()
        except redis.ConnectionError:
            return False

    try:
        wait_until(ready, START_TIMEOUT, "redis-server")
    except BaseException:
        stop(proc)
        raise
    finally:
        client.close()
    return proc


def start_worker(url, directory):
    # The celery command of this interpreter's environment, as a user would type it.
    script = Path(sys.executable).with_name("celery")
    celery = [str(script)] if script.exists() else [sys.executable, "-m", "celery"]
    env = dict(os.environ, IPYTHONDIR=str(directory / "ipython"),
               JUPYTER_RUNTIME_DIR=str(directory / "runtime"))
    return subprocess.Popen(
        [*celery, "-A", WORKER_APP, "--broker", f"{url}/0", "--result-backend", f"{url}/1",
         "worker", "--pool=prefork", "--concurrency=1", "--loglevel=WARNING"],
        env=env, cwd=str(directory), stdin=subprocess.DEVNULL, start_new_session=True)


def main():
    directory = Path(tempfile.mkdtemp(prefix="corvel-remote-demo-"))
    started = []
    try:
        port = free_port()
        started.append(start_redis(port, directory))
        url = f"redis://127.0.0.1:{port}"
        print(f"[remote] redis-server on 127.0.0.1:{port}")
        worker = start_worker(url, directory)
        started.append(worker)
        runner = CorvelRemoteNodeRunner(identifier="remote-1", name="remote", backend=f"{url}/1",
                                        broker=f"{url}/0", ping_timeout=2.0)

        def answered():
            if worker.poll() is not None:
                raise SystemExit("the celery worker exited at start")
            return runner.ping()[0]

        wait_until(answered, START_TIMEOUT, "the celery worker")
        print(f"[remote] celery worker answers: {runner.ping()}")
        request = CorvelExecutionRequestModel(cell_code=CELL, non_module_inputs=INPUTS,
                                              parameters=PARAMETERS)
        raw = runner.execute(request=cloudpickle.dumps(request), send_to_front=False,
                             verbose=False,
                             metadata={"component_id": "remote-1", "component_name": "remote"})
        response = cloudpickle.loads(raw)
        print(f"[remote] status {int(response.status)}")
        if response.status == HTTPStatus.INTERNAL_SERVER_ERROR:
            print(response.message)
            raise SystemExit(1)
        for record in response.result.captured or []:
            text = record.text if record.type == "stream" else record.data
            print(f"[remote]   captured {record.type}: {text!r}")
        print(f"[remote]   last output {response.result.last_output!r}, "
              f"outputs {sorted(response.result.non_module_outputs)}")
    finally:
        for proc in reversed(started):
            stop(proc)
        shutil.rmtree(directory, ignore_errors=True)
    print("[remote] worker and redis-server stopped")


if __name__ == "__main__":
    main()

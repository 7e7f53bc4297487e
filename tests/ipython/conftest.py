"""Fixtures of the kernel integration tests: temporary kernel directories, kernel
applications in subprocesses and loopback ZMQ sockets."""

import os
import subprocess
import sys
from pathlib import Path

import pytest
import zmq

HERE = Path(__file__).parent
sys.path.insert(0, str(HERE))

from kernel_helpers import DEADLINE  # noqa: E402


@pytest.fixture
def kernel_env(tmp_path, monkeypatch, child_env):
    """Fresh IPython and Jupyter runtime directories, also for child processes; the
    environment for a child, without the test runner's variables."""
    env = {
        "IPYTHONDIR": str(tmp_path / "ipython"),
        "JUPYTER_RUNTIME_DIR": str(tmp_path / "runtime"),
        "PYDEVD_DISABLE_FILE_VALIDATION": "1",
    }
    for key, value in env.items():
        monkeypatch.setenv(key, value)
    with child_env() as clean:
        return clean


@pytest.fixture
def kernel_child(kernel_env, tmp_path):
    """Starts kernel_child.py in a subprocess; stopped at teardown."""
    started = []

    def start(mode, *args):
        work = tmp_path / f"work-{len(started)}"
        work.mkdir()
        out = open(work / "stdout", "wb")
        err = open(work / "stderr", "wb")
        proc = subprocess.Popen(
            [sys.executable, str(HERE / "kernel_child.py"), mode, str(work), *map(str, args)],
            env=kernel_env, stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        started.append((proc, out))
        started.append((proc, err))
        return proc, work

    yield start
    for proc, out in started:
        if proc.poll() is None:
            proc.kill()
        proc.wait(timeout=DEADLINE)
        out.close()


@pytest.fixture
def zmq_context():
    ctx = zmq.Context()
    yield ctx
    ctx.destroy(linger=0)


@pytest.fixture
def sub_socket(zmq_context):
    """A SUB socket bound to a random loopback port: (socket, port)."""
    socket = zmq_context.socket(zmq.SUB)
    port = socket.bind_to_random_port("tcp://127.0.0.1")
    socket.setsockopt_string(zmq.SUBSCRIBE, "")
    return socket, port

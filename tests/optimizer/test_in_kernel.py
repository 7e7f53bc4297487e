"""The optimiser as a notebook meets it: imported in a real kernel, it prints nothing."""

import queue
import time

import pytest
from jupyter_client.manager import KernelManager

DEADLINE = 60


@pytest.fixture
def kernel(tmp_path, child_env):
    """A stock IPython kernel, started as a notebook server starts one."""
    manager = KernelManager(kernel_name="python3", connection_file=str(tmp_path / "k.json"))
    with child_env(IPYTHONDIR=str(tmp_path / "ipython"),
                   JUPYTER_RUNTIME_DIR=str(tmp_path / "rt")) as env:
        manager.start_kernel(env=env)
    client = manager.client()
    client.start_channels()
    try:
        client.wait_for_ready(timeout=DEADLINE)
        yield client
    finally:
        client.stop_channels()
        manager.shutdown_kernel(now=True)
        manager.cleanup_resources()


def run_collecting_streams(client, code):
    msg_id = client.execute(code)
    streams = {"stdout": "", "stderr": ""}
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        try:
            msg = client.get_iopub_msg(timeout=1)
        except queue.Empty:
            continue
        if msg["parent_header"].get("msg_id") != msg_id:
            continue
        if msg["msg_type"] == "stream":
            streams[msg["content"]["name"]] += msg["content"]["text"]
        elif msg["msg_type"] == "error":
            raise AssertionError("\n".join(msg["content"]["traceback"]))
        elif msg["msg_type"] == "status" and msg["content"]["execution_state"] == "idle":
            return streams
    raise AssertionError("the kernel did not finish before the deadline")


def test_importing_the_optimiser_in_a_kernel_warns_nothing(kernel):
    streams = run_collecting_streams(
        kernel,
        "import corvel_core.capture\n"
        "from corvel_core.parameters_optimizer.optimizers import CorvelHPOptimizer\n"
        "print('imported')",
    )
    assert streams == {"stdout": "imported\n", "stderr": ""}

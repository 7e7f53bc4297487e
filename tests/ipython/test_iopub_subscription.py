"""A connected output socket waits for its subscriber: what the kernel publishes first
reaches a relay that subscribes late, and nobody listening costs a bounded wait."""

import logging
import socket
import threading
import time

import pytest
import zmq
from zmq.utils.monitor import recv_monitor_message

from kernel_helpers import DEADLINE, stop_iopub_thread, wait_for
from corvel_core.ipython import CorvelIPShellLauncher

# Long enough for a kernel that does not wait to have sent and lost its first message.
HEAD_START = 0.5


@pytest.fixture
def app(zmq_context):
    app = CorvelIPShellLauncher()
    app.ip = "127.0.0.1"
    app.transport = "tcp"
    app.log = logging.getLogger("corvel.tests.subscription")
    app._iopub_mode = "connect"
    yield app
    thread = app.iopub_thread
    if thread is not None:
        stop_iopub_thread(thread)


def accepted(monitor):
    """Poll the SUB socket's monitor until it reports an accepted connection."""
    def check():
        while monitor.poll(20):
            event = recv_monitor_message(monitor)
            if event["event"] == zmq.EVENT_ACCEPTED:
                return True
        return False
    wait_for(check, interval=0)


def test_first_message_reaches_a_relay_that_subscribes_late(app, zmq_context):
    sub = zmq_context.socket(zmq.SUB)
    port = sub.bind_to_random_port("tcp://127.0.0.1")
    monitor = sub.get_monitor_socket(zmq.EVENT_ACCEPTED)
    app.iopub_port = port

    def start_and_publish():
        app.init_iopub(zmq_context)
        app.iopub_socket.send_multipart([b"display_data", b"first"])

    kernel = threading.Thread(target=start_and_publish, daemon=True)
    kernel.start()
    accepted(monitor)
    kernel.join(HEAD_START)
    assert kernel.is_alive(), "the kernel went on before its relay subscribed"
    sub.setsockopt(zmq.SUBSCRIBE, b"")
    assert sub.poll(DEADLINE * 1000)
    assert sub.recv_multipart() == [b"display_data", b"first"]
    kernel.join(DEADLINE)
    assert not kernel.is_alive()
    sub.disable_monitor()


def test_nobody_listening_costs_a_bounded_wait(app, zmq_context):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        app.iopub_port = s.getsockname()[1]
    started = time.monotonic()
    app.init_iopub(zmq_context)
    assert time.monotonic() - started < 15
    port = app.iopub_port
    assert app.iopub_thread.thread.is_alive()
    # A relay that comes up later still gets what is published from then on.
    sub = zmq_context.socket(zmq.SUB)
    sub.setsockopt(zmq.SUBSCRIBE, b"")
    sub.bind(f"tcp://127.0.0.1:{port}")

    def delivered():
        app.iopub_socket.send_multipart([b"display_data", b"later"])
        return sub.poll(50) and sub.recv_multipart() == [b"display_data", b"later"]

    wait_for(delivered, interval=0)

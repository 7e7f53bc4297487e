"""relay.frames: display messages per second from a spawned sender through the relay thread to a
kernel shell's display publisher, against a plain loop that receives the same frames on a SUB
socket, decodes the content as JSON and calls the same shell's display publisher. The sender
sends plain pyzmq frames in acknowledged batches (so no high-water mark drops anything), and
each rate comes from the median batch time, measured in this run."""

import json
import multiprocessing
import os
import statistics
import sys
import tempfile
import threading
import time
import types

import zmq

from common import report

BATCH = 200
BATCHES = 25
PROBE = {"text/plain": "probe"}
DATA = {"text/plain": "x" * 64}
META = {"component_id": "c-1", "component_name": "bench"}
DEADLINE = 60.0


def frames(data):
    from jupyter_client.session import Session

    session = Session(key=b"bench")
    msg = session.msg("display_data", {"data": data, "metadata": META, "transient": {}})
    return session.serialize(msg, ident=b"display_data")


def sender(port, conn):
    ctx = zmq.Context()
    pub = ctx.socket(zmq.PUB)
    pub.sndhwm = 0
    pub.connect(f"tcp://127.0.0.1:{port}")
    probe, message = frames(PROBE), frames(DATA)
    end = time.monotonic() + DEADLINE
    while not conn.poll(0.01):
        if time.monotonic() > end:
            raise SystemExit("no go from the benchmark")
        pub.send_multipart(probe)
    conn.recv()
    for _ in range(BATCHES):
        for _ in range(BATCH):
            pub.send_multipart(message)
        conn.recv()
    pub.close(linger=1000)
    ctx.term()


class Batches:
    """Counts delivered messages, acknowledges each batch, records batch times."""

    def __init__(self, conn):
        self.conn, self.count, self.times = conn, 0, []
        self.started = False
        self.last = None
        self.done = threading.Event()

    def deliver(self, data):
        if data == PROBE:
            if not self.started:
                self.started = True
                self.last = time.perf_counter()
                self.conn.send("go")
            return
        self.count += 1
        if self.count % BATCH == 0:
            now = time.perf_counter()
            self.times.append(now - self.last)
            self.last = now
            self.conn.send("ack")
            if len(self.times) == BATCHES:
                self.done.set()


def kernel_shell(ctx, batches):
    """A kernel shell whose display publisher sends on a PUB socket, counting deliveries."""
    from ipykernel.zmqshell import ZMQInteractiveShell
    from jupyter_client.session import Session
    from traitlets.config import Config

    # No history, and its own user module: IPython would otherwise take __main__, which the
    # spawned sender is pickled against.
    config = Config()
    config.HistoryManager.enabled = False
    ZMQInteractiveShell.clear_instance()
    shell = ZMQInteractiveShell(config=config, user_module=types.ModuleType("bench_user"))
    shell.display_pub.session = Session(key=b"kernel")
    shell.display_pub.pub_socket = ctx.socket(zmq.PUB)
    shell.display_pub.pub_socket.bind_to_random_port("tcp://127.0.0.1")
    publish = shell.display_pub.publish

    def counting_publish(data, metadata=None, transient=None, update=False):
        publish(data, metadata=metadata, transient=transient, update=update)
        batches.deliver(data)

    shell.display_pub.publish = counting_publish
    return shell


def start_sender(port, child):
    proc = multiprocessing.get_context("spawn").Process(target=sender, args=(port, child))
    proc.start()
    return proc


def finish(proc):
    proc.join(DEADLINE)
    if proc.is_alive():
        proc.kill()


def through_relay():
    from corvel_core.ipython.iosub_relay import CorvelIosubRelay

    ctx = zmq.Context()
    parent, child = multiprocessing.Pipe()
    batches = Batches(parent)
    relay = CorvelIosubRelay(ipython_shell=kernel_shell(ctx, batches))
    relay.start()
    proc = start_sender(relay.iosub_port, child)
    try:
        if not batches.done.wait(DEADLINE):
            raise SystemExit("relay run did not finish")
    finally:
        finish(proc)
        relay.close()
        ctx.destroy(linger=0)
    return batches.times


def plain_loop():
    """The floor: receive, keep display_data, decode the content as JSON, publish."""
    ctx = zmq.Context()
    parent, child = multiprocessing.Pipe()
    batches = Batches(parent)
    shell = kernel_shell(ctx, batches)
    sub = ctx.socket(zmq.SUB)
    sub.rcvhwm = 0
    port = sub.bind_to_random_port("tcp://127.0.0.1")
    sub.setsockopt_string(zmq.SUBSCRIBE, "")

    def loop():
        recv = sub.recv_multipart
        sub.rcvtimeo = 100  # a blocking receive that still sees the end
        while not batches.done.is_set():
            try:
                received = recv()
            except zmq.Again:
                continue
            if received[0] != b"display_data":
                continue
            shell.display_pub.publish(**json.loads(received[-1]))

    thread = threading.Thread(target=loop, daemon=True)
    thread.start()
    proc = start_sender(port, child)
    try:
        if not batches.done.wait(DEADLINE):
            raise SystemExit("plain run did not finish")
    finally:
        finish(proc)
        thread.join(DEADLINE)
        ctx.destroy(linger=0)
    return batches.times


def main():
    with tempfile.TemporaryDirectory() as tmp:
        os.environ["IPYTHONDIR"] = os.path.join(tmp, "ipython")
        os.environ["JUPYTER_RUNTIME_DIR"] = os.path.join(tmp, "runtime")
        os.environ["PYDEVD_DISABLE_FILE_VALIDATION"] = "1"
        ours, floor = [], []
        # Alternate the two, so a change of load on the machine hits both.
        for _ in range(2):
            floor += plain_loop()
            ours += through_relay()
    report("relay.frames", BATCH / statistics.median(ours), BATCH / statistics.median(floor),
           "msg/s", rate=True)


if __name__ == "__main__":
    sys.exit(main())

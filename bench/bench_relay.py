"""Display messages per second from a spawned worker's kernel through the relay thread
to a kernel shell's display publisher, against raw pyzmq PUB->SUB of the same frames on
loopback; both sides send in acknowledged batches (so no high-water mark drops), and the
rate is taken from the median batch time of each, measured in this run."""

import multiprocessing
import os
import statistics
import sys
import tempfile
import threading
import time
import types

import zmq

BATCH = 200
BATCHES = 15
PROBE = {"text/plain": "probe"}
DATA = {"text/plain": "x" * 64}
META = {"component_id": "c-1", "component_name": "bench"}
DEADLINE = 60.0


def wait_go(conn, send_probe):
    end = time.monotonic() + DEADLINE
    while not conn.poll(0.01):
        if time.monotonic() > end:
            raise SystemExit("no go from the benchmark")
        send_probe()
    conn.recv()


def relay_worker(port, conn):
    from corvel_core.ipython import CorvelIPShellLauncher

    app = CorvelIPShellLauncher.instance()
    app.initialize(argv=["--shell=0", f"--iopub={port}", "--control=0", "--stdin=0"],
                   iopub_mode="connect")
    pub = app.shell.display_pub
    wait_go(conn, lambda: pub.publish(data=PROBE))
    for _ in range(BATCHES):
        for _ in range(BATCH):
            pub.publish(data=DATA, metadata=META)
        conn.recv()


def frames(data):
    from jupyter_client.session import Session

    session = Session(key=b"bench")
    msg = session.msg("display_data", {"data": data, "metadata": META, "transient": {}})
    return session.serialize(msg, ident=b"display_data")


def raw_worker(port, conn):
    ctx = zmq.Context()
    pub = ctx.socket(zmq.PUB)
    pub.sndhwm = 0
    pub.connect(f"tcp://127.0.0.1:{port}")
    probe, message = frames(PROBE), frames(DATA)
    wait_go(conn, lambda: pub.send_multipart(probe))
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


def run_worker(target, port, batches, conn_child):
    proc = multiprocessing.get_context("spawn").Process(target=target, args=(port, conn_child))
    proc.start()
    return proc


def through_relay(worker=None):
    from ipykernel.zmqshell import ZMQInteractiveShell
    from jupyter_client.session import Session
    from traitlets.config import Config

    from corvel_core.ipython.iosub_relay import CorvelIosubRelay

    ctx = zmq.Context()
    # No history, and its own user module: IPython would otherwise take __main__,
    # which the spawned worker is pickled against.
    config = Config()
    config.HistoryManager.enabled = False
    shell = ZMQInteractiveShell(config=config, user_module=types.ModuleType("bench_user"))
    shell.display_pub.session = Session(key=b"kernel")
    shell.display_pub.pub_socket = ctx.socket(zmq.PUB)
    shell.display_pub.pub_socket.bind_to_random_port("tcp://127.0.0.1")
    parent, child = multiprocessing.Pipe()
    batches = Batches(parent)
    publish = shell.display_pub.publish

    def counting_publish(data, metadata=None, transient=None, update=False):
        publish(data, metadata=metadata, transient=transient, update=update)
        batches.deliver(data)

    shell.display_pub.publish = counting_publish
    relay = CorvelIosubRelay(ipython_shell=shell)
    relay.start()
    proc = run_worker(worker or relay_worker, relay.iosub_port, batches, child)
    try:
        if not batches.done.wait(DEADLINE):
            raise SystemExit("relay run did not finish")
    finally:
        proc.join(DEADLINE)
        if proc.is_alive():
            proc.kill()
        relay.close()
        ctx.destroy(linger=0)
    return batches.times


def raw_pub_sub():
    import json

    ctx = zmq.Context()
    sub = ctx.socket(zmq.SUB)
    sub.rcvhwm = 0
    port = sub.bind_to_random_port("tcp://127.0.0.1")
    sub.setsockopt_string(zmq.SUBSCRIBE, "")
    parent, child = multiprocessing.Pipe()
    batches = Batches(parent)
    proc = run_worker(raw_worker, port, batches, child)
    try:
        end = time.monotonic() + DEADLINE
        while not batches.done.is_set() and time.monotonic() < end:
            if sub.poll(100):
                received = sub.recv_multipart()
                batches.deliver(json.loads(received[-1])["data"])
    finally:
        proc.join(DEADLINE)
        if proc.is_alive():
            proc.kill()
        ctx.destroy(linger=0)
    return batches.times


def main():
    with tempfile.TemporaryDirectory() as tmp:
        os.environ["IPYTHONDIR"] = os.path.join(tmp, "ipython")
        os.environ["JUPYTER_RUNTIME_DIR"] = os.path.join(tmp, "runtime")
        os.environ["PYDEVD_DISABLE_FILE_VALIDATION"] = "1"
        raw = BATCH / statistics.median(raw_pub_sub())
        relayed = BATCH / statistics.median(through_relay())
        frames_relayed = BATCH / statistics.median(through_relay(raw_worker))
    print(f"display messages/s, worker kernel -> relay -> shell publisher: "
          f"raw PUB->SUB {raw:,.0f}/s, relayed {relayed:,.0f}/s, ratio {relayed / raw:.3f}",
          flush=True)
    # The same frames sent by plain pyzmq: the relay's own share of the cost.
    print(f"display messages/s, raw frames -> relay -> shell publisher: "
          f"raw PUB->SUB {raw:,.0f}/s, relayed {frames_relayed:,.0f}/s, "
          f"ratio {frames_relayed / raw:.3f}", flush=True)


if __name__ == "__main__":
    sys.exit(main())

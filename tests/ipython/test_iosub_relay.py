"""The display relay thread: a spawned worker's kernel publishes through it to a
real kernel shell's display publisher; stream bundles reach the process's streams
without a kernel shell; bad messages are skipped; the thread always ends."""

import io
import json
import multiprocessing
import subprocess
import sys
import textwrap
import threading
import time
import types

import pytest
import zmq
from IPython.core.interactiveshell import InteractiveShell
from ipykernel.zmqshell import ZMQInteractiveShell
from jupyter_client.session import Session
from traitlets.config import Config

from helpers import InThread, poll
from kernel_helpers import DEADLINE, parse, wait_for
from corvel_core.ipython.iosub_relay import CorvelIosubRelay
import relay_worker

STDOUT = "application/vnd.jupyter.stdout"
STDERR = "application/vnd.jupyter.stderr"
META = {"component_id": "c-1", "component_name": "cell one"}


@pytest.fixture
def relays():
    made = []

    def make(shell=None):
        relay = CorvelIosubRelay(ipython_shell=shell)
        made.append(relay)
        return relay

    yield make
    for relay in made:
        relay.close()
        if relay.ident is not None:
            relay.join(DEADLINE)
        assert not relay.is_alive()


@pytest.fixture(scope="module")
def kernel_shell():
    """A kernel shell whose display publisher sends on a real PUB socket, and a SUB
    socket that reads what it sends."""
    ctx = zmq.Context()
    pub = ctx.socket(zmq.PUB)
    port = pub.bind_to_random_port("tcp://127.0.0.1")
    sub = ctx.socket(zmq.SUB)
    sub.setsockopt_string(zmq.SUBSCRIBE, "")
    sub.connect(f"tcp://127.0.0.1:{port}")
    config = Config()
    config.HistoryManager.enabled = False
    shell = ZMQInteractiveShell(config=config, user_module=types.ModuleType("relay_test_user"))
    shell.display_pub.session = Session(key=b"kernel-key")
    shell.display_pub.pub_socket = pub
    yield shell, sub
    ctx.destroy(linger=0)


def collect(sub, count):
    """The next `count` relayed messages that are not probes."""
    got = []

    def more():
        while sub.poll(20):
            topic, msg_type, content = parse(sub.recv_multipart())
            if content.get("data") != relay_worker.PROBE:
                got.append((msg_type, content))
        return len(got) >= count

    wait_for(more, interval=0)
    return got


def test_worker_output_reaches_the_kernel_shell_in_order(relays, kernel_shell, kernel_env,
                                                         child_env):
    shell, sub = kernel_shell
    relay = relays(shell)
    relay.start()

    items = []
    for i in range(30):
        items.append(("display", {"data": {"text/plain": f"item {i}"}, "metadata": META}))
        items.append(("display", {"data": {STDOUT: f"out {i}\n"}, "metadata": META}))
        items.append(("display", {"data": {STDERR: f"err {i}\n"}, "metadata": META}))
    items.append(("clear", True))
    items.append(("display", {"data": {"text/plain": "flags"},
                              "metadata": {"flag": True, "off": False, "none": None}}))
    items.append(("display", {"data": {"text/plain": "v2"}, "transient": {"display_id": "d1"},
                              "update": True}))

    ctx = multiprocessing.get_context("spawn")
    ready, done = ctx.Event(), ctx.Event()
    worker = ctx.Process(target=relay_worker.publish_to_relay,
                         args=(relay.iosub_port, ready, done, items))
    with child_env():
        worker.start()
    try:
        def probe_seen():
            while sub.poll(20):
                if parse(sub.recv_multipart())[2].get("data") == relay_worker.PROBE:
                    return True
            return False

        wait_for(probe_seen, interval=0)
        ready.set()
        got = collect(sub, len(items))
    finally:
        done.set()
        worker.join(DEADLINE)
        if worker.is_alive():
            worker.kill()
    assert worker.exitcode == 0

    expected_data = [p["data"] for kind, p in items[:90]]
    assert [c["data"] for _, c in got[:90]] == expected_data
    assert all(t == "display_data" and c["metadata"] == META for t, c in got[:90])
    assert got[90] == ("clear_output", {"wait": True})
    assert got[91] == ("display_data", {"data": {"text/plain": "flags"}, "transient": {},
                                        "metadata": {"flag": True, "off": False, "none": None}})
    assert got[92] == ("update_display_data", {"data": {"text/plain": "v2"}, "metadata": {},
                                               "transient": {"display_id": "d1"}})
    assert relay.is_alive()
    relay.close()
    relay.join(DEADLINE)
    assert not relay.is_alive()


# --- without a kernel shell, fed by a sender in this process -----------------------

@pytest.fixture
def sender(zmq_context):
    """Sends kernel-format messages to a relay's port."""
    session = Session(key=b"worker-key")
    pub = zmq_context.socket(zmq.PUB)
    connected = []

    def send(relay, content, msg_type="display_data", topic=b"display_data", raw=None):
        if not connected:
            pub.connect(f"tcp://127.0.0.1:{relay.iosub_port}")
            connected.append(relay.iosub_port)
        if raw is not None:
            pub.send_multipart(raw)
        else:
            session.send(pub, msg_type, content, ident=topic)

    return send


@pytest.fixture
def streams(monkeypatch):
    """Replaces the process's streams when called (pytest's own capture would put its
    streams back over a replacement made during set-up)."""
    def replace():
        out, err, kernel_err = io.StringIO(), io.StringIO(), io.StringIO()
        monkeypatch.setattr(sys, "stdout", out)
        monkeypatch.setattr(sys, "stderr", err)
        monkeypatch.setattr(sys, "__stderr__", kernel_err)
        return out, err, kernel_err
    return replace


def handshake(send, relay, out):
    """Send stdout probes until the relay has written one."""
    def seen():
        send(relay, {"data": {STDOUT: "probe\n"}})
        return "probe\n" in out.getvalue()
    wait_for(seen, interval=0.01)
    # Probes still on their way come before this marker; clear everything up to it.
    send(relay, {"data": {STDOUT: "#ready"}})
    wait_for(lambda: out.getvalue().endswith("#ready"))
    out.seek(0)
    out.truncate()


def sync(send, relay, out, mark):
    """Send a marker and wait for it: everything sent before has been handled."""
    send(relay, {"data": {STDOUT: mark}})
    wait_for(lambda: mark in out.getvalue())


@pytest.mark.parametrize("data,written_out,written_err", [
    ({STDOUT: "hello\n"}, "hello\n", ""),
    ({STDERR: "oops\n"}, "", "oops\n"),
    ({STDOUT: "both\n", STDERR: "dropped\n"}, "both\n", ""),
    ({"image/png": "aGk="}, "", ""),
])
def test_streams_without_a_kernel_shell(relays, sender, streams, data, written_out, written_err):
    out, err, kernel_err = streams()
    relay = relays(None)
    relay.start()
    handshake(sender, relay, out)
    sender(relay, {"data": data, "metadata": {"flag": True}, "transient": {}})
    sync(sender, relay, out, "#mark")
    assert out.getvalue() == written_out + "#mark"
    assert err.getvalue() == written_err
    assert kernel_err.getvalue() == ""


BAD = [
    ("not-json", [b"display_data", b"{not a literal"]),
    ("not-utf8", [b"display_data", b"\xff\xfe"]),
    ("not-a-dict", [b"display_data", b"[1, 2]"]),
    ("null", [b"display_data", b"null"]),
    ("no-data", [b"display_data", b'{"metadata": {}}']),
    ("bad-topic", [b"\xff", b"{}"]),
]


@pytest.mark.parametrize("frames", [f for _, f in BAD], ids=[n for n, _ in BAD])
def test_bad_message_is_reported_and_skipped(relays, sender, streams, frames):
    out, err, kernel_err = streams()
    relay = relays(None)
    relay.start()
    handshake(sender, relay, out)
    sender(relay, None, raw=frames)
    sync(sender, relay, out, "after\n")
    assert out.getvalue() == "after\n"
    assert kernel_err.getvalue().startswith("CorvelIosubRelay: skipped a message")
    assert relay.is_alive()


def test_texts_utf8_cannot_encode_do_not_end_the_relay(relays, sender, streams, kernel_shell):
    shell, sub = kernel_shell
    out, err, kernel_err = streams()
    relay = relays(shell)
    relay.start()
    texts = []

    def relayed(text):
        while sub.poll(20):
            texts.append(parse(sub.recv_multipart())[2].get("data", {}).get("text/plain"))
        return text in texts

    def probe():
        sender(relay, {"data": {"text/plain": "probe"}})
        return relayed("probe")

    wait_for(probe, interval=0)

    def wire(header, content):
        return [b"display_data", b"<IDS|MSG>", b"", header, b"{}", b"{}", content]

    # JSON escapes of a lone surrogate: in the message type (relayed all the same), and
    # in a keyword that publish refuses (reported, with that keyword in its text).
    sender(relay, None, raw=wire(b'{"msg_type": "\\ud800"}', b'{"data": {"text/plain": "odd"}}'))
    sender(relay, None, raw=wire(b'{"msg_type": "display_data"}',
                                 b'{"data": {"text/plain": "bad"}, "\\ud800": 1}'))
    sender(relay, {"data": {"text/plain": "after"}})
    wait_for(lambda: relayed("after"), interval=0)
    assert [t for t in texts if t != "probe"] == ["odd", "after"]
    assert kernel_err.getvalue().startswith("CorvelIosubRelay: skipped a message")
    assert "\ud800" in kernel_err.getvalue()
    assert relay.is_alive()


def test_other_topics_are_dropped(relays, sender, streams):
    out, err, kernel_err = streams()
    relay = relays(None)
    relay.start()
    handshake(sender, relay, out)
    sender(relay, {"name": "stdout", "text": "raw\n"}, msg_type="stream", topic=b"stream.stdout")
    sender(relay, {"data": {STDOUT: "x\n"}}, topic=b"execute_result")
    sync(sender, relay, out, "#mark")
    assert out.getvalue() == "#mark" and kernel_err.getvalue() == ""


def test_python_literal_content_still_passes(relays, sender, streams):
    out, err, kernel_err = streams()
    relay = relays(None)
    relay.start()
    handshake(sender, relay, out)
    sender(relay, None, raw=[b"display_data", repr({"data": {STDOUT: "lit\n"}}).encode()])
    sync(sender, relay, out, "#mark")
    assert out.getvalue() == "lit\n#mark"


def test_clear_output_goes_to_the_shells_publisher(relays, sender, streams):
    out, err, kernel_err = streams()
    config = Config()
    config.HistoryManager.enabled = False
    # A plain (non-kernel) shell: its publisher clears by writing the erase-line code.
    shell = InteractiveShell(config=config, user_module=types.ModuleType("relay_plain_user"))
    relay = relays(shell)
    relay.start()
    handshake(sender, relay, out)
    sender(relay, {"wait": True}, msg_type="clear_output")
    sender(relay, {"wait": False}, msg_type="clear_output")
    # The type spelled with a JSON escape is still a clear request.
    escaped = b'{"msg_type": "clear\\u005foutput"}'
    sender(relay, None, raw=[b"display_data", b"<IDS|MSG>", b"", escaped, b"{}", b"{}",
                             b'{"wait": true}'])
    sync(sender, relay, out, "#mark")
    assert out.getvalue() == "\x1b[2K\r\x1b[2K\r" * 3 + "#mark"
    assert kernel_err.getvalue() == ""


# --- life cycle --------------------------------------------------------------------

def test_new_relay(relays):
    relay = relays()
    assert isinstance(relay.iosub_port, int) and relay.iosub_port > 0
    assert relay.daemon is True
    assert relay.stopped() is False
    assert CorvelIosubRelay.__doc__ == ("A router that forwards display_data passed to the "
                                        "IOSub socket to the display_pub in InteractiveShell.")


def test_module_imports():
    import typing

    import IPython.core.interactiveshell as interactiveshell

    from corvel_core.ipython import iosub_relay, utils

    for name in ("Any", "Dict", "List", "Optional"):
        assert getattr(iosub_relay, name) is getattr(typing, name)
    for name in ("ast", "atexit", "sys", "threading", "zmq"):
        assert getattr(iosub_relay, name) is sys.modules[name]
    assert iosub_relay.InteractiveShell is interactiveshell.InteractiveShell
    assert iosub_relay.is_zmq_ipython_shell is utils.is_zmq_ipython_shell


def test_stop_waits_for_the_next_message(relays, sender, streams):
    out, err, kernel_err = streams()
    relay = relays()
    relay.start()
    handshake(sender, relay, out)
    relay.stop()
    assert relay.stopped()
    assert relay.is_alive()  # still blocked in its receive
    sender(relay, {"data": {STDOUT: "last\n"}})
    relay.join(DEADLINE)
    assert not relay.is_alive()
    assert out.getvalue() == "last\n"


def test_stop_before_start_is_forgotten(relays, sender, streams):
    out, err, kernel_err = streams()
    relay = relays()
    relay.stop()
    relay.start()
    handshake(sender, relay, out)
    assert relay.is_alive()


def test_close_ends_a_waiting_relay(relays):
    relay = relays()
    relay.start()
    wait_for(relay.is_alive)
    relay.close()
    relay.join(DEADLINE)
    assert not relay.is_alive()
    assert relay.stopped() and relay.iosub_port is None
    assert relay._iosub_socket.closed and relay._zmq_ctx.closed
    relay.close()  # again: no error, no effect


def test_close_without_start(relays):
    relay = relays()
    relay.close()
    relay.close()
    assert relay._iosub_socket.closed and relay._zmq_ctx.closed
    relay.start()  # a closed relay's thread ends at once
    relay.join(DEADLINE)
    assert not relay.is_alive()


def test_running_relay_does_not_keep_the_interpreter_alive(kernel_env):
    code = textwrap.dedent("""
        from corvel_core.ipython.iosub_relay import CorvelIosubRelay
        relay = CorvelIosubRelay()
        relay.start()
        print("started", flush=True)
    """)
    done = subprocess.run([sys.executable, "-c", code], env=kernel_env, capture_output=True,
                          text=True, timeout=DEADLINE)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "started\n"
    assert done.stderr == ""


# --- the end of a run: its mark, sent after its output --------------------------------

MARK_TOPIC = b"corvel_relay_mark"


def test_a_run_mark_answers_one_wait_once_what_came_before_is_relayed(relays, sender, streams):
    from corvel_core.ipython import iosub_relay

    out, _, _ = streams()
    relay = relays(None)
    relay.start()
    handshake(sender, relay, out)
    port = relay.iosub_port
    # not seen yet: the wait gives up after its time-out
    assert iosub_relay._wait_relayed(port, "run-1", 0.2) is False
    sender(relay, {"data": {STDOUT: "last words\n"}})
    sender(relay, {"mark": "run-1"}, msg_type="corvel_relay_mark", topic=MARK_TOPIC)
    sender(relay, {"mark": "run-1"}, msg_type="corvel_relay_mark", topic=MARK_TOPIC)
    assert iosub_relay._wait_relayed(port, "run-1", 10) is True
    assert out.getvalue() == "last words\n"  # passed on before the mark was
    # each mark answers one wait; the mark itself shows nowhere
    assert iosub_relay._wait_relayed(port, "run-1", 10) is True
    assert iosub_relay._wait_relayed(port, "run-1", 0.2) is False
    assert out.getvalue() == "last words\n"


@pytest.mark.parametrize("state", ["never started", "closed", "unknown port"])
def test_no_wait_without_a_running_relay(relays, state):
    from corvel_core.ipython import iosub_relay

    relay = relays(None)
    port = relay.iosub_port
    if state == "closed":
        relay.start()
        relay.close()
    elif state == "unknown port":
        relay.start()
        port += 1
    start = time.monotonic()
    assert iosub_relay._wait_relayed(port, "run-1", 30) is False
    assert time.monotonic() - start < 10


def test_marks_nobody_takes_are_bounded(relays, sender, streams):
    """Marks whose waiter gave up (or never came) do not pile up: past a thousand or so the
    oldest go; the latest still answer their waits."""
    from corvel_core.ipython import iosub_relay

    out, _, _ = streams()
    relay = relays(None)
    relay.start()
    handshake(sender, relay, out)
    for i in range(1500):
        sender(relay, {"mark": f"run-{i}"}, msg_type="corvel_relay_mark", topic=MARK_TOPIC)
    sync(sender, relay, out, "#after")
    port = relay.iosub_port
    assert iosub_relay._wait_relayed(port, "run-1499", 10) is True
    assert iosub_relay._wait_relayed(port, "run-0", 0.2) is False


@pytest.mark.parametrize("end", ["close", "stop"])
def test_a_waiter_is_let_go_when_the_relay_ends(relays, end):
    """A thread waiting for a mark (as the pool's result thread does) is let go at once when
    the relay is closed (as at interpreter exit) or asked to stop, whatever its time-out."""
    from corvel_core.ipython import iosub_relay

    relay = relays(None)
    relay.start()
    port = relay.iosub_port
    waiting = InThread(lambda: iosub_relay._wait_relayed(port, "never", threading.TIMEOUT_MAX))
    assert not poll(lambda: not waiting.is_alive(), 0.3)  # it waits
    getattr(relay, end)()
    assert waiting.outcome(DEADLINE) == (False, None)


HOSTILE_TIMEOUTS = [
    (float("nan"), ValueError), (float("inf"), ValueError), (float("-inf"), ValueError),
    (-1e300, ValueError), (-(2 ** 80), ValueError), (2 ** 80, ValueError), (0, ValueError),
    (-1, ValueError), (threading.TIMEOUT_MAX * 2, ValueError),
    ("1", TypeError), (True, TypeError), (None, TypeError), (1j, TypeError),
]


@pytest.mark.parametrize("timeout,error", HOSTILE_TIMEOUTS, ids=[repr(t) for t, _ in
                                                                  HOSTILE_TIMEOUTS])
def test_hostile_time_outs_are_refused(relays, timeout, error):
    from corvel_core.ipython import iosub_relay

    relay = relays(None)
    relay.start()
    with pytest.raises(error, match="timeout"):
        iosub_relay._wait_relayed(relay.iosub_port, "run-1", timeout)


@pytest.mark.parametrize("mark", [None, 1, b"run-1", ["run-1"]])
def test_a_mark_must_be_text(relays, mark):
    from corvel_core.ipython import iosub_relay

    relay = relays(None)
    relay.start()
    with pytest.raises(TypeError, match="mark must be a str"):
        iosub_relay._wait_relayed(relay.iosub_port, mark, 1)


def test_the_longest_time_out_is_a_bounded_wait(relays, sender, streams):
    """The longest wait that threading takes is a wait that still ends when its mark comes."""
    from corvel_core.ipython import iosub_relay

    out, _, _ = streams()
    relay = relays(None)
    relay.start()
    handshake(sender, relay, out)
    port = relay.iosub_port
    waiting = InThread(lambda: iosub_relay._wait_relayed(port, "late", threading.TIMEOUT_MAX))
    sender(relay, {"mark": "late"}, msg_type="corvel_relay_mark", topic=MARK_TOPIC)
    assert waiting.outcome(DEADLINE) == (True, None)


# --- under the cell of the run ------------------------------------------------------

def test_relayed_output_goes_out_under_the_parent_it_came_with(relays, sender, streams,
                                                               kernel_shell):
    """A worker's message carries the header of the cell that submitted its run: the relay
    publishes it under that header, whatever cell the kernel runs; one without a parent goes
    out under the kernel's own."""
    from jupyter_client.session import Session

    shell, sub = kernel_shell
    streams()
    relay = relays(shell)
    relay.start()
    kernel_cell = {"msg_id": "cell-now", "msg_type": "execute_request", "session": "s",
                   "username": "u", "version": "5.3", "date": "2024-01-01T00:00:00Z"}
    shell.set_parent({"header": kernel_cell})
    worker = Session(key=b"worker-key")

    def cell(name):
        return {"msg_id": name, "msg_type": "execute_request", "session": "s",
                "username": "u", "version": "5.3", "date": "2024-01-01T00:00:00Z"}

    got = []

    def relayed(text):
        while sub.poll(20):
            frames = sub.recv_multipart()
            i = frames.index(b"<IDS|MSG>")
            content = json.loads(frames[i + 5])
            got.append((json.loads(frames[i + 3]).get("msg_id"),
                        json.loads(frames[i + 2])["msg_type"],
                        content.get("data", {}).get("text/plain", content.get("wait"))))
        return any(entry[2] == text for entry in got)

    def probe():
        sender(relay, {"data": {"text/plain": "probe"}})
        return relayed("probe")

    wait_for(probe, interval=0)
    got.clear()

    def send(content, parent, msg_type="display_data"):
        msg = worker.msg(msg_type, content, parent=parent)
        sender(relay, None, raw=worker.serialize(msg, ident=b"display_data"))

    send({"data": {"text/plain": "a1"}}, {"header": cell("cell-a")})
    send({"data": {"text/plain": "a2"}}, {"header": cell("cell-a")})
    send({"data": {"text/plain": "b1"}}, {"header": cell("cell-b")})
    send({"wait": True}, {"header": cell("cell-b")}, msg_type="clear_output")
    send({"data": {"text/plain": "none"}}, {})
    send({"data": {"text/plain": "a3"}, "metadata": {}, "transient": {}, "update": True},
         {"header": cell("cell-a")})
    wait_for(lambda: relayed("a3"), interval=0)
    assert got == [("cell-a", "display_data", "a1"), ("cell-a", "display_data", "a2"),
                   ("cell-b", "display_data", "b1"), ("cell-b", "clear_output", True),
                   ("cell-now", "display_data", "none"),
                   ("cell-a", "update_display_data", "a3")]
    # The relay's own way of publishing is the publisher's as before: nothing stays hooked.
    shell.display_pub.publish({"text/plain": "own"})
    wait_for(lambda: relayed("own"), interval=0)
    assert got[-1] == ("cell-now", "display_data", "own")

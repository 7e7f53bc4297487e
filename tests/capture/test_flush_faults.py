"""The publication of pending stream text at its edges, in a stock kernel: threads that write
while captures close, a publisher that itself writes, a fork while text is pending."""

import json

import pytest

from helpers import of_type, run

STDOUT_KEY = "application/vnd.jupyter.stdout"
STDERR_KEY = "application/vnd.jupyter.stderr"

SETUP = """
import gc, json, os, sys, threading, time, weakref
from IPython.display import display
from corvel_core.capture import CorvelOutputTap
ip = get_ipython()
META = {"component_id": "c1", "component_name": "N"}
def texts(records):
    return [r.text if r.type == "stream" else r.type for r in records]
"""


@pytest.fixture(scope="module")
def kernel(kernel_client):
    run(kernel_client, SETUP)
    return kernel_client


def bundles(messages):
    return [m["data"] for m in of_type(messages, "display_data")]


# A thread of an earlier cell prints without pause for as long as the rounds run.
CHATTER = """
stop = threading.Event()
def chatter():
    while not stop.is_set():
        print("earlier")
        time.sleep(0.0005)
before = {t.ident for t in threading.enumerate()}
chatty = threading.Thread(target=chatter)
chatty.start()
taps, leaked = [], []
"""

# Each round a thread started inside the capture prints on while the capture closes.
ROUND = """
tap = CorvelOutputTap(metadata=META, ipython_shell=ip)
records = []
tap.wrap_methods(captured=records, send_to_front=True, verbose=False)
closed = threading.Event()
def racer():
    while not closed.is_set():
        print("racing")
racing = threading.Thread(target=racer)
try:
    racing.start()
    print("mine")
finally:
    tap.unwrap_methods()
    closed.set()
    racing.join()
taps.append(weakref.ref(tap))
leaked.extend(text for text in texts(records) if text not in ("mine", "racing", "\\n"))
del tap
"""

ROUNDS = 100


def test_threads_printing_while_captures_close_leave_nothing_behind(kernel):
    run(kernel, CHATTER)
    try:
        for _ in range(ROUNDS):
            run(kernel, ROUND)
    finally:
        run(kernel, "stop.set()\nchatty.join()")
    # (pyzmq starts a thread of its own, its garbage collector's, the first time the kernel
    # sends a large message without copying it)
    _, values = run(kernel, "gc.collect()", {
        "threads": "[t.name for t in threading.enumerate() if t.ident not in before"
                   " and not type(t).__module__.startswith('zmq.')]",
        "leaked": "leaked"})
    # no thread is left behind, and an earlier cell's thread was never captured
    assert values == {"threads": [], "leaked": []}
    # every tap is freed once the kernel's timers that might still name one have run
    code = ("deadline = time.monotonic() + 30\n"
            "while any(r() for r in taps) and time.monotonic() < deadline:\n"
            "    gc.collect()\n"
            "    time.sleep(0.05)")
    _, values = run(kernel, code, {"alive": "sum(1 for r in taps if r())",
                                   "rounds": "len(taps)"})
    assert values == {"alive": 0, "rounds": ROUNDS}


NOISY = """
calls = []
real = ip.display_pub.publish
def noisy(*args, **kwargs):
    calls.append(threading.current_thread().name)
    sys.stderr.write("publishing\\n")
    return real(*args, **kwargs)
ip.display_pub.publish = noisy
try:
    tap = CorvelOutputTap(metadata=META, ipython_shell=ip)
    records = []
    tap.wrap_methods(captured=records, send_to_front=True, verbose=False)
    try:
        sys.stderr.write("E\\n")
        {then}
    finally:
        tap.unwrap_methods()
finally:
    del ip.display_pub.publish
"""


@pytest.mark.parametrize("then,records,published,publishers", [
    # published by the kernel's IOPub thread during the pause
    ("time.sleep(1)", ["E\n"], [{STDERR_KEY: "E\n"}], ["IOPub"]),
    # published when the context closes, on the cell's thread
    ("pass", ["E\n"], [{STDERR_KEY: "E\n"}], ["MainThread"]),
    # published before the display; what the publisher writes for the cell's own display is
    # the cell's output, published once when the context closes
    ("display('d')", ["E\n", "display_data", "publishing\n"],
     [{STDERR_KEY: "E\n"}, {"text/plain": "'d'"}, {STDERR_KEY: "publishing\n"}],
     ["MainThread"] * 3),
], ids=["timed", "at-close", "before-a-display"])
def test_a_publisher_that_writes_to_the_stream_it_publishes_is_published_once(
        kernel, then, records, published, publishers):
    messages, values = run(kernel, NOISY.replace("{then}", then),
                           {"records": "texts(records)", "calls": "calls"})
    assert values == {"records": records, "calls": publishers}
    assert bundles(messages) == published
    # what the publisher wrote while it published reached the cell's stream, once a call
    stderr = "".join(c["text"] for c in of_type(messages, "stream") if c["name"] == "stderr")
    assert stderr.count("publishing\n") == len(publishers)


FORK = """
parent = os.getpid()
real = ip.display_pub.publish
seen = []
def counted(*args, **kwargs):
    if os.getpid() != parent:
        seen.append((time.monotonic(), args[0] if args else kwargs["data"]))
    return real(*args, **kwargs)
ip.display_pub.publish = counted
report_r, report_w = os.pipe()
try:
    tap = CorvelOutputTap(metadata=META, ipython_shell=ip)
    tap.wrap_methods(captured=[], send_to_front=True, verbose=False)
    try:
        print("parent pending")
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                os.close(report_r)
                written = time.monotonic()
                sys.stdout.write("child\\n")
                # long enough for a timer of the parent's to have fired, had it come along
                while time.monotonic() < written + 0.5:
                    time.sleep(0.01)
                os.write(report_w, json.dumps([(t - written, d) for t, d in seen]).encode())
                code = 0
            finally:
                os._exit(code)
        os.close(report_w)
        with os.fdopen(report_r, "rb") as pipe:
            report = json.loads(pipe.read() or b"null")
        ended = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    finally:
        tap.unwrap_methods()
finally:
    del ip.display_pub.publish
"""


def test_a_child_forked_while_text_is_pending_publishes_only_its_own_at_once(kernel):
    messages, values = run(kernel, FORK, {"report": "report", "ended": "ended"})
    assert values["ended"] == 0
    # the child published its own text at its write, and never the parent's
    report = values["report"]
    assert [data for _, data in report] == [{STDOUT_KEY: "child\n"}]
    assert report[0][0] < 0.25
    # the front end got each text once: the child's through the kernel's pipe from children
    shown = [b[STDOUT_KEY] for b in bundles(messages) if STDOUT_KEY in b]
    assert sorted(shown) == ["child\n", "parent pending\n"]

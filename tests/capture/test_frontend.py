"""The front-end path: a real ipykernel kernel in a subprocess runs code that uses the
tap and the replay, and the test reads what reaches the kernel's IOPub socket."""

import pytest

from helpers import of_type, run

SETUP = """
import io, sys, threading
from IPython.display import clear_output, display, publish_display_data
from corvel_core.capture import CorvelCapturedIO, CorvelOutputTap
from corvel_core.misc.models import CorvelCapturedModel
ip = get_ipython()
META = {"component_id": "c1", "component_name": "N"}
def dump(records):
    return [r.to_corvel_dict() for r in records]
"""

META = {"component_id": "c1", "component_name": "N"}
DEFAULTS = {"type": None, "wait": False, "data": None, "metadata": None, "transient": None,
            "update": False, "name": None, "text": None}
STDOUT_KEY = "application/vnd.jupyter.stdout"
STDERR_KEY = "application/vnd.jupyter.stderr"


def stream(name, text):
    return dict(DEFAULTS, type="stream", name=name, text=text)


@pytest.fixture(scope="module")
def kernel(kernel_client):
    run(kernel_client, SETUP)
    return kernel_client


def stream_text(messages, name):
    return "".join(c["text"] for c in of_type(messages, "stream") if c["name"] == name)


CAPTURE = """
tap = CorvelOutputTap(metadata=META, ipython_shell=ip)
L = []
tap.wrap_methods(captured=L, send_to_front={send}, verbose={verbose})
try:
{body}
finally:
    tap.unwrap_methods()
"""

RESTORED = ("(sys.stdout.write == tap._stdout_write, sys.stderr.write == tap._stderr_write, "
            "ip.display_pub.publish == tap._display_publish, "
            "ip.display_pub.clear_output == tap._clear_output, tap.is_unwrapped)")


def capture(kc, body, send, verbose=False):
    code = CAPTURE.format(send=send, verbose=verbose,
                          body="\n".join("    " + line for line in body.splitlines()))
    return run(kc, code, {"records": "dump(L)", "restored": RESTORED,
                          "saved": "tap._display_publish is not None"})


@pytest.mark.parametrize("send,verbose", [(True, False), (False, False), (True, True),
                                          (False, True)])
def test_stream_writes_in_a_kernel(kernel, send, verbose):
    messages, values = capture(kernel, 'print("T1")\nsys.stderr.write("E1")', send, verbose)
    assert values["records"] == [stream("stdout", "T1"), stream("stdout", "\n"),
                                 stream("stderr", "E1")]
    assert values["restored"] == (True, True, True, True, True)
    assert values["saved"] is True
    published = of_type(messages, "display_data")
    echo = "[CorvelComponentName=N] T1\n[CorvelComponentName=N] E1\n" if verbose else ""
    if send:
        # one publication per run of writes to one stream; the records stay one per write
        assert [p["data"] for p in published] == [{STDOUT_KEY: "T1\n"}, {STDERR_KEY: "E1"}]
        assert all(p["metadata"] == META for p in published)
        assert all(p.get("transient", {}) == {} for p in published)
        # the echo is written before the text itself
        expected_out = ("[CorvelComponentName=N] T1\nT1\n[CorvelComponentName=N] E1\n"
                        if verbose else "T1\n")
        assert stream_text(messages, "stdout") == expected_out
        assert stream_text(messages, "stderr") == "E1"
    else:
        assert published == []
        assert stream_text(messages, "stdout") == echo
        assert stream_text(messages, "stderr") == ""


@pytest.mark.parametrize("send", [True, False])
def test_displays_and_clear_requests_in_a_kernel(kernel, send):
    body = (
        'mine = {"component_id": "other", "extra": 1}\n'
        'publish_display_data({"text/plain": "shown"}, metadata=mine)\n'
        'display("plain")\n'
        'clear_output(wait=True)'
    )
    messages, values = capture(kernel, body, send)
    _, mine = run(kernel, "", {"mine": "mine"})
    merged = {"component_id": "c1", "extra": 1, "component_name": "N"}
    assert mine["mine"] == merged  # the caller's own mapping was tagged in place
    records = values["records"]
    assert [r["type"] for r in records] == ["display_data", "display_data", "clear_output"]
    assert records[0]["data"] == {"text/plain": "shown"}
    assert records[0]["metadata"] == merged
    assert records[1]["data"]["text/plain"] == "'plain'"
    assert records[1]["metadata"] == META
    assert records[2] == dict(DEFAULTS, type="clear_output", wait=True)
    assert values["restored"] == (True, True, True, True, True)
    published = of_type(messages, "display_data")
    cleared = of_type(messages, "clear_output")
    assert of_type(messages, "stream") == []
    if send:
        assert [(p["data"].get("text/plain"), p["metadata"]) for p in published] == [
            ("shown", merged), ("'plain'", META)]
        assert cleared == [{"wait": True}]
    else:
        assert published == [] and cleared == []


def test_logged_traceback_goes_to_the_kernel_stderr_unrecorded(kernel):
    messages, values = capture(kernel, 'tap.logger.error("Traceback\\nValueError: boom")',
                               send=False, verbose=True)
    assert values["records"] == []
    assert stream_text(messages, "stderr") == (
        "[CorvelComponentName=N] Traceback\n[CorvelComponentName=N] ValueError: boom\n")
    assert of_type(messages, "display_data") == []


def test_a_cell_that_replaces_stdout_and_the_publisher_leaves_both_working(kernel):
    body = (
        'orig_out, orig_pub = sys.stdout, ip.display_pub\n'
        'print("withheld")\n'
        'sys.stdout = io.StringIO()\n'
        'new_pub = type(orig_pub)(session=orig_pub.session, pub_socket=orig_pub.pub_socket)\n'
        'ip.display_pub = new_pub'
    )
    _, values = capture(kernel, body, send=False)
    assert values["records"] == [stream("stdout", "withheld"), stream("stdout", "\n")]
    # the kernel tags its streams with the request only when they are in place at its start
    _, state = run(
        kernel,
        'stray = sys.stdout\nsys.stdout, ip.display_pub = orig_out, orig_pub',
        {"state": "(orig_out.write == tap._stdout_write, orig_pub.publish == tap._display_publish,"
                  " orig_pub.clear_output == tap._clear_output, 'write' in vars(stray),"
                  " 'publish' in vars(new_pub), 'clear_output' in vars(new_pub))"},
    )
    assert state["state"] == (True, True, True, False, False, False)
    messages, _ = run(kernel, 'print("after")\ndisplay("shown after")')
    assert stream_text(messages, "stdout") == "after\n"
    assert [p["data"]["text/plain"] for p in of_type(messages, "display_data")] == [
        "'shown after'"]


def test_publisher_calls_that_arrive_after_the_close_reach_the_front_end(kernel):
    # a relay thread may have looked the methods up just before the context closed
    messages, values = capture(
        kernel, "late_publish, late_clear = ip.display_pub.publish, ip.display_pub.clear_output",
        send=False)
    assert values["records"] == []
    messages, _ = run(kernel, 'late_publish({"text/plain": "late"})\nlate_clear(wait=True)')
    assert [(p["data"], p["metadata"]) for p in of_type(messages, "display_data")] == [
        ({"text/plain": "late"}, {})]
    assert of_type(messages, "clear_output") == [{"wait": True}]


def test_replay_goes_through_the_kernel_publisher(kernel):
    code = (
        'recs = [CorvelCapturedModel(type="stream", name="stdout", text="a"),\n'
        '        CorvelCapturedModel(type="stream", name="<stderr>", text="b"),\n'
        '        CorvelCapturedModel(type="display_data", data={"text/plain": "x"},\n'
        '                            metadata={"k": 1}),\n'
        '        CorvelCapturedModel(type="clear_output", wait=True)]\n'
        'shown = CorvelCapturedIO(captured=recs, ipython_shell=ip).show(component_id="c9")'
    )
    messages, values = run(kernel, code, {"meta": "recs[2].metadata", "shown": "shown"})
    assert values == {"meta": {"k": 1}, "shown": None}
    replayed = [(m["msg_type"], m["content"]) for m in messages
                if m["msg_type"] in ("display_data", "clear_output")]
    assert [(kind, c.get("data"), c.get("metadata"), c.get("wait")) for kind, c in replayed] == [
        ("display_data", {STDOUT_KEY: "a"}, {"component_id": "c9"}, None),
        ("display_data", {STDERR_KEY: "b"}, {"component_id": "c9"}, None),
        ("display_data", {"text/plain": "x"}, {"k": 1, "component_id": "c9"}, None),
        ("clear_output", None, None, True),
    ]
    assert of_type(messages, "stream") == []


def test_a_tap_without_metadata_in_a_kernel(kernel):
    code = (
        'bare = CorvelOutputTap(ipython_shell=ip)\n'
        'B = []\n'
        'bare.wrap_methods(captured=B, send_to_front=True, verbose=True)\n'
        'try:\n'
        '    sys.stdout.write("T")\n'
        '    publish_display_data({"text/plain": "s"}, metadata={"k": 1})\n'
        'finally:\n'
        '    bare.unwrap_methods()'
    )
    messages, values = run(kernel, code, {"records": "dump(B)"})
    assert values["records"] == [
        stream("stdout", "T"),
        dict(DEFAULTS, type="display_data", data={"text/plain": "s"}, metadata={"k": 1}),
    ]
    published = of_type(messages, "display_data")
    assert [p["data"] for p in published] == [{STDOUT_KEY: "T"}, {"text/plain": "s"}]
    assert [p["metadata"] for p in published] == [{}, {"k": 1}]
    assert stream_text(messages, "stdout") == "[CorvelComponentName=None] T\nT"


# --- what leaves for the front end: runs of writes as one publication ---------------------

FLUSH_THREADS = "[t.name for t in threading.enumerate() if t.name.startswith('CorvelOutputTap')]"
BIG = 600_000  # two of them pass the size bound of one publication, one does not


def test_runs_of_writes_leave_as_bounded_publications_each_stream_in_its_order(kernel):
    body = (
        'for _ in range(3):\n'
        f'    sys.stdout.write("x" * {BIG})\n'
        'sys.stderr.write("e")\n'
        'print("y")\n'
        'display("d")\n'
        'print("z")'
    )
    messages, values = capture(kernel, body, send=True)
    # the records stay one per write
    assert [(r["name"], len(r["text"])) for r in values["records"] if r["type"] == "stream"] == [
        ("stdout", BIG), ("stdout", BIG), ("stdout", BIG), ("stderr", 1), ("stdout", 1),
        ("stdout", 1), ("stdout", 1), ("stdout", 1)]
    published = [{k: (len(v) if k == STDOUT_KEY else v) for k, v in p["data"].items()}
                 for p in of_type(messages, "display_data")]
    # a write to stderr does not send out what stdout holds: each stream keeps its own batch,
    # and the display sends both out first, the one written to first ahead
    assert published == [{STDOUT_KEY: 2 * BIG}, {STDOUT_KEY: BIG + 2}, {STDERR_KEY: "e"},
                         {"text/plain": "'d'"}, {STDOUT_KEY: 2}]
    assert stream_text(messages, "stdout") == "x" * (3 * BIG) + "y\nz\n"


def test_text_before_a_pause_is_published_during_it_under_the_running_request(kernel):
    body = (
        'calls = []\n'
        'real = ip.display_pub.publish\n'
        'ip.display_pub.publish = lambda *a, **k: (\n'
        '    calls.append(threading.current_thread().name), real(*a, **k))\n'
        'try:\n'
        '    tap = CorvelOutputTap(metadata=META, ipython_shell=ip)\n'
        '    tap.wrap_methods(captured=[], send_to_front=True, verbose=False)\n'
        '    try:\n'
        '        start = time.monotonic()\n'
        '        print("early")\n'
        '        while not calls and time.monotonic() < start + 5:\n'
        '            time.sleep(0.01)\n'
        '        waited = time.monotonic() - start\n'
        '    finally:\n'
        '        tap.unwrap_methods()\n'
        'finally:\n'
        '    del ip.display_pub.publish'
    )
    messages, values = run(kernel, "import time\n" + body,
                           {"calls": "calls", "waited": "waited", "left": FLUSH_THREADS})
    # published by the kernel's IOPub thread while the cell still waited, and received as
    # output of this request (run() keeps only those)
    assert values["calls"] == ["IOPub"]
    assert values["waited"] < 1
    assert [p["data"] for p in of_type(messages, "display_data")] == [{STDOUT_KEY: "early\n"}]
    assert values["left"] == []


@pytest.mark.parametrize("ending", ["", "raise ValueError('no')", "raise KeyboardInterrupt",
                                    "raise SystemExit(3)"])
def test_nothing_is_left_pending_when_an_execution_returns(kernel, ending):
    code = (
        "from corvel_core.executors.node_runner import execute_in_shell\n"
        "from corvel_core.misc.models import CorvelExecutionRequestModel\n"
        f"cell = {('print(1)' + chr(10) + 'print(2)' + chr(10) + ending)!r}\n"
        "response = execute_in_shell(ip, CorvelExecutionRequestModel(cell_code=cell),\n"
        "                            send_to_front=True, metadata=META)"
    )
    messages, values = run(kernel, code, {"status": "int(response.status)", "left": FLUSH_THREADS})
    assert values["status"] == (200 if not ending else 500)
    # (a SystemExit also warns on stderr; that is the run's output too)
    assert [p["data"] for p in of_type(messages, "display_data") if STDOUT_KEY in p["data"]] == [
        {STDOUT_KEY: "1\n2\n"}]
    assert values["left"] == []


def test_a_replay_joins_each_streams_records_into_bounded_publications(kernel):
    code = (
        'S = lambda name, text: CorvelCapturedModel(type="stream", name=name, text=text)\n'
        'recs = [S("stdout", "a"), S("stdout", "b"), S("<stderr>", "c"), S("stdout", "d"),\n'
        '        CorvelCapturedModel(type="display_data", data={"text/plain": "x"}),\n'
        f'        S("stdout", "e")] + [S("stdout", "x" * {BIG}) for _ in range(3)]\n'
        'CorvelCapturedIO(captured=recs, ipython_shell=ip).show(component_id="c9")'
    )
    messages, _ = run(kernel, code)
    published = [({k: (v if len(v) < 10 else len(v)) for k, v in p["data"].items()},
                  p["metadata"]) for p in of_type(messages, "display_data")]
    tag = {"component_id": "c9"}
    # a record of the other stream does not send out what one stream holds; the display
    # sends both out first, the one written to first ahead
    assert published == [({STDOUT_KEY: "abd"}, tag), ({STDERR_KEY: "c"}, tag),
                         ({"text/plain": "x"}, tag),
                         ({STDOUT_KEY: 1 + 2 * BIG}, tag), ({STDOUT_KEY: BIG}, tag)]


def test_a_child_forked_during_a_timed_publication_still_publishes_and_ends(kernel):
    """The IOPub thread holds the tap's lock in the middle of a timed publication when the cell
    forks: the child, which has no such thread, publishes its own text at once, write by write,
    and ends all the same (what it publishes is counted, not sent)."""
    body = (
        'inside, release = threading.Event(), threading.Event()\n'
        'real, parent, in_child = ip.display_pub.publish, os.getpid(), []\n'
        'def held(*a, **k):\n'
        '    if os.getpid() != parent:\n'
        '        return in_child.append(next(iter((a[0] if a else k["data"]).values())))\n'
        '    if threading.current_thread().name == "IOPub":\n'
        '        inside.set()\n'
        '        release.wait(30)\n'
        '    return real(*a, **k)\n'
        'ip.display_pub.publish = held\n'
        'try:\n'
        '    tap = CorvelOutputTap(metadata=META, ipython_shell=ip)\n'
        '    tap.wrap_methods(captured=[], send_to_front=True, verbose=False)\n'
        '    try:\n'
        '        print("parent")\n'
        '        assert inside.wait(10)\n'
        '        pid = os.fork()\n'
        '        if pid == 0:\n'
        '            code = 100\n'
        '            try:\n'
        '                print("child")\n'
        '                sys.stderr.write("to another stream\\n")\n'
        '                display("shown")\n'
        '                if in_child == ["child", "\\n", "to another stream\\n",\n'
        '                                "\'shown\'"]:\n'
        '                    code = 0\n'
        '            finally:\n'
        '                os._exit(code)\n'
        '        deadline, ended = time.monotonic() + 20, None\n'
        '        while ended is None and time.monotonic() < deadline:\n'
        '            done, status = os.waitpid(pid, os.WNOHANG)\n'
        '            ended = os.waitstatus_to_exitcode(status) if done else None\n'
        '            time.sleep(0.02)\n'
        '        if ended is None:\n'
        '            os.kill(pid, 9)\n'
        '            os.waitpid(pid, 0)\n'
        '    finally:\n'
        '        release.set()\n'
        '        tap.unwrap_methods()\n'
        'finally:\n'
        '    del ip.display_pub.publish'
    )
    messages, values = run(kernel, "import os, time\n" + body,
                           {"ended": "ended", "left": FLUSH_THREADS})
    assert values["ended"] == 0  # not killed after its time-out
    assert values["left"] == []
    # the parent's own text still reaches the front end once, after the child has gone
    assert [p["data"] for p in of_type(messages, "display_data")] == [{STDOUT_KEY: "parent\n"}]

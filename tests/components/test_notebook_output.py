"""What a notebook sees of a component's output: a real Jupyter server with its default
settings (its IOPub rate limits included) runs a kernel of this environment, and the test talks
to it over the kernel's websocket as a notebook front end does."""

from notebook_client import (NODE, STDOUT, component_text, no_rate_warning, pool_cell,
                             shown_before_closing, stream_text, tagged)
from notebook_client import notebook, server  # noqa: F401 (fixtures)

LINES = 20_000
EXPECTED = "".join(f"line {i:05d}\n" for i in range(LINES))
PRINT_LINES = f"for i in range({LINES}):\n    print(f'line {{i:05d}}')"


def test_many_lines_on_the_shell_road_arrive_whole_and_in_order(notebook):
    messages, reply, _ = notebook.execute(
        NODE + f"node = CorvelComponentGraphNode('comp-lines', 'lines', {PRINT_LINES!r})\n"
               "node.execute()\n")
    assert reply["status"] == "ok", reply
    assert no_rate_warning(messages)
    assert component_text(messages, "comp-lines") == EXPECTED
    assert stream_text(messages) == EXPECTED
    assert shown_before_closing(messages, "comp-lines")


def test_many_lines_on_the_pool_road_arrive_whole_and_in_order(notebook):
    messages, reply, _ = notebook.execute(pool_cell("comp-pool", PRINT_LINES))
    assert reply["status"] == "ok", reply
    assert stream_text(messages) == "successful\n"
    assert no_rate_warning(messages)
    assert component_text(messages, "comp-pool") == EXPECTED
    assert shown_before_closing(messages, "comp-pool")


def test_a_slow_relay_still_passes_everything_on_before_the_run_ends(notebook):
    """The relay lags behind the worker (each of its publications takes a while): the
    component's closing messages wait for the last of the worker's output all the same."""
    code = "import time\nfor i in range(4):\n    print(i)\n    time.sleep(0.3)"
    slow_relay = [
        "pub = get_ipython().display_pub",
        "def slow_on_the_relay(*args, real=pub.publish, **kwargs):",
        "    if threading.current_thread() is relay:",
        "        time.sleep(0.6)",
        "    return real(*args, **kwargs)",
        "pub.publish = slow_on_the_relay",
    ]
    messages, reply, _ = notebook.execute(
        pool_cell("comp-slow", code, before_start=slow_relay, finally_=["del pub.publish"]))
    assert reply["status"] == "ok", reply
    assert stream_text(messages) == "successful\n"
    assert component_text(messages, "comp-slow") == "0\n1\n2\n3\n"
    assert shown_before_closing(messages, "comp-slow")


def test_text_printed_before_a_pause_shows_during_it(notebook):
    code = "print('before the pause')\nimport time\ntime.sleep(2)\nprint('after it')"
    messages, reply, _ = notebook.execute(
        NODE + f"CorvelComponentGraphNode('comp-pause', 'pause', {code!r}).execute()\n")
    assert reply["status"] == "ok", reply
    mine = tagged(messages, "comp-pause")
    busy = next(m for m in messages if m["msg_type"] == "status"
                and m["content"].get("metadata", {}).get("component_id") == "comp-pause")
    shown = [(m["content"]["data"].get(STDOUT), m["arrived"]) for m in mine
             if m["msg_type"] == "display_data"]
    assert [text for text, _ in shown] == ["before the pause\n", "after it\n"]
    # under this cell's request (execute() kept only those), during the pause
    assert shown[0][1] - busy["arrived"] < 0.5
    assert shown[1][1] - shown[0][1] > 1.5


def test_displays_and_clear_requests_keep_their_place_among_the_lines(notebook):
    code = ("from IPython.display import clear_output, display\n"
            "print('a')\ndisplay('d')\nprint('b')\nclear_output(wait=True)\nprint('c')")
    messages, reply, _ = notebook.execute(
        NODE + f"CorvelComponentGraphNode('comp-order', 'order', {code!r}).execute()\n")
    assert reply["status"] == "ok", reply
    seen = [(m["msg_type"], m["content"].get("data", m["content"].get("wait")))
            for m in tagged(messages, "comp-order") if m["msg_type"] != "execute_input"]
    assert seen == [("display_data", {STDOUT: "a\n"}), ("display_data", {"text/plain": "'d'"}),
                    ("display_data", {STDOUT: "b\n"}), ("clear_output", True),
                    ("display_data", {STDOUT: "c\n"})]


def test_an_interrupted_run_still_shows_what_it_printed(notebook):
    """The front end's interrupt ends the cell; what it printed just before is not lost."""
    code = ("import time\nprint('started', flush=True)\nprint('pending')\n"
            "while True:\n    time.sleep(0.01)")
    interrupted = []

    def interrupt_once_started(msg):
        if not interrupted and STDOUT in msg["content"].get("data", {}):
            interrupted.append(True)
            notebook.interrupt()

    messages, reply, _ = notebook.execute(
        NODE + f"node = CorvelComponentGraphNode('comp-int', 'int', {code!r})\n"
               "node.execute()\n",
        on_message=interrupt_once_started)
    assert interrupted and reply["status"] == "error", reply
    assert component_text(messages, "comp-int") == "started\npending\n"
    messages, reply, _ = notebook.execute(
        "import threading\n"
        "print(node.status.value, [t.name for t in threading.enumerate()"
        " if 'CorvelOutputTap' in t.name])\n")
    assert stream_text(messages) == "failed []\n"

"""What a notebook sees when a component's run fails or is interrupted: a real Jupyter server
runs a kernel of this environment, and the test talks to it over the kernel's websocket as a
notebook front end does (the server and its client are those of test_notebook_output)."""

import json
import time

import pytest

from helpers import gated_cell, started_on
from test_notebook_output import (  # noqa: F401  (fixtures)
    NODE, STDOUT, notebook, pool_cell, server, stream_text, tagged)

STDERR = "application/vnd.jupyter.stderr"
LABEL = "\033[0;31mCorvelPipelineError\033[0m: "


def first_output_interrupts(notebook, also=None):
    """An on_message callback: at the first stream output of the cell, `also()` (when given)
    and then the front end's interrupt, once."""
    done = []

    def on_message(msg):
        if done or STDOUT not in msg["content"].get("data", {}):
            return
        done.append(True)
        if also:
            also()
        notebook.interrupt()

    on_message.done = done
    return on_message


def kernel_value(notebook, expression):
    """The value of a JSON-able expression in the kernel, printed by a cell of its own."""
    messages, reply, _ = notebook.execute(f"import json\nprint(json.dumps({expression}))")
    assert reply["status"] == "ok", reply
    return json.loads(stream_text(messages))


def describe(node):
    """An expression of the kernel: a component's status, last error line and captured text."""
    return (f"[{node}.status.value, ({node}.exception_msg or [''])[-1], "
            f"''.join(r.text for r in {node}.captured or [] if r.type == 'stream')]")


def interrupted_reply(reply):
    return reply["status"] == "error" and reply["ename"] == "KeyboardInterrupt"


def interrupted_at_first_output(notebook, node, name, attempt):
    """Runs `node.execute()` and a line after it, and interrupts at the component's first output:
    the cell ends before its next line, and the component is FAILED as interrupted. Gives the
    text that the component captured."""
    interrupt = first_output_interrupts(notebook)
    messages, reply, _ = notebook.execute(f"{node}.execute()\nprint('went on')",
                                          on_message=interrupt)
    assert interrupt.done and interrupted_reply(reply), (attempt, reply)
    assert "went on" not in stream_text(messages)
    status, last_line, captured = kernel_value(notebook, describe(node))
    assert (status, last_line) == ("failed", LABEL + f"Interrupted at component '{name}'"), attempt
    return captured


# The cell prints without end, a line every few milliseconds.
SPIN = "import time\ni = 0\nwhile True:\n    print(i)\n    i += 1\n    time.sleep(0.005)"


def test_every_interrupt_ends_the_cell_and_fails_the_component(notebook):
    """The front end's interrupt during execute: the component is FAILED as interrupted, what
    it printed before is kept, and the interrupt reaches the cell, whose reply is an error."""
    messages, reply, _ = notebook.execute(
        NODE + f"node = CorvelComponentGraphNode('comp-spin', 'spin', {SPIN!r})\n")
    assert reply["status"] == "ok", reply
    for attempt in range(8):
        printed = interrupted_at_first_output(notebook, "node", "spin", attempt).splitlines()
        assert printed and printed[:-1] == [str(n) for n in range(len(printed) - 1)]


def execute_request(code):
    return {"code": code, "silent": False, "store_history": True, "user_expressions": {},
            "allow_stdin": False, "stop_on_error": True}


def test_an_interrupt_stops_a_loop_of_components_and_the_cells_queued_after_it(notebook):
    """Run All: the next cell is queued while a loop of components runs; the interrupt ends the
    loop in its first component, and the queued cell is not run."""
    code = (NODE + f"nodes = [CorvelComponentGraphNode('comp-first', 'first', {SPIN!r}),\n"
            "         CorvelComponentGraphNode('comp-second', 'second', \"print('second ran')\")]\n"
            "for n in nodes:\n    n.execute()\nprint('loop done')")
    loop = notebook.send("execute_request", execute_request(code))
    queued = None
    messages, replies, idle = {loop: []}, {}, False
    deadline = time.monotonic() + 240
    while not (idle and len(replies) == 2):
        assert time.monotonic() < deadline, (replies, idle)
        msg = notebook.receive(deadline)
        parent = msg["parent_header"].get("msg_id")
        if parent not in messages:
            continue
        if msg["channel"] == "shell":
            replies[parent] = msg["content"]
            continue
        if parent == loop and msg["msg_type"] == "status":
            idle = idle or msg["content"]["execution_state"] == "idle"
        messages[parent].append(msg)
        if queued is None and STDOUT in msg["content"].get("data", {}):
            queued = notebook.send("execute_request", execute_request("print('queued cell ran')"))
            messages[queued] = []
            notebook.interrupt()
    assert interrupted_reply(replies[loop]), replies[loop]
    assert "loop done" not in stream_text(messages[loop])
    assert not tagged(messages[loop], "comp-second")
    assert replies[queued]["status"] == "aborted", replies[queued]
    assert not stream_text(messages[queued])
    assert kernel_value(notebook, "[n.status.value for n in nodes]") == ["failed", "invalid"]


@pytest.fixture
def remote_metadata(worker):
    """The kernel's line that builds the metadata of a component run by the test worker."""
    return ("from corvel_core.misc.models import CorvelComponentMetadataModel, "
            "CorvelComponentRemoteConfigModel\n"
            "remote = CorvelComponentMetadataModel(remoteExecution="
            f"CorvelComponentRemoteConfigModel(backend={worker.backend!r}, "
            f"broker={worker.url!r}))\n")


def test_an_interrupt_ends_the_wait_for_a_remote_run_and_reaches_the_cell(
        notebook, remote_metadata, tmp_path):
    started, release = tmp_path / "started", tmp_path / "release"
    code = gated_cell(started, release)
    sent = []
    try:
        def interrupt_once_started(msg):
            # The cell itself tells when it runs on the worker.
            if not sent:
                started_on(started)
                sent.append(True)
                notebook.interrupt()

        messages, reply, _ = notebook.execute(
            NODE + remote_metadata +
            f"node = CorvelComponentGraphNode('comp-wait', 'train', {code!r}, metadata=remote)\n"
            "node.execute()\nprint('went on')", on_message=interrupt_once_started)
        assert sent and interrupted_reply(reply), reply
        assert "went on" not in stream_text(messages)
        status, last_line, _ = kernel_value(notebook, describe("node"))
        assert (status, last_line) == ("failed", LABEL + "Interrupted at component 'train'")
    finally:
        # The worker's cell ends, so that the worker is free for the next test.
        release.write_text("")


FAILING = "print('one')\nprint('two')\nraise ValueError('broken on purpose')"
REPORT = "print(json.dumps(" + describe("node") + "))"


def shell_cell(component_id, metadata=""):
    return (NODE + metadata + "import json\n"
            f"node = CorvelComponentGraphNode({component_id!r}, 'failing', {FAILING!r}"
            + (", metadata=remote" if metadata else "") + ")\n"
            "node.execute()\n" + REPORT)


@pytest.mark.parametrize("road", ["shell", "pool", "remote"])
def test_a_failure_shows_its_output_then_its_error_on_every_road(notebook, road, request):
    component_id = f"comp-fail-{road}"
    if road == "shell":
        cell = shell_cell(component_id)
    elif road == "remote":
        cell = shell_cell(component_id, request.getfixturevalue("remote_metadata"))
    else:
        cell = pool_cell(component_id, FAILING) + "\nimport json\n" + REPORT
    messages, reply, _ = notebook.execute(cell)
    assert reply["status"] == "ok", reply
    # The run's output, then its error, each shown once as the component's own, under this
    # cell (the messages of this cell only are taken).
    shown = [m["content"]["data"] for m in tagged(messages, component_id)
             if m["msg_type"] == "display_data"]
    kinds = [STDERR if STDERR in data else STDOUT for data in shown]
    assert kinds.count(STDERR) == 1 and kinds[-1] == STDERR, shown
    assert "".join(data[STDOUT] for data in shown[:-1]) == "one\ntwo\n"
    error = shown[-1][STDERR]
    assert "ValueError" in error and "broken on purpose" in error
    report = stream_text(messages).splitlines()[-1]
    status, last_line, captured = json.loads(report)
    assert status == "failed" and "broken on purpose" in last_line
    assert captured == "one\ntwo\n"

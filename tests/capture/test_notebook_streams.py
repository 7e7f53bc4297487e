"""What a notebook sees of a component's two streams, of the output of threads that are not
the component's, and of its interrupt: a real Jupyter server with its default limits, a kernel
of this environment and a websocket client, as in a notebook."""

import time

import pytest
from websocket import WebSocketTimeoutException

from helpers import wait_for

from notebook_client import (NODE, STDERR, STDOUT, component_text, idle_status,
                             no_rate_warning, pool_cell, stream_text)
from notebook_client import notebook, server  # noqa: F401 (fixtures)

PAIRS = 2_000
OUT = "".join(f"out {i:04d}\n" for i in range(PAIRS))
ERR = "".join(f"err {i:04d}\n" for i in range(PAIRS))


def alternating(pause):
    return ("import sys, time\n"
            f"for i in range({PAIRS}):\n"
            "    print(f'out {i:04d}')\n"
            "    print(f'err {i:04d}', file=sys.stderr)\n"
            + (f"    time.sleep({pause})\n" if pause else ""))


@pytest.mark.parametrize("pause", [0, 0.001], ids=["tight", "paused"])
def test_two_streams_at_once_arrive_whole_on_the_shell_road(notebook, pause):
    messages, reply, _ = notebook.execute(
        NODE + f"CorvelComponentGraphNode('comp-alt', 'alt', {alternating(pause)!r}).execute()\n")
    assert reply["status"] == "ok", reply
    assert no_rate_warning(messages)
    # each stream whole and in its own order: as the component's output and as the cell's
    assert component_text(messages, "comp-alt", STDOUT) == OUT
    assert component_text(messages, "comp-alt", STDERR) == ERR
    assert stream_text(messages, "stdout") == OUT
    assert stream_text(messages, "stderr") == ERR


def test_two_streams_at_once_arrive_whole_on_the_pool_road(notebook):
    messages, reply, _ = notebook.execute(pool_cell("comp-alt-pool", alternating(0)))
    assert reply["status"] == "ok", reply
    assert stream_text(messages) == "successful\n"
    assert no_rate_warning(messages)
    assert component_text(messages, "comp-alt-pool", STDOUT) == OUT
    assert component_text(messages, "comp-alt-pool", STDERR) == ERR


# A thread of an earlier cell prints 30 lines over about 1.5 s; halfway it starts a thread
# that prints too. (That one lives on until the end: the kernel tells threads apart by their
# idents, and a thread made later could otherwise take over its ident and its cell.) They
# hold what they use, whatever becomes of the cell's names meanwhile.
EARLIER = """
import threading, time
chatted = threading.Event()
def own_thread(chatted=chatted):
    print("earlier's own")
    chatted.wait(60)
def chatter(threading=threading, time=time, own_thread=own_thread, chatted=chatted):
    for i in range(30):
        print(f"earlier {i:02d}")
        if i == 15:
            threading.Thread(target=own_thread).start()
        time.sleep(0.05)
    chatted.set()
chatty = threading.Thread(target=chatter)
chatty.start()
"""

# The component prints while that thread does, and starts a thread of its own that prints.
MINE = """
import threading, time
def helper():
    print("from my thread")
for i in range(10):
    print(f"mine {i}")
    time.sleep(0.05)
own = threading.Thread(target=helper)
own.start()
own.join()
"""


def test_output_of_an_earlier_cells_thread_stays_with_that_cell(notebook):
    earlier, reply = notebook.finish(notebook.submit(EARLIER))
    assert reply["status"] == "ok", reply
    notebook.others.clear()  # from here on: the messages of cells other than the one waited for
    messages, reply, _ = notebook.execute(
        NODE + f"node = CorvelComponentGraphNode('comp-own', 'own', {MINE!r})\n"
               "node.execute()\n")
    assert reply["status"] == "ok", reply
    _, reply, _ = notebook.execute("chatty.join()\n"
                                   "captured = ''.join(r.text for r in node.captured"
                                   " if r.type == 'stream')\n")
    assert reply["status"] == "ok", reply
    checked, reply, _ = notebook.execute("print(captured, end='')")
    assert reply["status"] == "ok", reply
    captured = stream_text(checked)
    mine = "".join(f"mine {i}\n" for i in range(10)) + "from my thread\n"
    # the component keeps what its run printed, its own thread's line included, and nothing of
    # the earlier cell's thread
    assert captured == mine
    assert component_text(messages, "comp-own") == mine
    assert "earlier" not in stream_text(messages)
    # every line of the earlier cell's thread reached the front end under that cell, untagged
    lines = (stream_text(earlier) + stream_text(notebook.others)).splitlines()
    assert sorted(lines) == sorted([f"earlier {i:02d}" for i in range(30)] + ["earlier's own"])
    assert not any("earlier" in str(m["content"].get("data", "")) for m in notebook.others)


POOL_PRINTS = "import time\nfor i in range(12):\n    print(f'pool {i}')\n    time.sleep(0.1)"
SHELL_PRINTS = "import time\nfor i in range(15):\n    print(f'shell {i}')\n    time.sleep(0.1)"


def test_relayed_output_never_enters_the_running_components_records(notebook):
    """A pool component's output, relayed while a component runs in the shell, keeps its own
    tag and stays out of the shell component's records."""
    cell = NODE + "\n".join([
        "import multiprocessing",
        "from corvel_core.ipython.iosub_relay import CorvelIosubRelay",
        "relay = CorvelIosubRelay(get_ipython())",
        "relay.start()",
        "pool = multiprocessing.get_context('spawn').Pool(1)",
        "try:",
        "    warm = pool.apply_async(int, ('1',)).get(120)",
        f"    pooled = CorvelComponentGraphNode('comp-pooled', 'pooled', {POOL_PRINTS!r})",
        "    handle = pooled.execute_async(pool, relay.iosub_port)",
        f"    shelled = CorvelComponentGraphNode('comp-shelled', 'shelled', {SHELL_PRINTS!r})",
        "    shelled.execute()",
        "    handle.wait(180)",
        "finally:",
        "    pool.terminate()",
        "    pool.join()",
        "    relay.close()",
        "records = ''.join(r.text for r in shelled.captured if r.type == 'stream')",
    ])
    messages, reply, _ = notebook.execute(cell)
    assert reply["status"] == "ok", reply
    checked, reply, _ = notebook.execute("print(records, end='')")
    assert reply["status"] == "ok", reply
    shell_lines = "".join(f"shell {i}\n" for i in range(15))
    pool_lines = "".join(f"pool {i}\n" for i in range(12))
    assert stream_text(checked) == shell_lines
    assert component_text(messages, "comp-shelled") == shell_lines
    assert component_text(messages, "comp-pooled") == pool_lines


TIGHT_LOOP = "i = 0\nwhile True:\n    print(i)\n    i += 1"
INTERRUPTS = 8
# How long the loop runs before the interrupt: long enough for a run's records to make the
# interpreter's garbage collections long, as a run of a few seconds does.
RUN_FOR = 1.5


# An interrupt that has not ended the run by then was lost.
LOST_AFTER = 20.0


def finished(notebook):
    """The requests whose idle status poll() has taken."""
    return {msg_id for msg_id, messages in notebook.early.items()
            if any(idle_status(m) for m in messages)}


def test_every_interrupt_ends_a_component_in_a_tight_print_loop(notebook):
    notebook.execute(NODE)
    ended = 0
    for round_ in range(INTERRUPTS):
        msg_id = notebook.submit(
            f"node = CorvelComponentGraphNode('comp-loop-{round_}', 'loop', {TIGHT_LOOP!r})\n"
            "node.execute()\n")
        printing = []

        def note_printing(msg):
            if not printing and STDOUT in msg["content"].get("data", {}):
                printing.append(time.monotonic())

        try:
            # the first output arrives, then the loop runs on for RUN_FOR before the interrupt
            wait_for(lambda: notebook.poll(msg_id, note_printing) or printing, 60,
                     message="the component never printed")
            while time.monotonic() < printing[0] + RUN_FOR:
                notebook.poll(msg_id, note_printing)
            notebook.interrupt()
            notebook.finish(msg_id, timeout=LOST_AFTER)
            ended += 1
        except (AssertionError, WebSocketTimeoutException):
            # the interrupt was lost: end the cell so that the next round can run
            deadline = time.monotonic() + 120
            while msg_id not in finished(notebook) and time.monotonic() < deadline:
                notebook.interrupt()
                for _ in range(10):
                    notebook.poll(msg_id)
            notebook.finish(msg_id, timeout=60)
        _, reply, _ = notebook.execute("assert node.status.value == 'failed', node.status")
        assert reply["status"] == "ok", reply
    assert ended == INTERRUPTS

"""A component's cell runs in the notebook's own namespace: what the functions it defines
compute, the memory it keeps, `_` after it, an interrupt wherever it lands, and cells that
replace where the shell keeps its namespace. A real Jupyter server runs stock kernels, the test
talks to them over the kernel's websocket as a notebook front end does, and compares with plain
cells and with the exported script run by `python`."""

import random
import subprocess
import sys
import time

import pytest

from corvel_core.misc.templates import ScriptExport
from notebook_client import NODE, Notebook, stream_text
from notebook_client import notebook, server  # noqa: F401 (fixtures)
from test_notebook_failures import (describe, interrupted_at_first_output, interrupted_reply,
                                    kernel_value)

# A parent whose functions read and write the namespace, a child that uses them, and plain cells
# of the notebook afterwards.
PARENT = ("counter = 0\nk = 10\ndef tick():\n    global counter\n    counter += 1\n"
          "f = lambda v: v + k")
CHILD = "k = 1000\ntick()\nprint(f(1), counter)"
LATER = ["tick(); tick()\nprint(counter)", "k = 500\nprint(f(1))"]
RUN_AS_COMPONENTS = NODE + (
    f"parent = CorvelComponentGraphNode('comp-parent', 'parent', {PARENT!r})\n"
    f"child = CorvelComponentGraphNode('comp-child', 'child', {CHILD!r})\n"
    "parent.execute(send_to_front=False)\n"
    "child.execute(non_module_inputs=parent.non_module_outputs, send_to_front=False)\n"
    "print(''.join(r.text for r in child.captured if r.type == 'stream'), end='')")


def printed(notebook, code):
    messages, reply, _ = notebook.execute(code)
    assert reply["status"] == "ok", reply
    return stream_text(messages)


def exported_script_output(tmp_path):
    script = ScriptExport().render(pipeline_name="namespace", parameters={}, components=[
        {"id": "comp-parent", "name": "parent", "code": PARENT},
        {"id": "comp-child", "name": "child", "parents": ["comp-parent"], "code": CHILD}])
    path = tmp_path / "pipeline.py"
    path.write_text(script, encoding="utf-8")
    proc = subprocess.run([sys.executable, str(path)], capture_output=True, text=True,
                          timeout=60, cwd=str(tmp_path))
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def test_functions_of_a_component_compute_as_in_plain_cells_and_the_export(
        notebook, server, tmp_path):
    """A component's functions read and write the notebook's names, as a plain cell's do, and
    a child that rebinds a name its parent's function reads computes what the export does."""
    plain = Notebook(*server)
    try:
        seen_plain = [printed(plain, PARENT) + printed(plain, CHILD)]
        seen_plain += [printed(plain, code) for code in LATER]
    finally:
        plain.close()
    seen = [printed(notebook, RUN_AS_COMPONENTS)] + [printed(notebook, code) for code in LATER]
    assert seen_plain == ["1001 1\n", "3\n", "501\n"]
    assert seen == seen_plain
    assert exported_script_output(tmp_path) == "1001 1\n"


RSS = ("import re\ndef rss():\n    with open('/proc/self/status') as status:\n"
       "        return int(re.search(r'VmRSS:\\s+(\\d+)', status.read()).group(1)) * 1024\n")
SIZE = 200 * 2**20
LOADS = f"data = b'x' * {SIZE}\ndef size():\n    return len(data)"


@pytest.mark.parametrize("road", ["component", "plain"])
def test_three_runs_of_a_cell_that_loads_data_keep_one_copy(notebook, road):
    """Without a collection, a component run three times keeps one copy of what its cell loaded,
    as a plain cell run three times does."""
    printed(notebook, RSS + NODE + f"node = CorvelComponentGraphNode('comp-load', 'loads', "
                                   f"{LOADS!r})\nbefore = rss()")
    for _ in range(3):
        printed(notebook, "node.execute(send_to_front=False)" if road == "component" else LOADS)
    grown = kernel_value(notebook, "[rss() - before, size()]")
    assert grown[1] == SIZE
    assert grown[0] < 1.5 * SIZE, grown


def test_underscores_go_on_updating_after_a_component(notebook):
    for code in ["41", "42", NODE + "node = CorvelComponentGraphNode('comp-v', 'value', "
                 "'6 * 7 + 100')\nvalue = node.execute(send_to_front=False)", "43", "44"]:
        printed(notebook, code)
    assert printed(notebook, "print(_, __, ___)") == "44 43 42\n"
    printed(notebook, "45")
    assert printed(notebook, "print(_, __, ___, value)") == "45 44 43 142\n"


# Many statements, each compiled by the shell on its own: an interrupt lands between two of
# them, while the shell compiles one, as often as in one.
MANY = "print('started')\n" + "\n".join(f"v{i} = {i} + 1" for i in range(30_000))


def test_an_interrupt_between_many_statements_ends_the_run_every_time(notebook):
    printed(notebook, NODE + f"node = CorvelComponentGraphNode('comp-many', 'many', {MANY!r})")
    for attempt in range(10):
        interrupted_at_first_output(notebook, "node", "many", attempt)


# Whether each method that the output tap replaces is the object's own again.
TAP_GONE = ("[getattr(obj.__dict__.get(name), '__func__', getattr(type(obj), name)) is "
            "getattr(type(obj), name) for obj, name in [(sys.stdout, 'write'), "
            "(sys.stderr, 'write'), (get_ipython().display_pub, 'publish'), "
            "(get_ipython().display_pub, 'clear_output')]]")


def reply_to(notebook, msg_id, timeout=30):
    """The reply to a submitted cell. A loop of components publishes faster than a loaded server
    reads, and the kernel's output socket then drops messages (its idle status among them); the
    reply comes on the shell channel, which drops nothing."""
    for msg in notebook.early.pop(msg_id, []):
        if msg["channel"] == "shell":
            return msg["content"]
    deadline = time.monotonic() + timeout
    while True:
        assert time.monotonic() < deadline, f"the cell {msg_id} did not end"
        msg = notebook.receive(deadline)
        if msg["channel"] == "shell" and msg["parent_header"].get("msg_id") == msg_id:
            return msg["content"]


def started_loop(notebook, marker):
    """Submits a loop of components, and gives its message id once it has started (it makes the
    file `marker`: the kernel's output may drop messages while it publishes this fast). The
    kernel aborts a cell that arrives while it still ends the interrupted one before it: that
    one is sent again."""
    loop = (f"open({str(marker)!r}, 'w').close()\nwhile True:\n    for n in nodes:\n"
            "        n.execute(send_to_front=False)")
    deadline = time.monotonic() + 60
    while True:
        msg_id = notebook.submit(loop)
        while not marker.exists():
            assert time.monotonic() < deadline, "the loop did not start"
            notebook.poll(msg_id)
            replies = [m["content"] for m in notebook.early.get(msg_id, [])
                       if m["channel"] == "shell"]
            if replies:
                assert replies[0]["status"] == "aborted", replies[0]
                notebook.early.pop(msg_id)
                break
        else:
            return msg_id


def test_no_interrupt_is_lost_in_a_storm_on_a_loop_of_components(notebook, tmp_path):
    """Interrupts that land anywhere in a loop of small components each end the cell, and leave
    nothing of the output tap behind."""
    printed(notebook, NODE + "import sys\nnodes = [CorvelComponentGraphNode(f'comp-{i}', "
                             "f'small {i}', f'x = {i}\\nprint(x)\\nx') for i in range(2)]")
    rng = random.Random(38)
    for attempt in range(150):
        msg_id = started_loop(notebook, tmp_path / f"started-{attempt}")
        # Spread where the interrupt lands in the loop.
        time.sleep(rng.uniform(0, 0.02))
        notebook.interrupt()
        reply = reply_to(notebook, msg_id)
        assert interrupted_reply(reply), (attempt, reply)
    assert kernel_value(notebook, TAP_GONE) == [True] * 4
    assert printed(notebook, "print(41)\nnodes[0].execute(send_to_front=False)\n"
                             "print(nodes[0].status.value)") == "41\nsuccessful\n"


# Cells that break their run or the namespace it gives back, each followed by a plain cell and
# a component run.
ODD_VALUE = ("class Odd:\n    @property\n    def __class__(self):\n"
             "        raise ValueError('no class here')\nodd = Odd()")
REPLACING = {
    "main module": "import sys, types\nsys.modules['__main__'] = types.ModuleType('elsewhere')",
    "user_ns": "get_ipython().user_ns = {'replaced': True}",
    "user_module": "import types\nget_ipython().user_module = types.ModuleType('elsewhere')",
}
PLACES = ("[sys.modules['__main__'] is get_ipython().user_module, "
          "get_ipython().user_ns is get_ipython().user_module.__dict__, _]")


def after_a_hostile_cell(notebook):
    """A plain cell and a component run after a hostile cell: both as in a fresh kernel."""
    printed(notebook, "40 + 2")
    assert kernel_value(notebook, PLACES) == [True, True, 42]
    assert printed(notebook, "after = CorvelComponentGraphNode('comp-after', 'after', "
                             "'y = 2\\ny * 21')\nprint(after.execute(send_to_front=False))") \
        == "42\n"


def test_a_value_whose_class_cannot_be_read_fails_the_run(notebook):
    printed(notebook, NODE + "import sys\nfrom corvel_core.executors.node_runner import "
                             "execute_in_shell\nfrom corvel_core.misc.models import "
                             "CorvelExecutionRequestModel\n"
                             f"odd = CorvelComponentGraphNode('comp-odd', 'odd', {ODD_VALUE!r})")
    assert printed(notebook, "print(odd.execute(send_to_front=False))") == "None\n"
    status, last_line, _ = kernel_value(notebook, describe("odd"))
    assert status == "failed" and "ValueError" in last_line and "no class here" in last_line
    assert kernel_value(notebook, (
        "[execute_in_shell(ipython_shell=get_ipython(), request=CorvelExecutionRequestModel("
        f"cell_code={ODD_VALUE!r}), send_to_front=False).status.value, 'odd' in globals(), "
        "'Odd' in globals()]")) == [500, True, False]
    after_a_hostile_cell(notebook)


@pytest.mark.parametrize("code", REPLACING.values(), ids=REPLACING.keys())
def test_a_cell_that_replaces_the_shells_namespace_leaves_later_runs_whole(notebook, code):
    printed(notebook, NODE + "import sys\n"
                             f"node = CorvelComponentGraphNode('comp-r', 'replaces', {code!r})\n"
                             "node.execute(send_to_front=False)")
    assert kernel_value(notebook, "node.status.value") == "successful"
    after_a_hostile_cell(notebook)

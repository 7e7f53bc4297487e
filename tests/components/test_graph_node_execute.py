"""Synchronous execution in a real interactive shell: results, failures, what is shown and
pushed, a three-cell pipeline, and the component left FAILED when a step raises."""

import re

import pytest

from helpers import InThread, gated_cell, started_on
from node_helpers import store_keys, write_store
from corvel_core.components import CorvelComponentGraphNode
from corvel_core.misc import CorvelNodePhase, CorvelPipelineError, CorvelSpillPhase
from corvel_core.misc.models import CorvelComponentMetadataModel

LABEL = "\033[0;31mCorvelPipelineError\033[0m: "


def test_successful_run(make_node, shell, capsys):
    node = make_node("import math\nroot = math.sqrt(value)\nprint('root', root)\nroot * scale",
                     name="stats")
    result = node.execute({"np": "__import__('math')", "os.path": "import os.path"},
                          {"value": 16.0}, {"scale": 2})
    assert result == 8.0 and node.last_output == 8.0
    assert node.status is CorvelNodePhase.SUCCESSFUL
    assert node._import_statements == ["np = __import__('math')", "import os.path"]
    assert node._non_module_inputs_names == ["value"]
    assert node._non_module_outputs_names == ["value", "root"]
    assert sorted(node.module_statements) == ["math", "np", "os"]
    assert node.outputs == {"math": __import__("math"), "np": __import__("math"),
                            "os": __import__("os"), "value": 16.0, "root": 4.0}
    # The outputs are in the user's namespace, the run's inputs and parameters are not.
    assert shell.user_ns["root"] == 4.0 and shell.user_ns["math"] is __import__("math")
    assert [r.text for r in node.captured][:4] == ["root", " ", "4.0", "\n"]
    # A local run shows its output live only; nothing is replayed afterwards.
    assert capsys.readouterr().out.startswith("root 4.0\n")
    assert node.exception_msg is None and node.spill_phase is CorvelSpillPhase.UNCACHED


def test_defaults_and_parameters(make_node):
    node = make_node("has_scale = 'scale' in dir()\nhas_scale")
    assert node.execute(send_to_front=False) is False
    assert node._import_statements == [] and node._non_module_inputs_names == []
    assert node.execute(parameters={"scale": 1}, send_to_front=False) is True
    assert "scale" not in node.outputs


@pytest.mark.parametrize("argument,value", [
    ("module_statements", [("a", "b")]),
    ("non_module_inputs", "x"),
    ("parameters", 3),
])
def test_refuses_maps_of_other_types(make_node, argument, value):
    node = make_node()
    with pytest.raises(TypeError, match=argument):
        node.execute(**{argument: value})
    assert node.status is CorvelNodePhase.INVALID


@pytest.mark.parametrize("send_to_front", [True, False])
def test_failing_cell(make_node, shell, capsys, send_to_front):
    node = make_node("print('before')\nraise ValueError('cell broke')", name="broken")
    shell.user_ns["keep_me"] = 1
    assert node.execute(send_to_front=send_to_front) is None
    assert node.status is CorvelNodePhase.FAILED
    assert node.outputs is None and node._import_statements is None
    # What the cell printed before its error stays with the failure.
    assert "".join(r.text for r in node.captured) == "before\n"
    lines = node.exception_msg
    assert any("ValueError" in line and "cell broke" in line for line in lines)
    out, err = capsys.readouterr()
    if send_to_front:
        # The shell's own rendering of the error is no output of the cell: the error is shown
        # once, after the output.
        assert out == "before\n" and err == "\n".join(lines)
    else:
        assert out == "" and err == ""
    assert shell.user_ns["keep_me"] == 1
    assert isinstance(node.exception, CorvelPipelineError)
    # The stored form keeps the failure's output too.
    rebuilt = CorvelComponentGraphNode.from_model(node.to_model())
    assert rebuilt.status is CorvelNodePhase.FAILED
    assert [r.text for r in rebuilt.captured] == [r.text for r in node.captured]


def test_a_new_run_clears_the_disk_store(make_node, tmp_path):
    node = make_node("x = 1", metadata=CorvelComponentMetadataModel(diskcache=True))
    write_store(tmp_path, node.id, node.cell_code, outputs={"x": "stored"})
    assert node.load_diskcache(str(tmp_path))
    node.execute(send_to_front=False)
    assert store_keys(tmp_path) == [] and node.spill_phase is CorvelSpillPhase.UNCACHED
    assert node.outputs == {"x": 1}


class CorvelComponentBrokenDisk(CorvelComponentGraphNode):
    """A component whose disk store fails after the result is in memory."""

    def clear_diskcache(self, rmtree=False):
        raise OSError("disk gone")


class CorvelComponentBrokenLoad(CorvelComponentGraphNode):
    def load_memory_cache(self, cache):
        raise KeyboardInterrupt


@pytest.mark.parametrize("cls,error,line4,raised_at", [
    (CorvelComponentBrokenDisk, OSError, LABEL + "disk gone",
     ("in clear_diskcache", 'raise OSError("disk gone")')),
    (CorvelComponentBrokenLoad, KeyboardInterrupt, LABEL + "Interrupted at component 'cell'",
     ("in load_memory_cache", "raise KeyboardInterrupt")),
])
def test_an_escaping_error_leaves_the_component_failed(make_node, cls, error, line4, raised_at):
    """Whatever step raises, the component ends FAILED with that error's lines (never
    RUNNING), and the error still reaches the caller. The frames line shows where it was
    raised: the frame of the step that raised."""
    node = make_node("x = 1", cls=cls)
    with pytest.raises(error):
        node.execute(send_to_front=False)
    assert node.status is CorvelNodePhase.FAILED
    assert len(node.exception_msg) == 4 and node.exception_msg[3] == line4
    assert error.__name__ in node.exception_msg[1]
    frames = node.exception_msg[2]
    for text in raised_at:
        assert text in frames


def test_an_escaping_error_after_an_earlier_failure(make_node):
    node = make_node("x = 1", cls=CorvelComponentBrokenDisk)
    try:
        raise ValueError("earlier")
    except ValueError as exc:
        node.handle_error(exc)
    with pytest.raises(OSError):
        node.execute(send_to_front=False)
    assert node.exception_msg[3] == LABEL + "disk gone"


def test_three_cell_pipeline(make_node, shell, monkeypatch):
    """Module statements and values flow from the parents' outputs to a child's inputs; an
    edit and a parent change invalidate; a failing cell shows only the user's frames."""
    load = make_node("import statistics\nvalues = [3, 1, 4, 1, 5]", name="load")
    stats = make_node("mean = statistics.mean(values)\nmean", name="stats")
    report = make_node("line = f'mean={mean:.1f} of {len(values)}'\nline", name="report")
    stats.add_parent(load.id, load.name)
    report.add_parent(load.id, load.name)
    report.add_parent(stats.id, stats.name)

    def inputs(*parents):
        modules, values = {}, {}
        for parent in parents:
            modules.update(parent.module_statements or {})
            values.update(parent.non_module_outputs or {})
        return modules, values

    assert load.execute(send_to_front=False) is None
    assert stats.execute(*inputs(load), send_to_front=False) == 2.8
    assert report.execute(*inputs(load, stats), send_to_front=False) == "mean=2.8 of 5"
    assert report._import_statements == [f"statistics = {load.module_statements['statistics']}"]
    assert report._non_module_inputs_names == ["values", "mean"]

    stats.cell_code = "mean = statistics.median(values)\nmean"
    assert stats.status is CorvelNodePhase.INVALID and stats.outputs is None
    assert stats.execute(*inputs(load), send_to_front=False) == 3
    report.remove_parent(stats.id)
    assert report.status is CorvelNodePhase.INVALID

    report.cell_code = "total = sum(values)\nresult = total / missing_name"
    assert report.execute(*inputs(load), send_to_front=False) is None
    assert report.status is CorvelNodePhase.FAILED
    shown = []
    monkeypatch.setattr(shell, "_showtraceback", lambda etype, value, stb: shown.append(stb))
    shell.user_ns["failed"] = report.exception
    shell.run_cell("raise failed", store_history=False)
    assert shown == [report.exception_msg]
    text = re.sub(r"\x1b\[[0-9;]*m", "", "\n".join(shown[0]))
    assert "missing_name" in text and "NameError" in text and "sum(values)" in text
    for machinery in ("run_routines", "interactiveshell.py", "graph_node", "raise failed"):
        assert machinery not in text


NOT_RUN = ("' was not run: its shell is running another component now (in another thread, or "
           "in the cell code that calls this one), and a shell runs one component at a time.")


@pytest.mark.parametrize("target", ["another component", "its own component"])
def test_a_cell_that_runs_a_component_on_its_own_shell(make_node, shell, target):
    """The inner run is refused before the inner component changes: the outer run's result,
    captured text, outputs and import lines are its own."""
    inner = make_node("leaked = 'inner value'\nprint(leaked)\nleaked", name="inner")
    outer = make_node("try:\n"
                      "    component.execute()\n"
                      "except RuntimeError as error:\n"
                      "    refused = str(error)\n"
                      "print('outer')\n"
                      "answer = 42\n"
                      "answer", name="outer")
    component = inner if target == "another component" else outer
    assert outer.execute({"os.path": "import os.path"}, {"component": component}) == 42
    assert outer.status is CorvelNodePhase.SUCCESSFUL
    assert outer.outputs["refused"] == "Component '" + component.name + NOT_RUN
    assert "leaked" not in outer.outputs and "leaked" not in shell.user_ns
    assert outer.last_output == 42 and outer._import_statements == ["import os.path"]
    assert outer._non_module_inputs_names == ["component"]
    text = "".join(record.text for record in outer.captured)
    assert text.startswith("outer\n") and "inner value" not in text
    assert inner.status is CorvelNodePhase.INVALID and inner.outputs is None


def test_a_cell_whose_inner_run_is_refused_fails_with_lines_that_say_why(make_node):
    inner = make_node("x = 1", name="inner")
    outer = make_node("component.execute()", name="outer")
    assert outer.execute(non_module_inputs={"component": inner}, send_to_front=False) is None
    assert outer.status is CorvelNodePhase.FAILED
    text = re.sub(r"\x1b\[[0-9;]*m", "", "\n".join(outer.exception_msg))
    assert "RuntimeError: Component 'inner" + NOT_RUN in text


def test_a_second_thread_is_told_that_another_component_runs_on_the_shell(make_node, tmp_path):
    started, release = tmp_path / "started", tmp_path / "release"
    slow = make_node(gated_cell(started, release), name="slow")
    other = make_node("x = 1", name="other")
    first = InThread(lambda: slow.execute(send_to_front=False))
    try:
        started_on(started)
        with pytest.raises(RuntimeError) as refused:
            other.execute(send_to_front=False)
        assert str(refused.value) == "Component 'other" + NOT_RUN
    finally:
        release.touch()
    assert first.outcome() == ("long cell done", None)


def test_a_cell_that_leaves_a_name_other_than_a_str_fails(make_node, shell):
    node = make_node("y = 3\nglobals()[1] = 2", name="odd name")
    assert node.execute(send_to_front=False) is None
    assert node.status is CorvelNodePhase.FAILED
    text = re.sub(r"\x1b\[[0-9;]*m", "", "\n".join(node.exception_msg))
    assert ("TypeError: The cell left a name that is not a str in its namespace: 1 (int). "
            "Variable names must be str.") in text
    assert 1 not in shell.user_ns and "y" not in shell.user_ns


def interrupt_here(*args, **kwargs):
    """Interrupts the process as the front end does, from wherever it is called."""
    import signal
    signal.raise_signal(signal.SIGINT)


@pytest.mark.parametrize("where", ["pre_run_cell", "post_run_cell", "post_execute", "format_code"])
def test_an_interrupt_that_lands_outside_the_cells_code_ends_the_run(
        make_node, shell, monkeypatch, where):
    """IPython swallows an interrupt in its event hooks; one in the run's own steps is held back
    until the step is done. Either way the run ends as an interrupt, and execute raises it."""
    from corvel_core.executors.node_runner import run_routines
    if where == "format_code":
        real = run_routines.format_code

        def format_code(code):
            interrupt_here()
            return real(code)
        monkeypatch.setattr(run_routines, "format_code", format_code)
    else:
        shell.events.register(where, interrupt_here)
    node = make_node("print('ran')\nx = 1")
    try:
        with pytest.raises(KeyboardInterrupt):
            node.execute(send_to_front=False)
    finally:
        monkeypatch.undo()
        if where != "format_code":
            shell.events.unregister(where, interrupt_here)
    assert node.status is CorvelNodePhase.FAILED
    assert node.exception_msg[-1] == LABEL + "Interrupted at component 'cell'"
    assert "x" not in shell.user_ns
    # The shell's own handler is back: the next run is not held up by the last one's.
    assert node.execute(send_to_front=False) is None and node.status is CorvelNodePhase.SUCCESSFUL

"""The pipeline error and its traceback picking, against tracebacks that a real
IPython shell produces for failing cells."""

import re
import subprocess
import sys
import uuid

import pytest

from corvel_core.misc import CorvelPipelineError
import pipeline_standin as standin

DIRECT_CAUSE = "\nThe above exception was the direct cause of the following exception:\n"
ANOTHER_EXC = "\nDuring handling of the above exception, another exception occurred:\n"
GREEN, RED, RESET = "\x1b[32m", "\x1b[31m", "\x1b[0m"
ANSI = re.compile(r"\x1b\[[0-9;]*m")
UUID = "123e4567-e89b-42d3-a456-426614174000"
MACHINERY = ("_machinery_", "_last_expr_machinery_", "run_cell", "run_last_expr", "run_code")


def plain(text):
    return ANSI.sub("", text)


def failed_component(shell, code):
    """A real component whose cell failed in the shell: FAILED, with its run's error lines."""
    from corvel_core.components import CorvelComponentGraphNode

    node = CorvelComponentGraphNode(str(uuid.uuid4()), "cell", code, ipython_shell=shell)
    assert node.execute(send_to_front=False) is None
    assert node.exception_msg
    return node


def run(shell, shown, code, **names):
    shell.user_ns.update(standin=standin, shell_=shell, **names)
    result = shell.run_cell(code, store_history=False)
    assert isinstance(result.error_in_exec, CorvelPipelineError)
    assert shown, "the shell showed no traceback"
    return result.error_in_exec, shown[-1][0], shown[-1][1]


# --- construction ------------------------------------------------------------------

def test_constructor_keeps_arguments():
    node, shell = standin.StandInComponent(), object()
    lines = ["a", "b"]
    error = CorvelPipelineError("msg", 2, failed_node=node, picked_stb=lines, ipython_shell=shell)
    assert error.args == ("msg", 2)
    assert error.failed_node is node
    assert error.picked_stb is lines
    assert error._ipython_shell is shell
    assert CorvelPipelineError.__doc__ == "Exception to be raised when one of the ancestors has an error"
    assert CorvelPipelineError.__bases__ == (Exception,)


@pytest.mark.parametrize("given", [None, []])
def test_nothing_picked_yet_is_a_new_empty_list(given):
    error = CorvelPipelineError(picked_stb=given)
    assert error.picked_stb == [] and error.picked_stb is not given
    assert error.failed_node is None and error._ipython_shell is None


@pytest.mark.parametrize("bad", ["line", ("a",), {"a": 1}, 3])
def test_picked_stb_must_be_a_list(bad):
    with pytest.raises(TypeError):
        CorvelPipelineError(picked_stb=bad)


def test_given_lines_are_returned_as_they_are():
    lines = ["\x1b[31mline\x1b[0m"]
    error = CorvelPipelineError(picked_stb=lines)
    # No shell, no component, no exception being handled: the formatter is never asked.
    assert error._render_traceback_() is lines
    assert error._render_traceback_() is lines


def test_error_with_lines_is_shown_by_the_shell(shell, shown):
    lines = ["first line", "second line"]
    shell.user_ns["lines"] = lines
    result = shell.run_cell(
        "from corvel_core.misc import CorvelPipelineError\n"
        "raise CorvelPipelineError(picked_stb=lines)", store_history=False)
    assert isinstance(result.error_in_exec, CorvelPipelineError)
    assert shown[-1][1] is lines


# --- picking from real tracebacks --------------------------------------------------

def test_usual_case_keeps_only_the_user_frames(shell, shown):
    node = failed_component(shell, "y = 1 / 0")
    error, raw, stb = run(shell, shown, 'standin.run_cell(node, shell_, "y = 1 / 0")', node=node)

    # The machinery frames were there, and are gone.
    assert any(name in plain(entry) for entry in raw for name in MACHINERY)
    assert not any(name in plain(entry) for entry in stb for name in MACHINERY)

    assert stb[0] == raw[0] and set(plain(stb[0])) == {"-"}
    assert plain(stb[1]).startswith("ZeroDivisionError")
    raw_frame = plain(next(e for e in raw if "corvel_cell_wrapper" in plain(e))).split("\n")
    assert "# BEGIN code cell on" in raw_frame[1] and "# END code cell on" in raw_frame[3]
    frame = plain(stb[2]).split("\n")
    assert frame[0] == raw_frame[0]
    assert frame[0].startswith("File /corvel/cells/") and "corvel_cell_wrapper" in frame[0]
    # Header, the failing line, the empty last line: wrapper lines and markers removed.
    assert len(frame) == 3 and "----> " in frame[1] and "y = 1 / 0" in frame[1] and frame[2] == ""
    assert plain(stb[3]) == "ZeroDivisionError: division by zero"
    assert stb[4] == DIRECT_CAUSE
    assert plain(stb[5]) == "CorvelPipelineError: component failed"
    assert len(stb) == 6

    # Picked once, handed to the component, and returned from then on: the component's
    # error lines are now the picked ones, and so are those of the error it gives out.
    assert error.picked_stb is stb
    assert node._exception_msg is stb and node.exception_msg is stb
    assert error._render_traceback_() is stb
    assert node.exception._render_traceback_() is stb


def test_nested_part_is_kept(shell, shown):
    node = standin.StandInComponent()
    cell = "try:\n    1 / 0\nexcept Exception:\n    undefined_name"
    error, raw, stb = run(shell, shown, "standin.run_cell(node, shell_, cell)", node=node, cell=cell)
    assert raw.count(ANOTHER_EXC) == 1
    a = raw.index(ANOTHER_EXC)
    # Everything up to the header of the exception raised while handling.
    assert stb[: a + 2] == raw[: a + 2]
    assert plain(stb[a + 1]).startswith("NameError")
    assert "undefined_name" in plain(stb[a + 2]) and "corvel_cell_wrapper" in plain(stb[a + 2])
    assert plain(stb[a + 3]) == "NameError: name 'undefined_name' is not defined"
    assert stb[a + 4:] == [DIRECT_CAUSE, raw[-1]]
    assert not any(name in plain(entry) for entry in stb for name in MACHINERY)


def test_two_nested_parts_cut_at_the_last(shell, shown):
    node = standin.StandInComponent()
    cell = ("try:\n    1 / 0\nexcept Exception:\n    try:\n        {}['k']\n"
            "    except KeyError:\n        undefined_name")
    error, raw, stb = run(shell, shown, "standin.run_cell(node, shell_, cell)", node=node, cell=cell)
    assert raw.count(ANOTHER_EXC) == 2
    a = len(raw) - 1 - raw[::-1].index(ANOTHER_EXC)
    assert stb[: a + 2] == raw[: a + 2]
    assert stb[0:2] == raw[0:2]
    assert plain(stb[-1]) == "CorvelPipelineError: component failed"


def test_earlier_direct_cause_ends_the_middle_part(shell, shown):
    node = standin.StandInComponent()
    cell = "raise ValueError('inner') from KeyError('k')"
    error, raw, stb = run(shell, shown, "standin.run_cell(node, shell_, cell)", node=node, cell=cell)
    assert raw.count(DIRECT_CAUSE) == 2
    # The component's own exception and its frames come after the first marker:
    # only the general part and the last entry are left.
    assert stb == raw[0:2] + raw[-1:]
    assert not any("ValueError" in plain(entry) for entry in stb)


def test_last_expression_case_adds_the_expression(shell, shown):
    # The expression comes from the component's own cell code.
    node = failed_component(shell, "a = 1\nb = 's'\na + b")
    assert node.last_expr == "a + b"
    error, raw, stb = run(shell, shown, 'standin.run_last_expr(node, shell_, "a + b", {"a": 1, "b": "s"})',
                          node=node)
    assert plain(stb[1]).startswith("TypeError")
    assert plain(stb[2]).startswith("File <string>:1")
    assert stb[2].endswith("\n" + GREEN + "---> --     " + RESET + "a + b\n")
    assert plain(stb[3]).startswith("TypeError: unsupported operand")
    assert stb[4:] == [DIRECT_CAUSE, raw[-1]]
    assert node._exception_msg is stb and node.exception_msg is stb


def test_syntax_error_cause_gets_the_offending_text(shell, shown):
    node = standin.StandInComponent()
    error, raw, stb = run(shell, shown,
                          'standin.run_compile(node, shell_, "x = = 1")', node=node)
    cause = error.__cause__
    assert isinstance(cause, SyntaxError)
    assert cause.msg == "invalid syntax" + "\n -> " + RED + "x = = 1\n"
    assert stb[0:2] == raw[0:2] and stb[-1] == raw[-1]
    assert node._exception_msg is stb


def test_syntax_error_without_text_is_left_alone(shell):
    node = standin.StandInComponent()
    cause = SyntaxError("bad thing")
    assert cause.text is None
    try:
        try:
            raise cause
        except SyntaxError as exc:
            raise CorvelPipelineError("failed", failed_node=node, ipython_shell=shell) from exc
    except CorvelPipelineError as error:
        # Not the syntax case: the usual case then finds too short a traceback.
        with pytest.raises(IndexError):
            error._render_traceback_()
    assert cause.msg == "bad thing"


def test_syntax_error_cause_wins_over_a_clash_message(shell, shown):
    node = standin.StandInComponent()
    message = ("Clash: 'Component a' and 'Component b' share the same 'symbol x' with the "
               "other, but different values")
    error, raw, stb = run(shell, shown, 'standin.run_compile(node, shell_, "x = = 1", msg)',
                          node=node, msg=message)
    d = raw.index(DIRECT_CAUSE)
    # Eight entries skipped, not the clash case's three.
    assert stb == raw[0:2] + raw[8 : d + 1] + raw[-1:]
    assert "\n -> " + RED + "x = = 1" in error.__cause__.msg


CLASHES = [
    "Clash: 'Component a' and 'Component b' share the same 'symbol x' with the other, but different values",
    "'np/array' is numpy.ndarray, which differs from 'np.'",
]


@pytest.mark.parametrize("message", CLASHES)
def test_clash_case_keeps_the_wrapper_lines(shell, shown, message):
    node = standin.StandInComponent()
    error, raw, stb = run(shell, shown, "standin.run_clash(node, shell_, msg, 'y = 1 / 0')",
                          node=node, msg=message)
    d = raw.index(DIRECT_CAUSE)
    # One machinery frame is skipped; the others and the wrapper's frame stay unfiltered.
    assert stb == raw[0:2] + raw[3 : d + 1] + raw[-1:]
    assert "_machinery_1" in plain(stb[2])
    wrapper_frame = next(e for e in stb if "corvel_cell_wrapper" in plain(e))
    assert "# BEGIN code cell on" in wrapper_frame and "# END code cell on" in wrapper_frame
    assert node._exception_msg is stb


def test_hook_without_shell_returns_a_new_empty_list():
    node = standin.StandInComponent()
    try:
        try:
            compile("x = = 1", "<cell>", "exec")
        except SyntaxError as exc:
            raise CorvelPipelineError("failed", failed_node=node) from exc
    except CorvelPipelineError as error:
        first = error._render_traceback_()
        second = error._render_traceback_()
        assert first == [] and second == [] and first is not second
        assert error.picked_stb == [] and node._exception_msg is None
        # The cause was extended on each call all the same.
        assert error.__cause__.msg.count("\n -> ") == 2


def test_hook_failures(shell):
    error = CorvelPipelineError("x", failed_node=standin.StandInComponent(), ipython_shell=shell)
    with pytest.raises(AttributeError):
        error._render_traceback_()  # no exception being handled

    try:
        raise CorvelPipelineError("x", failed_node=standin.StandInComponent(), ipython_shell=shell)
    except CorvelPipelineError as raised:
        with pytest.raises(ValueError):  # not raised from another exception
            raised._render_traceback_()
        assert raised.picked_stb == []


def test_syntax_error_cause_whose_msg_takes_no_text(shell):
    cause = SyntaxError("bad")
    cause.text, cause.msg = "x = = 1", None
    try:
        try:
            raise cause
        except SyntaxError as exc:
            raise CorvelPipelineError("x", failed_node=standin.StandInComponent(),
                                      ipython_shell=shell) from exc
    except CorvelPipelineError as error:
        with pytest.raises(TypeError):
            error._render_traceback_()
        assert error.picked_stb == []


def test_module_imports_and_leaves_the_component_module_alone():
    code = (
        "import sys\n"
        "import corvel_core.misc.error as m\n"
        "from colorama import Fore, Style\n"
        "from IPython.terminal.interactiveshell import InteractiveShell\n"
        "import typing\n"
        "assert m.Fore is Fore and m.Style is Style and m.InteractiveShell is InteractiveShell\n"
        "for name in ('TYPE_CHECKING', 'Any', 'List', 'Optional'):\n"
        "    assert getattr(m, name) is getattr(typing, name), name\n"
        "assert m.os is __import__('os') and m.re is __import__('re') and m.sys is sys\n"
        "assert not [n for n in sys.modules if n.startswith('corvel_core.components')]\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr


def test_hook_without_component_stores_then_fails(shell):
    try:
        try:
            standin._machinery_1(standin.make_wrapper("y = 1 / 0"))
        except ZeroDivisionError as exc:
            raise CorvelPipelineError("x", ipython_shell=shell) from exc
    except CorvelPipelineError as error:
        with pytest.raises(AttributeError):
            error._render_traceback_()
        stored = error.picked_stb
        assert stored and plain(stored[-1]) == "CorvelPipelineError: x"
        assert error._render_traceback_() is stored


def test_formatter_result_must_be_a_list(shell, monkeypatch):
    formatter = shell.InteractiveTB
    original = formatter.structured_traceback
    monkeypatch.setattr(formatter, "structured_traceback", lambda *a: tuple(original(*a)))
    try:
        try:
            1 / 0
        except ZeroDivisionError as exc:
            raise CorvelPipelineError(failed_node=standin.StandInComponent(), ipython_shell=shell) from exc
    except CorvelPipelineError as error:
        with pytest.raises(TypeError):
            error._render_traceback_()


# --- the filter and the finder -----------------------------------------------------

START = f"\x1b[1;32m      3\x1b[0m     # BEGIN code cell on {UUID}"
END = f"\x1b[1;32m      5\x1b[0m     # END code cell on {UUID}"
HEADER = "File \x1b[0;32m/corvel/cells/x.py:4\x1b[0m, in corvel_cell_wrapper()"
WRAPPER_LINE = "\x1b[1;32m      2\x1b[0m     parent_value = 1"
ARROW = "\x1b[0;32m----> 4\x1b[0m     y = 1 / 0"

FILTER_CASES = [
    # (entry lines, expected lines)
    ([HEADER, WRAPPER_LINE, START, ARROW, END, ""], [HEADER, ARROW, ""]),
    ([HEADER, ARROW, ""], [HEADER, ARROW, ""]),
    (["no line feed"], ["no line feed"]),
    ([HEADER, ARROW, END, "after"], [HEADER, ARROW, "after"]),  # end without start
    ([HEADER, START, ARROW, START, END, END], [HEADER, ARROW, START, END]),
    ([HEADER, START.replace(UUID, UUID.upper()), ARROW, END],
     [HEADER, START.replace(UUID, UUID.upper()), ARROW]),  # uppercase UUID: no marker
    ([START, ARROW, END], [START, ARROW]),  # a start marker on line 0 counts as none
]


@pytest.mark.parametrize("lines,expected", FILTER_CASES)
def test_filter(lines, expected):
    error = CorvelPipelineError()
    out = error._filter_corvel_part_on_stb(picked_stb=["\n".join(lines), "untouched"])
    assert out == ["\n".join(expected), "untouched"]


@pytest.mark.parametrize("lines,is_start,expected", [
    ([HEADER, START, END], True, 1),
    ([HEADER, START, END], 1, 1),
    ([HEADER, START, END], False, 2),
    ([HEADER, START, END], 0, 2),
    ([], True, 0),
    ([START], True, 0),
    ([HEADER, ARROW], False, 0),
    ([HEADER, f"# BEGIN code cell on {UUID[:-1]}"], True, 0),
])
def test_finder(lines, is_start, expected):
    assert CorvelPipelineError()._find_corvel_code_idx(lines, is_start=is_start) == expected


@pytest.mark.parametrize("call", [
    lambda e: e._filter_corvel_part_on_stb(picked_stb="text"),
    lambda e: e._filter_corvel_part_on_stb(picked_stb=("a",)),
    lambda e: e._find_corvel_code_idx("a\nb", is_start=True),
])
def test_filter_and_finder_take_lists(call):
    with pytest.raises(TypeError):
        call(CorvelPipelineError())

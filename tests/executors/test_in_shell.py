"""execute_in_shell against a real InteractiveShell."""

import re
import sys
from http import HTTPStatus

import pytest

from corvel_core.executors.node_runner import execute_in_shell
from helpers import poll
from helpers import run as run_in_kernel
from helpers import stock_kernel
from corvel_core.executors.node_runner import run_routines
from corvel_core.misc.models import CorvelExecutionRequestModel

SHELL_INIT_LOCALS = [
    "__name__", "__doc__", "__package__", "__loader__", "__spec__", "__builtin__",
    "__builtins__", "__annotations__", "_ih", "_oh", "_dh", "In", "Out", "get_ipython",
    "exit", "quit", "open",
]
LOG_PREFIX = "[CorvelComponentName="
SHELL_BUSY = ("The shell is running a cell now: a cell cannot start another execution on the "
              "shell that runs it.")
NAME_NOT_STR = "TypeError: The cell left a name that is not a str in its namespace: "


class Undecidable:
    """An input whose equality test raises, as an array's truth value does."""

    def __eq__(self, other):
        raise ValueError("ambiguous")


@pytest.fixture
def user_ns(shell):
    """Gives the shell a user namespace with a few names of the user's own, checked after."""
    shell.user_ns["users_own"] = object()
    shell.user_ns["users_list"] = [1]
    before = dict(shell.user_ns)
    yield shell.user_ns
    after = dict(shell.user_ns)
    assert after.keys() == before.keys()
    assert all(after[name] is before[name] for name in before)
    for name in ("users_own", "users_list"):
        shell.user_ns.pop(name)


def run(shell, code, **fields):
    request = CorvelExecutionRequestModel(cell_code=code, **fields)
    return execute_in_shell(ipython_shell=shell, request=request, send_to_front=False,
                            verbose=False, metadata={"component_id": "c1", "component_name": "N"})


def test_shell_init_locals_is_the_fresh_namespace_list():
    assert run_routines.SHELL_INIT_LOCALS == SHELL_INIT_LOCALS
    assert type(run_routines.SHELL_INIT_LOCALS) is list


def test_success_injects_parents_and_splits_outputs(shell, user_ns):
    code = "\n".join([
        "import math",
        "class K: pass",
        "def f(x): return x",
        "inst = K()",
        "b = len",
        "total = a + p + js.loads('1')",
        "unchanged = unchanged",
        "changed = changed + 1",
        "print('hello')",
        "total",
    ])
    response = run(shell, code,
                   module_statements={"js": "__import__('json')"},
                   non_module_inputs={"a": 1, "unchanged": [1, 2], "changed": 5, "odd": Undecidable()},
                   parameters={"p": 10}, credentials={"token": "secret"})
    assert response.status == HTTPStatus.OK
    assert response.message is None
    result = response.result
    assert result.exception_msg is None
    assert result.last_output == 12
    assert list(result.non_module_outputs) == [
        "a", "unchanged", "changed", "odd", "K", "f", "inst", "b", "total"]
    assert result.non_module_outputs["changed"] == 6
    assert list(result.module_statements) == ["js", "math"]
    summary = result.outputs_summary
    assert summary.classes == ["K"]
    assert summary.functions == ["f"]
    assert summary.objects == ["changed", "inst", "b", "total"]
    assert summary.modules == ["math"]
    assert [(r.type, r.name, r.text) for r in result.captured[:2]] == [
        ("stream", "stdout", "hello"), ("stream", "stdout", "\n")]
    # The module statements bring the modules back.
    namespace = {}
    exec(f"js = {result.module_statements['js']}\nmath = {result.module_statements['math']}",
         namespace)
    assert namespace["math"].sqrt(4) == 2


def test_import_code_follows_the_dot_rule(shell, user_ns):
    response = run(shell, "x = os.path.join('a', 'b') + j.dumps(1)",
                   module_statements={"os.path": "import os.path", "j": "__import__('json')"})
    assert response.status == HTTPStatus.OK
    assert response.result.non_module_outputs["x"] == "a/b1"
    assert set(response.result.module_statements) == {"os", "j"}
    assert response.result.outputs_summary.modules == ["os"]


@pytest.mark.parametrize("name,is_output", [
    ("_", False), ("__", False), ("_i3", False), ("_12", False), ("___i1", False),
    ("_x", True), ("y_", True), ("_ix", True),
    # Any decimal digit counts, a superscript is none; the end may be a final line feed.
    ("_\u0661\u0662", False), ("_i\u00b2", True), ("__\n", False), ("_1\n\n", True),
    ("_\n1", True), ("\n", True),
])
def test_history_names_are_not_outputs(shell, user_ns, name, is_output):
    response = run(shell, f"globals()[{name!r}] = 1\nmarker = 2")
    assert (name in response.result.non_module_outputs) is is_output
    assert "marker" in response.result.non_module_outputs


def test_parameters_and_credentials_are_never_outputs(shell, user_ns):
    response = run(shell, "p = p + 1\ntoken = 'other'\nseen = (p, token)",
                   parameters={"p": 1}, credentials={"token": "t", "p": 5})
    outputs = response.result.non_module_outputs
    # credentials win over parameters of the same name.
    assert outputs == {"seen": (6, "other")}


def test_namespace_is_borrowed_and_given_back(shell, user_ns):
    shared = user_ns["users_list"]
    response = run(shell, "seen = sorted(n for n in dir() if not n.startswith('_'))\n"
                          "shared.append(2)\nusers_own = 'rebound'",
                   non_module_inputs={"shared": shared})
    seen = response.result.non_module_outputs["seen"]
    # The run saw only the fresh names and its inputs, none of the user's names.
    assert "users_own" not in seen and "users_list" not in seen and "shared" in seen
    assert response.result.non_module_outputs["users_own"] == "rebound"
    # An object changed in place stays changed; the fixture checks everything else.
    assert shared == [1, 2]
    assert "seen" not in shell.user_ns


class Noisy:
    """Notes, when freed, which of the user's names the namespace holds at that moment."""

    def __init__(self, ns, seen):
        self.ns, self.seen = ns, seen

    def __del__(self):
        self.seen.append(sorted(name for name in self.ns if isinstance(name, str)
                                and not name.startswith("_") and name not in SHELL_INIT_LOCALS))


@pytest.mark.parametrize("odd_key", [None, 7])
def test_namespace_with_many_or_odd_names_is_given_back(shell, user_ns, odd_key):
    many = {f"name_{i}": i for i in range(2000)}
    user_ns.update(many)
    if odd_key is not None:
        user_ns[odd_key] = "not a str key"
    seen = []
    try:
        response = run(shell, "seen_inside = sorted(n for n in dir() if n.startswith('name_'))\n"
                              "gone = Noisy(globals(), freed)\ndel gone",
                       non_module_inputs={"Noisy": Noisy, "freed": seen})
        assert response.status == HTTPStatus.OK
        assert response.result.non_module_outputs["seen_inside"] == []
        # Freed inside the run: the user's names were not there.
        assert seen == [["Noisy", "freed", "seen_inside"]]
        assert all(user_ns[name] == value for name, value in many.items())
        if odd_key is not None:
            assert user_ns[odd_key] == "not a str key"
    finally:
        for name in many:
            user_ns.pop(name)
        user_ns.pop(odd_key, None)


def test_failing_parent_statement(shell, user_ns):
    ran = []
    stdout_write = sys.stdout.write
    response = run(shell, "ran.append(1)", module_statements={"bad": "1/0"},
                   non_module_inputs={"ran": ran})
    assert response.status == HTTPStatus.INTERNAL_SERVER_ERROR
    lines = response.result.exception_msg
    assert isinstance(lines, list) and any("ZeroDivisionError" in line for line in lines)
    assert response.message == shell.InteractiveTB.stb2text(lines)
    assert response.result.captured is None
    assert ran == []
    assert sys.stdout.write == stdout_write


def test_failing_cell_keeps_its_output_and_logs_when_verbose(shell, user_ns, capsys):
    stdout_write = sys.stdout.write
    request = CorvelExecutionRequestModel(cell_code="print('partial')\nraise ValueError('boom')")
    response = execute_in_shell(ipython_shell=shell, request=request, send_to_front=False,
                                verbose=True, metadata={"component_id": "c1", "component_name": "N"})
    assert response.status == HTTPStatus.INTERNAL_SERVER_ERROR
    lines = response.result.exception_msg
    assert "\x1b[" in "".join(lines)
    assert "ValueError" in lines[-1] and "boom" in lines[-1]
    assert any("Traceback (most recent call last)" in line for line in lines)
    assert response.message == shell.InteractiveTB.stb2text(lines)
    # What the cell printed before its error comes back with it; the logged traceback is not
    # among it.
    assert "".join(r.text for r in response.result.captured) == "partial\n"
    assert sys.stdout.write == stdout_write
    err = capsys.readouterr().err
    logged = [line for line in err.splitlines() if line.startswith(LOG_PREFIX)]
    assert logged, err
    assert all(line.startswith("[CorvelComponentName=N] ") for line in logged)
    assert "\x1b" not in "".join(logged)
    assert any("ValueError: boom" in line for line in logged)


def test_syntax_error_shows_no_frames(shell, user_ns):
    response = run(shell, "x = (")
    assert response.status == HTTPStatus.INTERNAL_SERVER_ERROR
    text = "".join(response.result.exception_msg)
    assert "SyntaxError" in text
    assert "Traceback (most recent call last)" not in text


def test_empty_module_map_and_no_fields(shell, user_ns):
    response = run(shell, "x = 1", module_statements={})
    assert response.status == HTTPStatus.OK
    assert response.result.non_module_outputs == {"x": 1}
    assert response.result.module_statements == {}
    assert response.result.last_output is None


def test_captured_output_passes_on_when_asked(shell, user_ns, capsys):
    request = CorvelExecutionRequestModel(cell_code="print('shown')")
    response = execute_in_shell(ipython_shell=shell, request=request)
    assert capsys.readouterr().out == "shown\n"
    assert [r.text for r in response.result.captured] == ["shown", "\n"]


@pytest.mark.parametrize("metadata", ["c1", ["component_id"], 1])
def test_metadata_must_be_a_dict(shell, user_ns, metadata):
    request = CorvelExecutionRequestModel(cell_code="x = 1")
    with pytest.raises(TypeError):
        execute_in_shell(ipython_shell=shell, request=request, metadata=metadata)


def test_run_cell_wants_text(shell):
    with pytest.raises(TypeError):
        run_routines._run_cell(ipython_shell=shell, cell_code=b"x = 1")


def test_error_outside_the_run_still_gives_everything_back(shell, user_ns):
    # A module without a name cannot be turned into an import statement: the conversion
    # fails, the error reaches the caller, and the shell gets its namespace and streams
    # back all the same (checked by the fixture).
    stdout_write = sys.stdout.write
    request = CorvelExecutionRequestModel(
        cell_code="import types\nm = types.ModuleType('nameless')\ndel m.__name__")
    with pytest.raises(AttributeError):
        execute_in_shell(ipython_shell=shell, request=request, send_to_front=False)
    assert sys.stdout.write == stdout_write


@pytest.mark.parametrize("call", [
    lambda shell, request: execute_in_shell(shell, request, surplus=1),
    lambda shell, request: execute_in_shell(shell, request, True, False, None, None),
    lambda shell, request: execute_in_shell(shell, request=request, ipython_shell=shell),
    lambda shell, request: run_routines._run_cell(shell, request.cell_code, 1),
])
def test_wrong_arguments_are_named_without_quoting_the_cell(shell, user_ns, call):
    request = CorvelExecutionRequestModel(cell_code="SECRET = 'in the cell'",
                                          credentials={"token": "SECRET-TOKEN"})
    with pytest.raises(TypeError) as info:
        call(shell, request)
    assert "SECRET" not in str(info.value)
    assert "incompatible function arguments" not in str(info.value)


def test_module_names_that_change_the_map_while_it_is_read(shell, user_ns):
    # str() of a name clears the request's map: the imports built are the ones that were
    # there when the run began.
    statements = {}

    class Name:
        def __str__(self):
            statements.clear()
            return "json_module"

    statements[Name()] = "__import__('json')"
    request = CorvelExecutionRequestModel(cell_code="json_module.dumps(1)")
    request.module_statements = statements
    response = execute_in_shell(shell, request, send_to_front=False)
    assert response.status == HTTPStatus.OK
    assert response.result.last_output == "1"


class TapThatFailsToClose(run_routines.CorvelOutputTap):
    """Puts the streams back, then reports a failure, as a broken stream might."""

    def unwrap_methods(self):
        super().unwrap_methods()
        raise OSError("closing failed")


def format_that_fails(code):
    raise RuntimeError("formatter broke")


@pytest.mark.parametrize("name, replacement, code, error", [
    # The cell's code cannot be formatted while the tap is open.
    ("format_code", format_that_fails, "x = 1", RuntimeError),
    # Closing the tap fails after a successful cell, and after a failing one.
    ("CorvelOutputTap", TapThatFailsToClose, "x = 1", OSError),
    ("CorvelOutputTap", TapThatFailsToClose, "1 / 0", OSError),
])
def test_a_failure_with_the_tap_open_gives_everything_back(shell, user_ns, monkeypatch,
                                                           name, replacement, code, error):
    stdout_write = sys.stdout.write
    monkeypatch.setattr(run_routines, name, replacement)
    with pytest.raises(error):
        run(shell, code)
    assert sys.stdout.write == stdout_write
    assert "x" not in shell.user_ns


# A cell that starts another execution on the shell that runs it.
NESTED_CELL = """inner = Request(cell_code="leaked = 'inner value'\\nprint(leaked)\\nleaked")
try:
    execute_in_shell(get_ipython(), inner, send_to_front=False)
except RuntimeError as error:
    refused = str(error)
print('outer')
answer = 42
answer"""


def test_a_run_on_the_shell_of_the_run_in_progress_is_refused(shell, user_ns):
    """The inner call is refused before it touches the namespace or the streams: the outer
    run comes back as if the cell had only caught an error."""
    inputs = {"execute_in_shell": execute_in_shell, "Request": CorvelExecutionRequestModel}
    response = run(shell, NESTED_CELL, non_module_inputs=inputs)
    assert response.status == HTTPStatus.OK, response.message
    outputs = response.result.non_module_outputs
    assert outputs["refused"] == SHELL_BUSY
    assert outputs["answer"] == 42 and response.result.last_output == 42
    assert "leaked" not in outputs and "inner" in outputs
    text = "".join(record.text for record in response.result.captured)
    assert text.startswith("outer\n") and "inner value" not in text
    # Not caught: an ordinary failure of the outer cell, which says why.
    failed = run(shell, NESTED_CELL.replace("except RuntimeError", "except KeyError"),
                 non_module_inputs=inputs)
    assert failed.status == HTTPStatus.INTERNAL_SERVER_ERROR
    assert "RuntimeError" in failed.message and SHELL_BUSY in failed.message
    # The shell is free again for the next run.
    assert run(shell, "x = 1").status == HTTPStatus.OK


@pytest.mark.parametrize("name,shown", [("1", "1 (int)"), ("('a', 1)", "('a', 1) (tuple)"),
                                        ("None", "None (NoneType)")])
def test_a_cell_that_leaves_a_name_other_than_a_str_fails(shell, user_ns, name, shown):
    stdout_write = sys.stdout.write
    response = run(shell, f"print('ran')\nx = 1\nglobals()[{name}] = 2")
    assert response.status == HTTPStatus.INTERNAL_SERVER_ERROR
    text = re.sub(r"\x1b\[[0-9;]*m", "", response.message)
    assert NAME_NOT_STR + shown + ". Variable names must be str." in text
    assert "".join(r.text for r in response.result.captured) == "ran\n"
    assert sys.stdout.write == stdout_write


FORK_CELL = """import os
from corvel_core.executors.node_runner import run_routines
read_end, write_end = os.pipe()
pid = os.fork()
if pid == 0:
    os.write(write_end, str(len(run_routines._shells_running)).encode())
    os._exit(0)
os.close(write_end)
os.waitpid(pid, 0)
in_child = int(os.read(read_end, 16))
os.close(read_end)
in_parent = len(run_routines._shells_running)"""


def test_a_child_forked_during_a_run_has_no_shell_marked_running(shell, user_ns, monkeypatch):
    """The table is the module's global as it is now: one put in its place is the one that
    the run marks and that a forked child starts with empty."""
    table = {}
    monkeypatch.setattr(run_routines, "_shells_running", table)
    response = run(shell, FORK_CELL)
    assert response.status == HTTPStatus.OK, response.message
    outputs = response.result.non_module_outputs
    assert (outputs["in_parent"], outputs["in_child"]) == (1, 0)
    assert table == {}


# An earlier cell's thread that reads its cell's globals (`logged`, `keep_logging`) in a loop,
# and notes what it could not read.
LOGGING_CELL = """
import threading, time
logged = []
thread_errors = []
keep_logging = True
def log_forever(logged=logged, errors=thread_errors, sleep=time.sleep):
    while True:
        try:
            if not keep_logging:
                return
            logged.append(len(logged))
        except NameError as error:
            errors.append(str(error))
        sleep(0.001)
logger = threading.Thread(target=log_forever, daemon=True)
logger.start()
"""
LOGGING_NAMES = ["threading", "time", "logged", "thread_errors", "keep_logging", "log_forever",
                 "logger"]
# A component that runs until the thread has missed one of its globals (its input `missed` is
# the thread's list of errors), so the thread reads them while the run goes on.
WAITING_CELL = """import time
start = len(missed)
deadline = time.monotonic() + 20
while len(missed) == start and time.monotonic() < deadline:
    time.sleep(0.001)
users_names_seen = 'logged' in globals() or 'keep_logging' in globals()
len(missed) - start"""


def test_a_thread_of_an_earlier_cell_misses_its_globals_while_a_component_runs(shell, user_ns):
    """The run executes in the shell's own namespace, emptied for it: a thread of an earlier cell
    that reads its cell's globals finds them missing meanwhile, and finds them again after."""
    shell.run_cell(LOGGING_CELL, store_history=False)
    errors = user_ns["thread_errors"]
    try:
        before = dict(user_ns)
        for _ in range(3):
            response = run(shell, WAITING_CELL, non_module_inputs={"missed": errors})
            assert response.status == HTTPStatus.OK, response.message
            assert response.result.last_output >= 1
            outputs = response.result.non_module_outputs
            assert list(outputs) == ["missed", "start", "deadline", "users_names_seen"]
            assert outputs["missed"] is errors and outputs["users_names_seen"] is False
        assert set(errors) == {"name 'keep_logging' is not defined"}
        # The namespace holds what it held before: the same names, bound to the same objects,
        # and the thread reads them again.
        assert user_ns.keys() == before.keys()
        assert all(user_ns[name] is value for name, value in before.items())
        logged = len(user_ns["logged"])
        assert poll(lambda: len(user_ns["logged"]) > logged + 5)
        assert user_ns["logger"].is_alive()
    finally:
        user_ns["keep_logging"] = False
        user_ns["logger"].join(30)
        for name in LOGGING_NAMES:
            user_ns.pop(name)


VIEWS_CELL = """import sys
def defined_here():
    return run_value
run_value = 7
views = [get_ipython().user_ns is globals(), get_ipython().user_global_ns is globals(),
         sys.modules['__main__'].__dict__ is globals(), defined_here.__globals__ is globals(),
         get_ipython().ns_table['user_global'] is globals(),
         get_ipython().ns_table['user_local'] is globals(),
         get_ipython().Completer.namespace is globals(),
         get_ipython().Completer.global_namespace is globals()]
annotated: int = 1"""


def test_the_run_executes_in_the_shells_own_namespace(shell, user_ns):
    module, completer, table = shell.user_module, shell.Completer, dict(shell.ns_table)
    had_annotations = "__annotations__" in user_ns
    try:
        response = run(shell, VIEWS_CELL)
        assert response.status == HTTPStatus.OK, response.message
        outputs = response.result.non_module_outputs
        assert outputs["views"] == [True] * 8
        assert "run_value" not in user_ns and "defined_here" not in user_ns
        # A function of the cell reads the notebook's names, as a plain cell's function does.
        with pytest.raises(NameError):
            outputs["defined_here"]()
        user_ns["run_value"] = 9
        assert outputs["defined_here"]() == 9
        del user_ns["run_value"]
        # Every place holds the shell's own namespace, as before.
        assert shell.user_ns is user_ns and shell.user_module is module
        assert sys.modules["__main__"] is module and module.__dict__ is user_ns
        assert shell.ns_table == table and completer.namespace is user_ns
        assert completer.global_namespace is user_ns
        # A name of a fresh namespace that the run bound stays with the shell when it lacks it.
        assert user_ns["__annotations__"]["annotated"] is int
    finally:
        if not had_annotations:
            user_ns.pop("__annotations__", None)


KERNEL_COMPONENTS = """
from corvel_core.components import CorvelComponentGraphNode
names_before = {name: id(value) for name, value in globals().items()}
results = []
for n in range(3):
    node = CorvelComponentGraphNode(f"c-{n}", f"counts {n}", "count = n + 1\\ncount")
    results.append((node.execute(non_module_inputs={"n": n}, send_to_front=False),
                    str(node.status.value), sorted(node.non_module_outputs)))
names_after = {name: id(value) for name, value in globals().items()}
"""


def test_components_run_in_a_kernel_give_the_notebooks_namespace_back(
        tmp_path, kernel_env, child_env):
    with child_env(**kernel_env) as env, stock_kernel(tmp_path, env) as kc:
        _, values = run_in_kernel(kc, KERNEL_COMPONENTS, {
            "results": "results",
            "changed": "sorted(k for k in names_before if names_after.get(k) != names_before[k])",
            "added": "sorted(set(names_after) - set(names_before) - set(node.outputs))"})
        assert values["results"] == [
            (n + 1, "successful", ["count", "n"]) for n in range(3)]
        # The namespace is as it was, but for the loop's names and the outputs that execute
        # pushes into it.
        assert values["changed"] == []
        assert values["added"] == ["names_before", "node", "results"]

"""The component as an object: module surface, construction, settings and parents, the status
machine, the memory cache, the result views, error rendering and the replays, on a real shell."""

import json
import subprocess
import sys
import traceback
import warnings

import pytest

from node_helpers import store_keys, write_store
from corvel_core.components import CorvelComponentGraphNode
from corvel_core.components import graph_node
from corvel_core.misc import CorvelNodePhase, CorvelPipelineError, CorvelRunPhase, CorvelSpillPhase
from corvel_core.misc.models import (
    CorvelCacheModel,
    CorvelCapturedModel,
    CorvelComponentMetadataModel,
    CorvelComponentOutputsSummaryModel,
    CorvelComponentRemoteConfigModel,
)

RED, RESET = "\033[0;31m", "\033[0m"
LABEL = "\033[0;31mCorvelPipelineError\033[0m: "
RULE = RED + "-" * 75 + RESET
HEADER = "Traceback (most recent call last)"

MEMBERS = [
    "__init__", "__del__", "id", "name", "cell_code", "last_expr", "metadata", "status",
    "parents", "component_type", "use_diskcache", "remote_config", "diskcache_dir",
    "spill_phase", "module_statements", "non_module_outputs", "outputs", "last_output",
    "captured", "exception_msg", "exception", "add_parent", "remove_parent", "from_model",
    "to_model", "load_memory_cache", "clear_memory_cache", "load_diskcache", "clear_diskcache",
    "write_diskcache", "join_diskcache_task", "cancel_diskcache_task", "clear_cache",
    "show_last_output", "show_captured", "show_exception_msg", "handle_error", "execute",
    "execute_async", "_write_diskcache", "_execute_async_result",
]
FIELDS = [
    "_id", "_name", "_cell_code", "_metadata", "_ipython_shell", "_status", "_parents",
    "_module_statements", "_non_module_outputs", "_last_output", "_captured", "_exception_msg",
    "_diskcache_dir", "_diskcache_task", "_spill_phase", "_import_statements",
    "_non_module_inputs_names", "_non_module_outputs_names", "_outputs_summary",
    "_diskcache_stamp", "_diskcache_dirs",
]
MEMORY = ["_module_statements", "_non_module_outputs", "_last_output", "_captured",
          "_exception_msg"]
DERIVED = ["_import_statements", "_non_module_inputs_names", "_non_module_outputs_names",
           "_outputs_summary"]


def success(**fields):
    values = dict(module_statements={"m": "__import__('math')"}, non_module_outputs={"a": 1},
                  last_output=7, captured=[CorvelCapturedModel(type="stream", name="stdout",
                                                               text="hi\n")],
                  outputs_summary=CorvelComponentOutputsSummaryModel(objects=["a"]))
    values.update(fields)
    return CorvelCacheModel(**values)


def succeeded(node, **fields):
    node.load_memory_cache(cache=success(**fields))
    node._import_statements = ["m = __import__('math')"]
    node._non_module_inputs_names = ["p"]
    return node


# ---- module and class surface ----------------------------------------------------------

def test_module_surface():
    assert graph_node.EXC_LINE_LENGTH == 75
    assert graph_node.EXC_TRACEBACK == HEADER
    assert CorvelComponentGraphNode.__module__ == "corvel_core.components.graph_node"
    assert CorvelComponentGraphNode.__doc__ == (
        "Data structure to represent a code cell in a pipeline (or a graph node.)")
    assert CorvelComponentGraphNode.__bases__ == (object,)
    assert type(CorvelComponentGraphNode) is type
    members = [k for k in vars(CorvelComponentGraphNode)
               if k not in ("__module__", "__qualname__", "__doc__", "__dict__", "__weakref__")]
    assert members == MEMBERS
    with_setter = [k for k, v in vars(CorvelComponentGraphNode).items()
                   if isinstance(v, property) and v.fset is not None]
    assert with_setter == ["name", "cell_code", "metadata", "status", "use_diskcache",
                           "remote_config"]
    assert isinstance(vars(CorvelComponentGraphNode)["from_model"], classmethod)
    assert CorvelComponentGraphNode.execute.__doc__ == "Execute synchronously."
    assert CorvelComponentGraphNode.handle_error.__doc__ == (
        "Called when an error occurs in asynchronous execution.")


@pytest.mark.parametrize("name,doc", [
    ("id", "A unique identifier of the component."),
    ("cell_code", "Code given from the JupyterLab notebook cell."),
    ("last_expr", "Last Expression from cell code"),
    ("spill_phase", "Status of the diskcache."),
    ("outputs", "Local variables of the component."),
    ("exception", "Exception from the component."),
])
def test_property_docstrings(name, doc):
    assert vars(CorvelComponentGraphNode)[name].__doc__ == doc


def test_contrib_exposes_diskcache():
    import diskcache

    from corvel_core.contrib import diskcache as contrib_diskcache

    assert contrib_diskcache is diskcache


# ---- construction and identity -----------------------------------------------------------

def test_new_component(make_node, shell):
    node = make_node("x = 1", name="load", identifier="c-1")
    assert list(vars(node)) == FIELDS
    assert (node.id, node.name, node.cell_code) == ("c-1", "load", "x = 1")
    assert node._ipython_shell is shell
    assert node.metadata == CorvelComponentMetadataModel(componentType="GraphNode")
    assert node.component_type == "GraphNode"
    assert node.status is CorvelNodePhase.INVALID
    assert node.spill_phase is CorvelSpillPhase.UNCACHED
    assert node.parents == [] and node.diskcache_dir is None
    for view in ("module_statements", "non_module_outputs", "outputs", "last_output", "captured",
                 "exception_msg", "exception"):
        assert getattr(node, view) is None, view


def test_takes_the_running_shell(shell):
    node = CorvelComponentGraphNode("c-2", "n", "x = 1")
    assert node._ipython_shell is shell


@pytest.mark.parametrize("args,argument", [
    ((1, "n", "c"), "identifier"),
    (("i", None, "c"), "name"),
    (("i", "n", b"c"), "code"),
])
def test_constructor_refuses_wrong_types(args, argument):
    with pytest.raises(TypeError, match=argument):
        CorvelComponentGraphNode(*args)


class CorvelComponentCustom(CorvelComponentGraphNode):
    pass


class PlainNode(CorvelComponentGraphNode):
    pass


class CorvelComponentOuter:
    class Inner(CorvelComponentGraphNode):
        pass


class Outer:
    class CorvelComponentInner(CorvelComponentGraphNode):
        pass


@pytest.mark.parametrize("cls,accepted", [
    (CorvelComponentCustom, True),
    (CorvelComponentOuter.Inner, True),  # tested by its qualified name
    (PlainNode, False),
    (Outer.CorvelComponentInner, False),
])
def test_class_name_prefix(make_node, cls, accepted):
    if accepted:
        assert make_node(cls=cls).status is CorvelNodePhase.INVALID
    else:
        with pytest.raises(AssertionError) as err:
            make_node(cls=cls)
        assert str(err.value) == "Class name must start with 'CorvelComponent'."


def run_child(script, tmp_path, env):
    out = subprocess.run([sys.executable, "-c", script], env=env, cwd=tmp_path,
                         capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
    assert out.returncode == 0, out.stderr.decode()
    return out


def test_without_a_shell_the_kernel_application_is_started(tmp_path, user_env):
    """In a process without a shell the component starts the kernel application, then hands
    the interpreter's own streams back."""
    script = (
        "import json, sys\n"
        "from corvel_core.components import CorvelComponentGraphNode\n"
        "from corvel_core.ipython import CorvelIPShellLauncher, get_ipython_shell\n"
        "node = CorvelComponentGraphNode('c', 'n', 'answer = 6 * 7\\nanswer')\n"
        "app = CorvelIPShellLauncher.instance()\n"
        "value = node.execute(send_to_front=False)\n"
        "with open('info.json', 'w') as f:\n"
        "    json.dump({'app_shell': node._ipython_shell is app.shell,\n"
        "               'running_shell': get_ipython_shell() is node._ipython_shell,\n"
        "               'stdout_restored': sys.stdout is sys.__stdout__,\n"
        "               'value': value, 'status': node.status.value}, f)\n"
        "import os; os._exit(0)\n")
    run_child(script, tmp_path, user_env)
    info = json.loads((tmp_path / "info.json").read_text())
    assert info == {"app_shell": True, "running_shell": True, "stdout_restored": True,
                    "value": 42, "status": "successful"}


def test_assertion_checks_are_skipped_without_assertions(tmp_path, user_env):
    """Under python -O the class-name prefix and the status membership are not checked; the
    type checks stay."""
    script = (
        "import json\n"
        "from IPython.core.interactiveshell import InteractiveShell\n"
        "from corvel_core.components import CorvelComponentGraphNode\n"
        "from corvel_core.misc import CorvelRunPhase\n"
        "shell = InteractiveShell.instance()\n"
        "class PlainNode(CorvelComponentGraphNode):\n"
        "    pass\n"
        "node = PlainNode('c', 'n', 'x = 1', ipython_shell=shell)\n"
        "node.status = CorvelRunPhase.RUNNING\n"
        "try:\n"
        "    node.name = 3\n"
        "    typed = False\n"
        "except TypeError:\n"
        "    typed = True\n"
        "with open('info.json', 'w') as f:\n"
        "    json.dump({'status': repr(node.status), 'typed': typed}, f)\n")
    out = subprocess.run([sys.executable, "-O", "-c", script], env=user_env, cwd=tmp_path,
                         capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
    assert out.returncode == 0, out.stderr.decode()
    info = json.loads((tmp_path / "info.json").read_text())
    assert info == {"status": "<CorvelRunPhase.RUNNING: 'running'>", "typed": True}


def test_prints_after_starting_the_kernel_application_stay_visible(tmp_path, user_env):
    script = (
        "from corvel_core.components import CorvelComponentGraphNode\n"
        "node = CorvelComponentGraphNode('c', 'n', 'x = 1')\n"
        "print('still visible', flush=True)\n"
        "import os; os._exit(0)\n")
    assert "still visible" in run_child(script, tmp_path, user_env).stdout.decode()


def test_name_setter(make_node):
    node = succeeded(make_node())
    node.name = node.name
    node.name = "renamed"
    assert node.name == "renamed"
    assert node.status is CorvelNodePhase.SUCCESSFUL and node._last_output == 7
    with pytest.raises(TypeError, match="new_name"):
        node.name = 3


@pytest.mark.parametrize("code,expected", [
    ("x = 1", None),
    ("x = 1\nx + 1", "x + 1"),
    ("import math\nmath.sqrt(4)", "math.sqrt(4)"),
])
def test_last_expr(make_node, code, expected):
    assert make_node(code).last_expr == expected


# ---- status machine --------------------------------------------------------------------------

def test_cell_code_setter(make_node, tmp_path):
    node = succeeded(make_node("x = 1", metadata=CorvelComponentMetadataModel(diskcache=True)))
    node.cell_code = "x = 1"
    assert node.status is CorvelNodePhase.SUCCESSFUL and node._last_output == 7
    # The store it wrote is its own, and goes with its results.
    node.write_diskcache(str(tmp_path))
    node.cell_code = "x = 2"
    assert node.cell_code == "x = 2" and node.status is CorvelNodePhase.INVALID
    assert all(getattr(node, f) is None for f in MEMORY + DERIVED)
    assert CorvelComponentGraphNode.spill_phase.fget(node) is CorvelSpillPhase.UNCACHED
    assert node._spill_phase is CorvelSpillPhase.UNCACHED
    assert [k for k in store_keys(tmp_path)] == []
    with pytest.raises(TypeError, match="new_cell_code"):
        node.cell_code = None


def test_status_refuses_other_values(make_node):
    node = make_node()
    with pytest.raises(AssertionError) as err:
        node.status = CorvelRunPhase.RUNNING
    assert str(err.value) == "CorvelRunPhase.RUNNING is not a valid component status."
    # A plain value, even a member's own value, is the wrong type, refused without a warning.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for value in ("running", CorvelNodePhase.RUNNING.value):
            with pytest.raises(TypeError):
                node.status = value
    assert node.status is CorvelNodePhase.INVALID


def test_status_changes(make_node):
    node = succeeded(make_node())
    node.status = CorvelNodePhase.SUCCESSFUL
    assert node._import_statements == ["m = __import__('math')"]
    # FAILED through the setter keeps the results but forgets the run's names.
    node.status = CorvelNodePhase.FAILED
    assert node._last_output == 7 and node._module_statements is not None
    assert all(getattr(node, f) is None for f in DERIVED)
    assert node.exception_msg is None  # no lines were ever rendered
    # RUNNING on a shell that is no kernel shell sends nothing and still resets the names.
    node._import_statements = ["kept?"]
    node.status = CorvelNodePhase.RUNNING
    assert node._import_statements is None
    node._import_statements = ["again"]
    node.status = CorvelNodePhase.RUNNING  # the same status: nothing at all
    assert node._import_statements == ["again"]
    node.status = CorvelNodePhase.INVALID
    assert all(getattr(node, f) is None for f in MEMORY + DERIVED)


# ---- settings and parents ------------------------------------------------------------------

def test_metadata_setter(make_node):
    remote = CorvelComponentRemoteConfigModel(backend="redis://h/1", broker="redis://h/0")
    node = succeeded(make_node(metadata=CorvelComponentMetadataModel(
        componentType="GraphNode", remoteExecution=remote)))
    same = CorvelComponentMetadataModel(componentType="GraphNode", remoteExecution=remote)
    current = node.metadata
    node.metadata = same
    assert node.metadata is current
    node.metadata = None
    assert node.metadata.remoteExecution == remote
    assert node.metadata.componentType == CorvelComponentMetadataModel().componentType
    given = CorvelComponentMetadataModel(componentType="Other", diskcache=True)
    node.metadata = given
    assert node.metadata is given and given.remoteExecution == remote
    assert node.status is CorvelNodePhase.SUCCESSFUL and node._last_output == 7


def test_remote_config_setter(make_node):
    node = make_node()
    remote = CorvelComponentRemoteConfigModel(backend="b", broker="k")
    node.remote_config = remote
    assert node.remote_config is remote and node.metadata.remoteExecution is remote
    node.remote_config = None
    assert node.remote_config is None and node.status is CorvelNodePhase.INVALID


def test_use_diskcache_switch_off_clears_the_store(make_node, tmp_path):
    node = succeeded(make_node(metadata=CorvelComponentMetadataModel(diskcache=True)))
    # The store it wrote is its own.
    node.write_diskcache(str(tmp_path))
    node.use_diskcache = True
    assert node.spill_phase is CorvelSpillPhase.CACHED
    node.use_diskcache = False
    assert node.use_diskcache is False and node.diskcache_dir is None
    assert node._diskcache_dir == str(tmp_path) and tmp_path.is_dir()
    assert node._spill_phase is CorvelSpillPhase.UNCACHED
    assert store_keys(tmp_path) == []


def test_metadata_switch_off_clears_the_store_too(make_node, tmp_path):
    """Switching the disk cache off through the metadata must not leave a store that is
    served again once it is switched back on."""
    node = make_node(metadata=CorvelComponentMetadataModel(diskcache=True))
    write_store(tmp_path, node.id, node.cell_code, outputs={"a": "old"}, last_output="old")
    assert node.load_diskcache(str(tmp_path)) is True
    assert node.last_output == "old"
    node.metadata = CorvelComponentMetadataModel(diskcache=False)
    assert store_keys(tmp_path) == []
    node.metadata = CorvelComponentMetadataModel(diskcache=True)
    assert node.spill_phase is CorvelSpillPhase.UNCACHED
    assert node.last_output is None and node.outputs is None


def test_parents(make_node):
    node = succeeded(make_node())
    node.add_parent("p1", "load")
    assert node.status is CorvelNodePhase.INVALID and node._last_output is None
    assert node.parents == [{"id": "p1", "name": "load"}]
    succeeded(node)
    node.add_parent("p2", "stats")
    succeeded(node)
    node.add_parent("p1", "renamed")
    assert node.status is CorvelNodePhase.SUCCESSFUL
    assert node.parents == [{"id": "p1", "name": "renamed"}, {"id": "p2", "name": "stats"}]
    node.parents[0]["name"] = "changed"
    node.parents.clear()
    assert node.parents[0] == {"id": "p1", "name": "renamed"}
    assert node.remove_parent("nope") is False and node.status is CorvelNodePhase.SUCCESSFUL
    assert node.remove_parent("p1") is True and node.status is CorvelNodePhase.INVALID
    assert node.parents == [{"id": "p2", "name": "stats"}]
    for bad in [(None, "n"), ("p", 1)]:
        with pytest.raises(TypeError):
            node.add_parent(*bad)
    with pytest.raises(TypeError, match="identifier"):
        node.remove_parent(3)
    with pytest.raises(AttributeError):
        node.parents = []


# ---- memory cache and result views ---------------------------------------------------------

def test_load_memory_cache(make_node):
    node = make_node()
    node._import_statements, node._non_module_inputs_names = ["i"], ["p"]
    result = success()
    node.load_memory_cache(cache=result)
    assert node.status is CorvelNodePhase.SUCCESSFUL
    assert node._non_module_outputs is result.non_module_outputs
    assert node._non_module_outputs_names == ["a"]
    assert node._import_statements == ["i"] and node._non_module_inputs_names == ["p"]
    assert node.outputs == {"m": __import__("math"), "a": 1}
    assert node.captured is result.captured and node.last_output == 7
    node.load_memory_cache(cache=CorvelCacheModel(exception_msg=[]))
    assert node.status is CorvelNodePhase.FAILED and node.exception_msg == []
    assert isinstance(node.exception, CorvelPipelineError)
    assert all(getattr(node, f) is None for f in MEMORY[:4] + DERIVED)
    assert node.captured is None and node.outputs is None
    node.load_memory_cache(cache=success())
    assert node._exception_msg is None and node.exception_msg is None


def test_load_memory_cache_without_outputs_mapping(make_node):
    node = make_node()
    with pytest.raises(TypeError, match="cache.non_module_outputs must be a dict"):
        node.load_memory_cache(cache=CorvelCacheModel(last_output=1))
    assert node.status is CorvelNodePhase.INVALID


def test_views_mask_by_status_and_prefer_a_cached_store(make_node, tmp_path):
    node = succeeded(make_node(metadata=CorvelComponentMetadataModel(diskcache=True)),
                     module_statements={}, non_module_outputs={})
    assert node.module_statements == {} and node.non_module_outputs == {}
    assert node.outputs is None
    succeeded(node, module_statements={"a": "__import__('math')"})
    assert node.outputs == {"a": 1}  # a non-module output wins over a module of that name
    stored = [CorvelCapturedModel(type="stream", name="stdout", text="stored\n")]
    write_store(tmp_path, node.id, node.cell_code, module_statements={"os": "__import__('os')"},
                outputs={"b": 2}, last_output="disk", captured=stored)
    node._diskcache_dir = str(tmp_path)
    node._non_module_outputs_names = ["b"]  # the store's output names, as a load takes them
    for phase in ("UPDATING", "FAILED", "UNCACHED"):
        node._spill_phase = CorvelSpillPhase[phase]
        assert node.spill_phase is CorvelSpillPhase[phase] and node.last_output == 7
    node._spill_phase = CorvelSpillPhase.CACHED
    assert node.outputs == {"os": __import__("os"), "b": 2}
    assert node.last_output == "disk" and node.captured == stored
    node.clear_memory_cache()
    assert node.non_module_outputs == {"b": 2}
    node.status = CorvelNodePhase.FAILED
    assert node.spill_phase is CorvelSpillPhase.UNCACHED and node.captured is None
    with pytest.raises(AttributeError):
        node.exception_msg = ["x"]


def test_exception_view(make_node, shell):
    node = make_node()
    node.load_memory_cache(cache=CorvelCacheModel(exception_msg=["line 1", "line 2"]))
    first, second = node.exception, node.exception
    assert first is not second
    for err in (first, second):
        assert isinstance(err, CorvelPipelineError)
        assert err.picked_stb == ["line 1", "line 2"] and err._ipython_shell is shell
        assert err.failed_node is None


# ---- error rendering -----------------------------------------------------------------------

def frames_of(exc):
    items = traceback.format_exception(exc, value=exc, tb=exc.__traceback__, chain=True)
    return RESET + "".join(items[1:-1]) + RESET


class AVeryLongExceptionClassNameOfFortyTwoChars(Exception):
    pass


assert len(AVeryLongExceptionClassNameOfFortyTwoChars.__name__) == 42


@pytest.mark.parametrize("exc,text", [
    (ValueError("bad value"), "bad value"),
    (UnicodeError("text with a lone surrogate \ud800"), "text with a lone surrogate \ud800"),
    (KeyboardInterrupt(), "Interrupted at component 'trainer'"),
    (AVeryLongExceptionClassNameOfFortyTwoChars("long"), "long"),
])
def test_handle_error_inside_the_handler(make_node, exc, text):
    node = make_node(name="trainer")
    try:
        raise exc
    except BaseException as caught:
        node.handle_error(caught)
    lines = node.exception_msg
    name = type(exc).__name__
    assert node.status is CorvelNodePhase.FAILED and len(lines) == 4
    assert lines[0] == RULE
    assert lines[1] == RED + name + RESET + HEADER.rjust(75 - len(name))
    assert lines[2] == frames_of(exc) and "test_handle_error_inside_the_handler" in lines[2]
    assert lines[3] == LABEL + text
    if name == "ValueError":
        assert lines[1] == RED + "ValueError" + RESET + " " * 32 + HEADER
    if len(name) >= 42:
        assert lines[1] == RED + name + RESET + HEADER


def test_handle_error_while_another_exception_is_handled(make_node):
    node = make_node()
    given = RuntimeError("given")
    try:
        raise KeyError("handled")
    except KeyError:
        node.handle_error(given)
    lines = node.exception_msg
    assert lines[1].startswith(RED + "RuntimeError" + RESET)
    assert lines[3] == LABEL + "'handled'"


def test_handle_error_outside_a_handler_renders_the_given_exception(make_node):
    """The pool's error callback and a failed ping: no exception is being handled, yet the
    component must carry the lines of this failure, not an earlier one's or none."""
    node = make_node()
    try:
        raise ValueError("earlier")
    except ValueError as exc:
        node.handle_error(exc)
    succeeded(node)
    try:
        raise OSError("with its own traceback")
    except OSError as exc:
        raised = exc
    node.handle_error(raised)
    assert node.status is CorvelNodePhase.FAILED
    assert node.exception_msg[2] == frames_of(raised) and "File" in node.exception_msg[2]
    assert node.exception_msg[3] == LABEL + "with its own traceback"
    node.handle_error(RuntimeError("never raised"))
    assert node.exception_msg == [RULE, RED + "RuntimeError" + RESET + HEADER.rjust(63),
                                  RESET + RESET, LABEL + "never raised"]
    with pytest.raises(TypeError):
        node.handle_error("not an exception")


class StrFails(Exception):
    def __str__(self):
        raise RuntimeError("no text")


class ClassLookupFails(Exception):
    @property
    def __class__(self):
        raise LookupError("no class")


@pytest.mark.parametrize("handled", [True, False], ids=["in its handler", "outside a handler"])
def test_handle_error_of_an_exception_whose_text_fails(make_node, handled):
    """The lines are still made, with the standard formatter's placeholder for the text."""
    node = make_node()
    try:
        raise StrFails()
    except StrFails as exc:
        caught = exc
        if handled:
            node.handle_error(exc)
    if not handled:
        node.handle_error(caught)
    lines = node.exception_msg
    assert node.status is CorvelNodePhase.FAILED and len(lines) == 4
    assert lines[1].startswith(RED + "StrFails" + RESET)
    assert "raise StrFails()" in lines[2]
    assert lines[3] == LABEL + "<exception str() failed>"


def test_handle_error_passes_on_a_failing_type_test(make_node):
    """An exception whose class lookup raises: that error passes out, FAILED stays, and the
    lines of the earlier failure are kept, as for any error while formatting."""
    node = make_node()
    node.handle_error(ValueError("earlier"))
    earlier = node.exception_msg
    with pytest.raises(LookupError, match="no class"):
        node.handle_error(ClassLookupFails("lookup"))
    assert node.status is CorvelNodePhase.FAILED and node.exception_msg == earlier


# ---- replays ---------------------------------------------------------------------------------

def test_show_exception_msg_and_captured_without_front_end(make_node, capsys):
    node = make_node()
    node.show_exception_msg()
    node.show_captured()
    node.show_last_output()
    assert capsys.readouterr() == ("", "")
    node.load_memory_cache(cache=CorvelCacheModel(exception_msg=["first", "second"]))
    node.show_exception_msg()
    node.show_captured()
    assert capsys.readouterr() == ("", "first\nsecond")
    succeeded(node)
    node.show_exception_msg()
    node.show_captured()
    assert capsys.readouterr() == ("hi\n", "")
    succeeded(node, captured=[])
    node.show_captured()
    assert capsys.readouterr() == ("", "")


@pytest.mark.parametrize("value,shown", [(42, "42"), (0, "0"), (False, "False"), ("", "''"),
                                         (None, "")])
def test_show_last_output_without_front_end(make_node, capsys, value, shown):
    node = succeeded(make_node(), last_output=value)
    node.show_last_output()
    assert capsys.readouterr().out == shown


def test_failed_component_shows_no_last_output(make_node, capsys):
    node = succeeded(make_node())
    node.status = CorvelNodePhase.FAILED
    assert node.last_output is None
    node.show_last_output()
    assert capsys.readouterr().out == ""

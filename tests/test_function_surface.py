"""Every function and method of every public module reads as a Python function does:
its own names, a plain repr, a signature, help() and pickling by reference."""

import importlib
import inspect
import pickle
import pkgutil
import pydoc
import re
import types
import typing

import pytest

import corvel_core


def public_modules():
    found = []
    for info in pkgutil.walk_packages(corvel_core.__path__, "corvel_core."):
        if info.ispkg or any(part.startswith("_") for part in info.name.split(".")):
            continue
        found.append(info.name)
    return sorted(found)


def defined_here(value, dotted):
    if isinstance(value, types.BuiltinFunctionType):
        # CPython's own (str.__new__, which Enum copies) are not ours; a bare pybind11
        # function is, and must fail below.
        return "pybind11" in type(value.__self__).__name__
    # Dependencies kept on a module or a class name their own module, the slot wrappers
    # that Enum copies from str none; ours name this one (or None, when the helpers failed
    # to name them, which must fail below).
    module = getattr(value, "__module__", dotted + ".<elsewhere>")
    return module is None or module == dotted


def members(dotted):
    """(id, kind, owner, function) for each function the module defines."""
    module = importlib.import_module(dotted)
    rows = []
    for name, value in sorted(vars(module).items()):
        if name.startswith("__"):
            continue
        if inspect.isroutine(value) and defined_here(value, dotted):
            rows.append((f"{dotted}.{name}", "function", module, value))
        elif inspect.isclass(value) and value.__module__ == dotted:
            for key, raw in vars(value).items():
                if isinstance(raw, property):
                    for accessor in (raw.fget, raw.fset, raw.fdel):
                        if accessor is not None and defined_here(accessor, dotted):
                            rows.append((f"{dotted}.{name}.{key}", "accessor", value, accessor))
                elif isinstance(raw, (classmethod, staticmethod)):
                    if defined_here(raw.__func__, dotted):
                        kind = "classmethod" if isinstance(raw, classmethod) else "staticmethod"
                        rows.append((f"{dotted}.{name}.{key}", kind, value, raw.__func__))
                elif inspect.isroutine(raw) and defined_here(raw, dotted):
                    rows.append((f"{dotted}.{name}.{key}", "method", value, raw))
    return rows


ROWS = [row for dotted in public_modules() for row in members(dotted)]


@pytest.mark.parametrize("kind,owner,fn", [r[1:] for r in ROWS], ids=[r[0] for r in ROWS])
def test_function_reads_as_python_function(kind, owner, fn):
    dotted = owner.__name__ if kind == "function" else owner.__module__
    expected_qualname = fn.__name__ if kind == "function" else f"{owner.__qualname__}.{fn.__name__}"
    assert fn.__module__ == dotted
    assert fn.__qualname__ == expected_qualname
    assert re.fullmatch(rf"<function {re.escape(expected_qualname)} at 0x[0-9a-f]+>", repr(fn))

    signature = inspect.signature(fn)
    params = list(signature.parameters)
    if kind in ("method", "accessor"):
        assert params[:1] == ["self"] or (params[:1] == ["cls"] and issubclass(owner, type))
    elif kind == "classmethod":
        assert params[:1] == ["cls"]
        assert list(inspect.signature(getattr(owner, fn.__name__)).parameters) == params[1:]

    text = pydoc.render_doc(fn, renderer=pydoc.plaintext)
    assert f"{fn.__name__}{signature}" in text
    assert "pybind11" not in text and "built-in" not in text
    if fn.__doc__:
        assert inspect.cleandoc(fn.__doc__).splitlines()[0] in text

    assert typing.get_type_hints(fn) == {}

    # By reference, as a function of a module or a class travels to a pool worker.
    if kind == "classmethod":
        bound = getattr(owner, fn.__name__)
        assert pickle.loads(pickle.dumps(bound)) == bound
    elif kind != "accessor":
        assert pickle.loads(pickle.dumps(fn)) is fn


# Names as a reader meets them, written out for a few well-known members.
NAMED = [
    ("corvel_core.executors.node_runner.run_routines", "execute_in_shell", "execute_in_shell"),
    ("corvel_core.capture", "CorvelOutputTap.wrap_methods", "CorvelOutputTap.wrap_methods"),
    ("corvel_core.capture", "CorvelOutputTap.__init__", "CorvelOutputTap.__init__"),
    ("corvel_core.callbacks", "CorvelRunHook.__call__", "CorvelRunHook.post"),
    ("corvel_core.misc.models", "CorvelCapturedModel.from_ipynb_output.__func__",
     "CorvelCapturedModel.from_ipynb_output"),
    ("corvel_core.common", "LoggingMixin.set_logging_filename", "LoggingMixin.set_logging_filename"),
    ("corvel_core.ipython.shell_launcher", "CorvelIPShellLauncher.initialize.__wrapped__",
     "CorvelIPShellLauncher.initialize"),
]


@pytest.mark.parametrize("module,path,qualname", NAMED, ids=[n[1] for n in NAMED])
def test_well_known_names(module, path, qualname):
    value = importlib.import_module(module)
    for part in path.split("."):
        value = getattr(value, part)
    assert value.__qualname__ == qualname


def test_every_public_module_has_functions_checked():
    checked = {row[0].rsplit(".", 1)[0] for row in ROWS}
    assert "corvel_core.executors.node_runner.run_routines" in checked
    assert "corvel_core.capture.output_tap.CorvelOutputTap" in checked
    assert len(ROWS) > 50


def test_methods_bind_and_abstract_methods_stay_abstract():
    from corvel_core.capture import CorvelOutputTap
    from corvel_core.parameters_optimizer.callbacks import ICorvelHPOCallback

    tap = CorvelOutputTap()
    bound = tap.wrap_methods
    assert bound.__self__ is tap and bound.__func__ is CorvelOutputTap.wrap_methods
    assert list(inspect.signature(bound).parameters) == ["captured", "send_to_front", "verbose"]
    assert ICorvelHPOCallback.__abstractmethods__ == frozenset({"__call__"})
    with pytest.raises(TypeError, match="abstract"):
        ICorvelHPOCallback()


def test_functions_behave_as_python_functions_do():
    import copy
    import weakref

    from corvel_core.executors.utils import parse_last_expr_from_code as fn

    assert fn(code="a = 1\nb") == fn("a = 1\nb")
    assert weakref.ref(fn)() is fn
    assert copy.copy(fn) is fn and copy.deepcopy(fn) is fn
    fn.note = "kept"
    assert fn.__dict__["note"] == "kept"
    del fn.note
    with pytest.raises(TypeError):
        fn.__name__ = 1
    with pytest.raises(TypeError):
        fn.__qualname__ = None

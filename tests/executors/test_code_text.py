"""The code text services that execution relies on: formatting, module statements, last expression."""

import importlib
import sys
import types

import pytest

from corvel_core.common.utils import convert_modules_to_statements, format_code
from corvel_core.executors.utils import parse_last_expr_from_code


@pytest.mark.parametrize("code,expected", [
    ("\n\n  x = 1   \n  y = 2\n\n", "x = 1\ny = 2"),
    ("    a = 1\n\n    if a:\n        b = 2", "a = 1\n\nif a:\n    b = 2"),
    # Blanks that belong to a string's value stay.
    ('s = """a  \nb"""   \nt = 1  ', 's = """a  \nb"""\nt = 1'),
    ("x = 1", "x = 1"),
    # Cells that need nothing done, and their near misses.
    ("x = 1\n\ny = 2", "x = 1\n\ny = 2"),
    ("x = 1\n    y = 2", "x = 1\n    y = 2"),
    ("x = 1\n", "x = 1"),
    ("x = 1\n  \ny = 2", "x = 1\n\ny = 2"),
    ("x = 1\t\ny = 2\r", "x = 1\ny = 2"),
    ("\tx = 1\n\ty = 2", "x = 1\ny = 2"),
    ("", ""),
    ("   ", ""),
])
def test_format_code_keeps_the_meaning(code, expected):
    assert format_code(code) == expected


@pytest.mark.parametrize("code", [
    'value = """first line   \n   \nlast"""\n',
    '    value = """\nless\n    more  \n      most\n    """\n    other = 1  \n',
    "  value = ('a  '\n           'b')  \n",
])
def test_format_code_means_what_the_shell_runs(code):
    from IPython.core.inputtransformer2 import TransformerManager

    by_shell, formatted = {}, {}
    exec(TransformerManager().transform_cell(code), by_shell)
    exec(format_code(code), formatted)
    assert formatted["value"] == by_shell["value"]


def test_module_statements_bind_the_modules_again():
    import json
    import os.path as osp

    statements = convert_modules_to_statements({"js": json, "osp": osp, "os.path": osp})
    namespace = {}
    for name, statement in statements.items():
        exec(statement if "." in name else f"{name} = {statement}", namespace)
    assert namespace["js"] is json
    assert namespace["osp"] is importlib.import_module(osp.__name__)
    assert namespace["os"].path is osp


@pytest.mark.parametrize("module_name", ["my-utils", "x'); import os; ('", 'x"); import os; ("'])
def test_module_names_that_are_no_identifiers_stay_literals(module_name):
    module = types.ModuleType(module_name)
    sys.modules[module_name] = module
    try:
        statement = convert_modules_to_statements({"mod": module})["mod"]
        namespace = {}
        exec(f"mod = {statement}", namespace)
        assert namespace["mod"] is module
        assert "os" not in namespace
    finally:
        del sys.modules[module_name]


def test_dotted_names_must_be_dotted_identifiers():
    import json

    with pytest.raises(ValueError):
        convert_modules_to_statements({"a.b; import os": json})


@pytest.mark.parametrize("code,last", [
    ("a = 1\nb = 2\na + b", "a + b"),
    ("a = 1; a", "a"),
    ("x = 1", None),
    ("def f():\n    return 1\nf(\n  )", "f(\n  )"),
    ("", None),
    ("%time x = 1\nx", "x"),
])
def test_last_expression(code, last):
    result = parse_last_expr_from_code(code)
    assert isinstance(result, tuple) and len(result) == 2
    assert result[0] == last


def test_last_expression_errors():
    with pytest.raises(SyntaxError):
        parse_last_expr_from_code("x = (")
    with pytest.raises(TypeError):
        parse_last_expr_from_code(b"x")

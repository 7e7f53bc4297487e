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


# Only "\n", "\r\n" and "\r" end a line for the parser; str.splitlines also breaks at
# these, which string literals (text pasted from the web) may hold.
# IPython's own transform splits with str.splitlines too, and says so.
@pytest.mark.filterwarnings("ignore:`make_tokens_by_line`:UserWarning")
@pytest.mark.parametrize("inside", ["\x0c", "\x1c", "\x1d", "\x1e", "\x85", "\u2028", "\u2029"])
def test_last_expression_counts_lines_as_the_parser_does(inside):
    code = f"s = '{inside}'\ny"
    assert parse_last_expr_from_code(code) == ("y", f"s = '{inside}'")


@pytest.mark.parametrize("code,expected", [
    ("a = 1\r\nb = 'é'; a +\\\r\n  b", ("a +\\\r\n  b", "a = 1\r\nb = 'é';")),
    ("a = 1\rb = 2\r(a,\r b)", ("(a,\r b)", "a = 1\rb = 2")),
    ("x = '€' * 3; x", ("x", "x = '€' * 3;")),
])
def test_last_expression_cuts_at_the_parsed_position(code, expected):
    assert parse_last_expr_from_code(code) == expected


def test_last_expression_of_a_long_line():
    literal = "'" + "ab" * 100_000 + "'"
    assert parse_last_expr_from_code("x = 1\n" + literal) == (literal, "x = 1")


@pytest.mark.parametrize("call", [
    lambda: parse_last_expr_from_code(code="x", extra=1),
    lambda: parse_last_expr_from_code(),
    lambda: format_code("SECRET = 1", "SECRET"),
    lambda: convert_modules_to_statements(module_outputs={}, SECRET=1),
])
def test_wrong_arguments_name_parameters_without_quoting_the_code(call):
    with pytest.raises(TypeError) as info:
        call()
    assert "incompatible function arguments" not in str(info.value)
    assert "SECRET = 1" not in str(info.value)


@pytest.mark.parametrize("call,error,names", [
    (lambda: format_code("x = '\ud800'"), ValueError, "cell_code"),
    (lambda: format_code(b"x = 1"), TypeError, "cell_code"),
])
def test_text_arguments_are_refused_by_name(call, error, names):
    with pytest.raises(error, match=names):
        call()

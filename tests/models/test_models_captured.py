"""The captured-output record: fields, validation and its four converters."""

import copy
import inspect
import subprocess
import sys
import types

import pydantic
import pytest

from corvel_core.misc import models
from corvel_core.misc.models.captured import CorvelCapturedModel

DOC = "Model definition for captured outputs of CorvelCapturedIO."
FIELDS = {"type": None, "wait": False, "data": None, "metadata": None, "transient": None,
          "update": False, "name": None, "text": None}
EXPECTED = "'. Expected one of ['clear_output', 'display_data', 'stream']."


def invalid_type(text):
    return "Invalid 'type': '" + text + EXPECTED


class Subclass(CorvelCapturedModel):
    pass


def test_class_and_defaults(dump):
    assert CorvelCapturedModel.__doc__ == DOC
    assert CorvelCapturedModel.__module__ == "corvel_core.misc.models.captured"
    assert models.CorvelCapturedModel is CorvelCapturedModel
    record = CorvelCapturedModel(type="clear_output")
    assert list(dump(record).items()) == list({**FIELDS, "type": "clear_output"}.items())
    # Keyword names of the converters, as callers may pass them.
    assert list(inspect.signature(CorvelCapturedModel.from_ipynb_output).parameters) == \
        ["output_obj"]
    assert list(inspect.signature(CorvelCapturedModel.from_corvel_dict).parameters) == \
        ["dict_obj"]


@pytest.mark.parametrize("kwargs", [
    {"type": "stream", "name": "stderr", "text": "x"},
    {"type": "stream", "name": "stdout", "text": ""},
    {"type": "stream", "name": "<stderr>"},
    {"type": "stream", "name": "<stdout>"},
    {"type": "display_data", "data": {"text/plain": "1"}, "metadata": {}, "transient": {"a": 1},
     "update": True},
    {"type": "clear_output", "wait": True},
    {"type": "stream", "unknown_key": 1},  # keys that name no field are ignored
], ids=repr)
def test_construction(kwargs, dump):
    record = CorvelCapturedModel(**kwargs)
    kwargs.pop("unknown_key", None)
    assert dump(record) == {**FIELDS, **kwargs}


@pytest.mark.parametrize("kwargs", [
    {},
    {"type": "execute_result"},
    {"type": None},
    {"type": "stream", "name": "stdin"},
    {"type": "stream", "name": "STDOUT"},
    {"type": "display_data", "data": "text"},
    {"type": "display_data", "metadata": [1, 2]},
    {"type": "display_data", "transient": 3},
    {"type": "stream", "text": ["a"]},
], ids=repr)
def test_construction_refuses(kwargs):
    with pytest.raises(pydantic.ValidationError):
        CorvelCapturedModel(**kwargs)


def test_assignment_is_not_validated():
    record = CorvelCapturedModel(type="stream", text="a")
    record.type = "bogus"
    record.name = 42
    assert (record.type, record.name) == ("bogus", 42)


# --- notebook form -------------------------------------------------------------------------

@pytest.mark.parametrize("output,fields", [
    ({"output_type": "clear_output"}, {"type": "clear_output"}),
    ({"output_type": "clear_output", "metadata": {"m": 1}, "wait": True},
     {"type": "clear_output", "metadata": {"m": 1}}),  # the wait flag is not read
    ({"output_type": "display_data", "data": {"text/plain": "1"}},
     {"type": "display_data", "data": {"text/plain": "1"}}),
    ({"output_type": "display_data", "data": {"text/html": "<b/>"}, "metadata": {"k": [1]},
      "transient": {"display_id": "d"}},
     {"type": "display_data", "data": {"text/html": "<b/>"}, "metadata": {"k": [1]}}),
    ({"output_type": "stream", "name": "stdout", "text": ["a\n", "b"]},
     {"type": "stream", "name": "stdout", "text": "a\nb"}),
    ({"output_type": "stream", "name": "stderr", "text": []},
     {"type": "stream", "name": "stderr", "text": ""}),
], ids=["clear_output", "clear_output-wait", "display_data", "display_data-metadata", "stream",
        "stream-empty"])
def test_from_ipynb_output(output, fields, dump):
    before = copy.deepcopy(output)
    record = CorvelCapturedModel.from_ipynb_output(output)
    assert type(record) is CorvelCapturedModel
    assert dump(record) == {**FIELDS, **fields}
    assert output == before
    assert type(Subclass.from_ipynb_output(output_obj=output)) is Subclass


@pytest.mark.parametrize("fields,output", [
    ({"type": "clear_output", "wait": True, "metadata": {"m": 1}},
     [("metadata", {"m": 1}), ("output_type", "clear_output")]),
    ({"type": "display_data", "data": {"text/plain": "1"}, "transient": {"t": 1}, "update": True},
     [("data", {"text/plain": "1"}), ("metadata", None), ("output_type", "display_data")]),
    ({"type": "stream", "name": "stdout", "text": "a\nb"},
     [("name", "stdout"), ("output_type", "stream"), ("text", ["a\n", "b\n"])]),
], ids=["clear_output", "display_data", "stream"])
def test_to_ipynb_output(fields, output, dump):
    record = CorvelCapturedModel(**fields)
    before = dump(record)
    assert list(record.to_ipynb_output().items()) == output
    assert dump(record) == before


@pytest.mark.parametrize("text,lines", [
    ("abc", ["abc\n"]),
    ("abc\n", ["abc\n", "\n"]),
    ("", ["\n"]),
    ("a\n\nb", ["a\n", "\n", "b\n"]),
    ("\n", ["\n", "\n"]),
    ("a\r\nb\rc", ["a\r\n", "b\rc\n"]),  # only "\n" splits
], ids=repr)
def test_stream_lines(text, lines):
    record = CorvelCapturedModel(type="stream", name="stdout", text=text)
    assert record.to_ipynb_output()["text"] == lines
    back = CorvelCapturedModel.from_ipynb_output(record.to_ipynb_output())
    assert back.text == text + "\n"
    assert back.name == "stdout"


@pytest.mark.parametrize("output,error,text", [
    ({}, KeyError, "'output_type'"),
    ({"output_type": "display_data", "metadata": {}}, KeyError, "'data'"),
    ({"output_type": "stream"}, KeyError, "'text'"),  # "text" is read before "name"
    ({"output_type": "stream", "text": ["a"]}, KeyError, "'name'"),
    ({"output_type": "execute_result", "data": {}}, ValueError, invalid_type("execute_result")),
    ({"output_type": "error"}, ValueError, invalid_type("error")),
    ({"output_type": "Stream"}, ValueError, invalid_type("Stream")),
    ({"output_type": None}, ValueError, invalid_type("None")),
    ({"output_type": 1}, TypeError, None),
    ({"output_type": b"stream"}, TypeError, None),
    ({"output_type": "stream", "name": "stdout", "text": "abc"}, TypeError, None),
    ({"output_type": "stream", "name": "stdout", "text": ("a",)}, TypeError, None),
    ({"output_type": "stream", "name": "stdout", "text": None}, TypeError, None),
    ({"output_type": "stream", "name": "stdout", "text": ["a", 1]}, TypeError, None),
    ({"output_type": "stream", "name": "stdin", "text": []}, pydantic.ValidationError, None),
    ({"output_type": "display_data", "data": "x"}, pydantic.ValidationError, None),
], ids=repr)
def test_from_ipynb_output_refuses(output, error, text):
    before = copy.deepcopy(output)
    with pytest.raises(error) as info:
        CorvelCapturedModel.from_ipynb_output(output)
    if text is not None:
        assert str(info.value) == text
    assert output == before


@pytest.mark.parametrize("argument", [None, [("output_type", "stream")], "stream",
                                      types.MappingProxyType({"output_type": "clear_output"})],
                         ids=repr)
def test_converters_take_only_dicts(argument):
    with pytest.raises(TypeError):
        CorvelCapturedModel.from_ipynb_output(argument)
    with pytest.raises(TypeError):
        CorvelCapturedModel.from_corvel_dict(argument)


@pytest.mark.parametrize("kind,text", [("bogus", "bogus"), (None, "None"), (3, "3")])
def test_to_ipynb_output_refuses_unknown_kind(kind, text, dump):
    record = CorvelCapturedModel(type="stream", text="a")
    record.type = kind
    before = dump(record)
    with pytest.raises(ValueError) as info:
        record.to_ipynb_output()
    assert str(info.value) == invalid_type(text)
    assert dump(record) == before


def test_stream_without_text_has_nothing_to_split():
    with pytest.raises(AttributeError):
        CorvelCapturedModel(type="stream", name="stdout").to_ipynb_output()


# --- field dictionary ----------------------------------------------------------------------

RECORDS = [
    {"type": "stream", "name": "stderr", "text": "boom\n"},
    {"type": "display_data", "data": {"image/png": "AAA", "text/plain": "<Figure>"},
     "metadata": {"isolated": True}, "transient": {"display_id": "x"}, "update": True},
    {"type": "clear_output", "wait": True},
]


@pytest.mark.parametrize("fields", RECORDS, ids=lambda f: f["type"])
def test_corvel_dict_round_trip(fields):
    record = CorvelCapturedModel(**fields)
    as_dict = record.to_corvel_dict()
    assert list(as_dict.items()) == list({**FIELDS, **fields}.items())
    as_dict_copy = copy.deepcopy(as_dict)
    back = CorvelCapturedModel.from_corvel_dict(as_dict)
    assert back == record and back is not record
    assert as_dict == as_dict_copy
    assert type(Subclass.from_corvel_dict(dict_obj=as_dict)) is Subclass
    # A new dictionary every time: changing it leaves the record alone.
    as_dict["type"] = "changed"
    assert record.to_corvel_dict()["type"] == fields["type"]


@pytest.mark.parametrize("dict_obj,error", [
    ({"type": "stream", 1: "x"}, TypeError),  # keys must be texts
    ({}, pydantic.ValidationError),
    ({"type": "clear"}, pydantic.ValidationError),
    ({"type": "stream", "name": "out"}, pydantic.ValidationError),
], ids=repr)
def test_from_corvel_dict_refuses(dict_obj, error):
    before = copy.deepcopy(dict_obj)
    with pytest.raises(error):
        CorvelCapturedModel.from_corvel_dict(dict_obj)
    assert dict_obj == before


class Probe(CorvelCapturedModel):
    """Tells which of the library's dump calls the record chose."""

    def dict(self, *args, **kwargs):
        return "dict"

    def model_dump(self, *args, **kwargs):
        return "model_dump"


@pytest.mark.parametrize("version,call", [
    ("1.10.13", "dict"),
    ("2.5.3", "model_dump"),
    ("2.0", "dict"),  # a proper prefix of "2.0.0" compares lower
    ("2.0.0", "model_dump"),
    ("2.0.0b1", "model_dump"),
    ("10.0.0", "dict"),  # text, not version number, comparison
    ("3", "model_dump"),
])
def test_to_corvel_dict_switches_on_version_text(version, call, pydantic_version):
    pydantic_version(version)
    assert Probe(type="stream").to_corvel_dict() == call


# --- where Literal comes from ---------------------------------------------------------------

LITERAL_CHILD = r"""
import sys, typing
import pydantic, typing_extensions
pydantic.BaseModel, pydantic.Field, pydantic.ValidationError  # load before typing is broken
if pydantic.VERSION >= "2":
    pydantic.model_serializer, pydantic.model_validator  # the stored form's JSON uses them
import IPython.terminal.interactiveshell  # corvel_core.misc's pipeline error imports it
del typing.Literal
if sys.argv[1] == "other-error":
    def broken(name):
        raise RuntimeError("typing is broken")
    typing.__getattr__ = broken
try:
    from corvel_core.misc.models.captured import CorvelCapturedModel
except ImportError as error:
    print("import failed:", type(error.__cause__).__name__)
    raise SystemExit(0)
CorvelCapturedModel(type="stream", name="<stderr>")
try:
    CorvelCapturedModel(type="stream", name="stdin")
except pydantic.ValidationError:
    print("typing_extensions")
"""


@pytest.mark.parametrize("case,outcome", [
    ("import-error", "typing_extensions"),  # only an import error falls back
    ("other-error", "import failed: RuntimeError"),
])
def test_literal_fallback(case, outcome, tmp_path):
    child = subprocess.run([sys.executable, "-c", LITERAL_CHILD, case], capture_output=True,
                           text=True, cwd=tmp_path, timeout=120)
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == outcome

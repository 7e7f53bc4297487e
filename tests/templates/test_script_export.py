"""Script export: the rendered script runs on its own and does what the cells do."""
import subprocess
import sys

import black
import isort
import pytest

from corvel_core.misc.templates import ScriptExport

COMPONENTS = [
    {"id": "c1", "name": "load", "code": "import os\nimport math\nvalues = [1, 2, 3]\n"
                                         "print('loaded', len(values))"},
    {"id": "c2", "name": 'shape "data"', "parents": ["c1"],
     "code": "def scale(v):\n    return v * factor\n\n\nscaled = [scale(v) for v in values]\n"
             "print('scaled', scaled)"},
    {"id": "c3", "name": "report\nsecond line", "parents": ["c2"],
     "code": "print(f'{label} {sum(scaled)} {math.floor(rate * 10)} {flag} {sizes} {extra}')\n"
             "scaled"},
]
PARAMETERS = {"factor": 3, "label": "it's \"done\"\n!", "rate": 0.75, "flag": False,
              "sizes": [1, (2, 3)], "extra": {"k": None, "n": float("inf")}}
EXPECTED_OUTPUT = ["loaded 3", "scaled [3, 6, 9]",
                   "it's \"done\"", "! 18 7 False [1, [2, 3]] {'k': None, 'n': inf}"]


def run_script(path):
    proc = subprocess.run([sys.executable, str(path)], capture_output=True, text=True,
                          timeout=60, cwd=str(path.parent))
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.splitlines()


def test_script_runs_the_cells_in_order(tmp_path):
    script = ScriptExport().render(pipeline_name="Forecast 'weekly'",
                                   parameters=PARAMETERS, components=COMPONENTS)
    path = tmp_path / "pipeline.py"
    path.write_text(script, encoding="utf-8")
    assert run_script(path) == EXPECTED_OUTPUT
    assert script.index("loaded") < script.index("scaled = ") < script.index("{label}")


def test_render_is_isort_over_black_over_the_template():
    variables = {"pipeline_name": "p", "parameters": {"factor": 2}, "components": COMPONENTS}
    raw = ScriptExport()._template.render(**variables)
    assert raw != ScriptExport().render(**variables)
    assert ScriptExport().render(**variables) == isort.code(
        black.format_str(raw, mode=black.Mode()))


def test_render_without_variables(tmp_path):
    script = ScriptExport().render()
    path = tmp_path / "empty.py"
    path.write_text(script, encoding="utf-8")
    assert run_script(path) == []


MARKER_CODE = 'open({marker!r}, "w").close()'


@pytest.mark.parametrize("where", ["pipeline_name", "component_name", "parameter_value"])
@pytest.mark.parametrize("payload", ['x"""\n{code}\n"""', "x'\n{code}\n#", "x\r{code}\r",
                                     "x\u2028{code}"])
def test_names_and_values_cannot_add_code(where, payload, tmp_path):
    marker = tmp_path / "injected"
    text = payload.format(code=MARKER_CODE.format(marker=str(marker)))
    variables = {"pipeline_name": "p", "parameters": {"value": 1},
                 "components": [{"id": "c", "name": "cell", "code": "print(repr(value))"}]}
    if where == "pipeline_name":
        variables["pipeline_name"] = text
    elif where == "component_name":
        variables["components"][0]["name"] = text
    else:
        variables["parameters"]["value"] = text
    path = tmp_path / "script.py"
    path.write_text(ScriptExport().render(**variables), encoding="utf-8")
    output = run_script(path)
    assert not marker.exists()
    if where == "parameter_value":
        assert output == [repr(text)]


@pytest.mark.parametrize("name", ["two words", "9lives", "import", "None", "",
                                  "x = 1\nimport os\nos"])
def test_parameter_names_must_be_identifiers(name):
    with pytest.raises(black.InvalidInput, match="invalid name"):
        ScriptExport().render(parameters={name: 1})


@pytest.mark.parametrize("variables,message", [
    ({"components": "x" * 80_000}, "components must be a list of mappings or None, not str"),
    ({"components": {"id": "a", "code": "1"}},
     "components must be a list of mappings or None, not dict"),
    ({"components": [COMPONENTS[0], "print(1)"]},
     "components must be a list of mappings, not a list holding str"),
    ({"parameters": "x=1"}, "parameters must be a mapping or None, not str"),
    ({"parameters": [("x", 1)]}, "parameters must be a mapping or None, not list"),
])
def test_a_variable_of_the_wrong_type_is_refused(variables, message):
    # A text where the components belong would otherwise be one component per character.
    with pytest.raises(TypeError) as raised:
        ScriptExport().render(**variables)
    assert str(raised.value) == message


def test_components_as_a_tuple_and_none_variables_are_taken(tmp_path):
    path = tmp_path / "pipeline.py"
    path.write_text(ScriptExport().render(parameters=None, components=tuple(COMPONENTS[:2])),
                    encoding="utf-8")
    assert "scaled = " in path.read_text(encoding="utf-8")
    assert ScriptExport().render(components=None) == ScriptExport().render()


def test_missing_template_fails_until_it_is_in_place(package_copy, fresh_python):
    root, templates = package_copy
    template = templates / "script_export_pipeline.jinja2"
    hidden = templates / "hidden.txt"
    template.rename(hidden)
    fresh_python("""
        import os, sys
        import jinja2
        import corvel_core
        assert corvel_core.__file__.startswith(sys.argv[1])
        from corvel_core.misc.templates import ScriptExport
        for _ in range(2):
            try:
                ScriptExport()
            except jinja2.TemplateNotFound as error:
                assert error.name == "script_export_pipeline.jinja2"
            else:
                raise AssertionError("no error")
            assert ScriptExport not in ScriptExport._instances
        os.rename(sys.argv[2], sys.argv[3])
        instance = ScriptExport()
        assert ScriptExport() is instance
        assert "Pipeline p," in instance.render(pipeline_name="p")
    """, env={"PYTHONPATH": str(root)}, cwd="/", args=(str(root), str(hidden), str(template)))

"""Kubeflow export: real templates compiled by the Kubeflow Pipelines SDK, and the
export's handling of the program's temporary directory, module name and failures."""
import importlib.util
import re
import sys
import types

import black
import pytest
import yaml
from kfp import components

from corvel_core.misc.templates import (
    KubeflowExportBase,
    KubeflowExportComponent,
    KubeflowExportPipeline,
)

NO_TEMPLATE = "No Jinja2 templates loaded."

COMPONENTS = [
    {"id": "id-load", "name": "load data",
     "code": "import math\nvalues = [1, 2, 3]\nprint('loaded', len(values))"},
    {"id": "id-train", "name": "train 'model'",
     "code": "def scale(v):\n    return v * factor\n\ntotal = sum(scale(v) for v in values)\n"
             "print('total', total)",
     "parents": ["id-load"]},
    {"id": "id-report", "name": "report",
     "code": "print(f'{label}: {total} {math.floor(rate * 10)}')",
     "parents": ["id-train"]},
]
PARAMETERS = {"factor": 2, "label": 'say "hi" there\'', "rate": 0.25, "flag": True,
              "sizes": [1, 2], "options": {"depth": 3}}
PARAMETER_TYPES = {"factor": "NUMBER_INTEGER", "label": "STRING", "rate": "NUMBER_DOUBLE",
                   "flag": "BOOLEAN", "sizes": "LIST", "options": "STRUCT"}


def load(text):
    """The SDK's own reading of a compiled definition."""
    return components.load_component_from_text(text).pipeline_spec


def test_three_component_pipeline(private_tmp, import_state):
    text = KubeflowExportPipeline().compile_to_yaml(
        pipeline_name="Sales Forecast!", pipeline_description="weekly run",
        parameters=PARAMETERS, components=COMPONENTS)
    spec = load(text)
    assert spec.pipeline_info.name == "sales-forecast"
    assert spec.pipeline_info.display_name == "Sales Forecast!"
    assert yaml.safe_load(text)["pipelineInfo"]["description"] == "weekly run"

    tasks = spec.root.dag.tasks
    assert {task.task_info.name for task in tasks.values()} == {
        "load data", "train 'model'", "report"}
    by_name = {task.task_info.name: (key, task) for key, task in tasks.items()}
    load_key, load_task = by_name["load data"]
    train_key, train_task = by_name["train 'model'"]
    report_key, report_task = by_name["report"]
    # The order: each child depends on its parent and takes the parent's outputs.
    assert list(load_task.dependent_tasks) == []
    assert list(train_task.dependent_tasks) == [load_key]
    assert list(report_task.dependent_tasks) == [train_key]
    parent_input = train_task.inputs.artifacts["corvel_parent_0"].task_output_artifact
    assert parent_input.producer_task == load_key

    pipeline_inputs = spec.root.input_definitions.parameters
    assert set(pipeline_inputs) == set(PARAMETERS)
    declared = yaml.safe_load(text)["root"]["inputDefinitions"]["parameters"]
    assert {name: body["parameterType"] for name, body in declared.items()} == PARAMETER_TYPES
    assert pipeline_inputs["label"].default_value.string_value == PARAMETERS["label"]
    for task in tasks.values():
        assert set(task.inputs.parameters) == set(PARAMETERS)
        assert task.inputs.parameters["label"].component_input_parameter == "label"

    # Each task's executor runs its own cell's code, written as a string literal.
    definition = yaml.safe_load(text)
    for component in COMPONENTS:
        key, task = by_name[component["name"]]
        executor = definition["components"][task.component_ref.name]["executorLabel"]
        source = definition["deploymentSpec"]["executors"][executor]["container"]["command"][-1]
        literal = black.format_str(f"x = {component['code']!r}\n", mode=black.Mode())[4:].strip()
        assert literal in source
    import_state(private_tmp)


def test_single_component(private_tmp, import_state):
    text = KubeflowExportComponent().compile_to_yaml(
        component=COMPONENTS[1], parameters={"factor": 3})
    spec = load(text)
    assert spec.pipeline_info.name == "train-model"
    assert spec.pipeline_info.display_name == "train 'model'"
    inputs = spec.root.input_definitions
    assert set(inputs.parameters) == {"factor"}
    assert inputs.parameters["factor"].default_value.number_value == 3
    assert set(inputs.artifacts) == {"corvel_parent_0"}
    assert set(spec.root.output_definitions.artifacts) == {"corvel_outputs"}
    assert len(spec.root.dag.tasks) == 1
    import_state(private_tmp)


def _import_program(text, tmp_path, name):
    path = tmp_path / f"{name}.py"
    path.write_text(text, encoding="utf-8")
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_components_run_the_cells_in_order(tmp_path, capfd):
    """The component functions of the rendered program, called as the SDK's executor
    calls them, hand each cell's values to the next."""
    program = _import_program(
        KubeflowExportPipeline().render(parameters=PARAMETERS, components=COMPONENTS),
        tmp_path, "rendered_pipeline")
    artifacts = [types.SimpleNamespace(path=str(tmp_path / f"out{i}")) for i in range(3)]
    program.component_0.python_func(corvel_outputs=artifacts[0], **PARAMETERS)
    program.component_1.python_func(corvel_parent_0=artifacts[0],
                                    corvel_outputs=artifacts[1], **PARAMETERS)
    program.component_2.python_func(corvel_parent_0=artifacts[1],
                                    corvel_outputs=artifacts[2], **PARAMETERS)
    assert capfd.readouterr().out.splitlines() == [
        "loaded 3", "total 12", 'say "hi" there\': 12 2']


# Breaks out of a Python literal, and of a YAML comment line into a top-level key.
INJECTION = 'x")\nopen({marker!r}, "w").close()\nextra_key: injected\n#'


@pytest.mark.parametrize("where", ["pipeline_name", "component_name", "component_id",
                                   "parameter_value", "description", "base_image"])
def test_values_cannot_change_the_program(where, tmp_path, private_tmp):
    marker = tmp_path / "injected"
    payload = INJECTION.format(marker=str(marker))
    variables = {"pipeline_name": "p", "parameters": {"factor": 1},
                 "components": [dict(COMPONENTS[0])]}
    if where == "pipeline_name":
        variables["pipeline_name"] = payload
    elif where == "component_name":
        variables["components"][0]["name"] = payload
    elif where == "component_id":
        variables["components"][0]["id"] = payload
    elif where == "parameter_value":
        variables["parameters"]["factor"] = payload
    elif where == "description":
        variables["pipeline_description"] = payload
    else:
        variables["base_image"] = payload
    text = KubeflowExportPipeline().compile_to_yaml(**variables)
    assert not marker.exists()
    assert "extra_key" not in yaml.safe_load(text)
    spec = load(text)
    if where == "pipeline_name":
        assert spec.pipeline_info.display_name == payload
    if where == "component_name":
        assert [t.task_info.name for t in spec.root.dag.tasks.values()] == [payload]
    if where == "parameter_value":
        factor = spec.root.input_definitions.parameters["factor"]
        assert factor.default_value.string_value == payload
    if where == "description":
        assert spec.pipeline_info.description == payload
    if where == "base_image":
        image = yaml.safe_load(text)["deploymentSpec"]["executors"]
        assert [e["container"]["image"] for e in image.values()] == [payload]


@pytest.mark.parametrize("name", ["two words", "1st", "class", "True", "",
                                  'x: int = 1):\n    pass\nimport os\ndef y(z'])
@pytest.mark.parametrize("export", [KubeflowExportPipeline, KubeflowExportComponent])
def test_parameter_names_must_be_identifiers(export, name, private_tmp):
    variables = {"parameters": {name: 1}}
    if export is KubeflowExportPipeline:
        variables["components"] = [COMPONENTS[0]]
    else:
        variables["component"] = COMPONENTS[0]
    with pytest.raises(black.InvalidInput, match="invalid name"):
        export().compile_to_yaml(**variables)
    assert list(private_tmp.iterdir()) == []


def test_parameters_named_like_builtins(tmp_path, capfd):
    """The component body still reaches the builtins it needs when the pipeline's
    parameters shadow them."""
    parameters = {name: index for index, name in enumerate(
        ["dict", "locals", "range", "open", "exec", "compile", "Exception", "cloudpickle"])}
    cells = [{"id": "a", "name": "a", "code": "shared = range + open"},
             {"id": "b", "name": "b", "parents": ["a"], "code": "print(shared, dict, compile)"}]
    program = _import_program(
        KubeflowExportPipeline().render(parameters=parameters, components=cells),
        tmp_path, "shadowing_pipeline")
    artifacts = [types.SimpleNamespace(path=str(tmp_path / f"out{i}")) for i in range(2)]
    program.component_0.python_func(corvel_outputs=artifacts[0], **parameters)
    program.component_1.python_func(corvel_parent_0=artifacts[0], corvel_outputs=artifacts[1],
                                    **parameters)
    assert capfd.readouterr().out.splitlines() == ["5 0 5"]


def test_unsupported_parameter_value_fails_rendering(private_tmp):
    with pytest.raises(TypeError, match="not JSON serializable"):
        KubeflowExportPipeline().compile_to_yaml(parameters={"when": object()})
    assert list(private_tmp.iterdir()) == []


@pytest.mark.parametrize("export,variables,named", [
    (KubeflowExportPipeline, {"components": "x" * 1000}, "components"),
    (KubeflowExportPipeline, {"components": ["x"]}, "components"),
    (KubeflowExportPipeline, {"components": {"id": "a", "code": "1"}}, "components"),
    (KubeflowExportPipeline, {"parameters": "x=1"}, "parameters"),
    (KubeflowExportComponent, {"component": "x" * 1000}, "component"),
    (KubeflowExportComponent, {"component": [COMPONENTS[0]]}, "component"),
])
def test_a_variable_of_the_wrong_type_is_refused_before_rendering(export, variables, named,
                                                                   private_tmp):
    # A text where the components belong would otherwise be one component per character.
    with pytest.raises(TypeError, match=f"^{named} must be"):
        export().compile_to_yaml(**variables)
    assert list(private_tmp.iterdir()) == []


@pytest.mark.parametrize("export,variables,message", [
    (KubeflowExportComponent, {"component": {"id": "a", "code": "1", "parents": "x" * 4000}},
     "parents must be a list or None, not str"),
    (KubeflowExportComponent, {"component": {"id": "a", "parents": {"id-load": 1}}},
     "parents must be a list or None, not dict"),
    (KubeflowExportPipeline,
     {"components": [COMPONENTS[0], {"id": "b", "code": "1", "parents": "id-load"}]},
     "parents must be a list or None, not str"),
])
def test_parents_of_the_wrong_type_are_refused_before_rendering(export, variables, message,
                                                                 private_tmp):
    # A text of parents would otherwise be one input artifact per character.
    with pytest.raises(TypeError) as raised:
        export().compile_to_yaml(**variables)
    assert str(raised.value) == message
    assert list(private_tmp.iterdir()) == []


@pytest.mark.parametrize("export,variables", [
    (KubeflowExportComponent, {"component": dict(COMPONENTS[0], parents=None)}),
    (KubeflowExportComponent, {"component": dict(COMPONENTS[1], parents=("id-load",))}),
    (KubeflowExportPipeline, {"components": (COMPONENTS[0], dict(COMPONENTS[1], parents=None))}),
])
def test_parents_as_a_tuple_or_none_are_taken(export, variables, private_tmp):
    assert load(export().compile_to_yaml(**variables)).root.dag.tasks


# --- the export's own handling, with programs written by the tests ---

PROBE = '''
import os, sys

TEXT = {{ text|tojson }}

with open({{ marker|tojson }}, "a", encoding="utf-8") as stream:
    stream.write("run\\n")


def compile_to_yaml(save_path):
    directory = os.path.dirname(__file__)
    with open(save_path, "w", encoding="utf-8") as stream:
        stream.write(
            f"name: {__name__}\\nfile: {__file__}\\nsave: {save_path}\\n"
            f"on_path: {directory in sys.path}\\nloaded: {__name__ in sys.modules}\\n"
            f"text: {TEXT}\\n"
        )
'''


def exporter(source):
    """A fresh Kubeflow export class (its own singleton) rendering `source`."""
    class Probe(KubeflowExportBase):
        def __init__(self):
            super().__init__()
            self._template = self._template_env.from_string(source)
    return Probe()


def test_export_runs_the_program_from_a_fresh_directory(tmp_path, private_tmp, import_state):
    marker = tmp_path / "runs"
    probe = exporter(PROBE)
    results = [yaml.safe_load(probe.compile_to_yaml(marker=str(marker), text="één"))
               for _ in range(2)]
    # Imported, then reloaded: the top level ran twice per export.
    assert marker.read_text(encoding="utf-8") == "run\n" * 4
    for result in results:
        assert re.fullmatch(r"kfp_[0-9a-f]{8}", result["name"])
        directory = result["file"].rsplit("/", 1)[0]
        assert directory.startswith(str(private_tmp / "corvel-kfp-"))
        assert result["file"] == f"{directory}/{result['name']}.py"
        assert result["save"] == f"{directory}/{result['name']}.yaml"
        # Path entry and module entry are gone before the program compiles.
        assert result["on_path"] is False and result["loaded"] is False
        assert result["text"] == "één"
    assert results[0]["name"] != results[1]["name"]
    assert results[0]["file"] != results[1]["file"]
    import_state(private_tmp)


RELOAD_FAILS = PROBE + '''
with open({{ marker|tojson }}, encoding="utf-8") as stream:
    if len(stream.readlines()) > 1:
        raise ValueError("second run refused")
'''

FAILURES = [
    ("import raises", PROBE + "\nraise LookupError('top level failed')\n", LookupError),
    ("reload raises", RELOAD_FAILS, ValueError),
    ("compiles badly", PROBE + "\nreturn 1\n", SyntaxError),
    ("no compile_to_yaml", "x = 1\n", AttributeError),
    ("compile_to_yaml raises",
     "def compile_to_yaml(save_path):\n    raise KeyError('compile')\n", KeyError),
    ("writes nothing", "def compile_to_yaml(save_path):\n    pass\n", FileNotFoundError),
]


@pytest.mark.parametrize("source,error", [f[1:] for f in FAILURES], ids=[f[0] for f in FAILURES])
def test_failures_leave_nothing_behind(source, error, tmp_path, private_tmp, import_state):
    with pytest.raises(error):
        exporter(source).compile_to_yaml(marker=str(tmp_path / "runs"), text="")
    import_state(private_tmp)


def test_program_files_are_utf8_under_an_ascii_locale(fresh_python, tmp_path):
    out = fresh_python("""
        import locale, sys, tempfile
        assert locale.getpreferredencoding(False).lower() in ("ascii", "ansi_x3.4-1968")
        tempfile.tempdir = sys.argv[1]
        from kfp import components
        from corvel_core.misc.templates import KubeflowExportPipeline
        text = KubeflowExportPipeline().compile_to_yaml(
            pipeline_name="Résumé ✓", pipeline_description="Zürich ✓\\nnord",
            parameters={"city": "Zürich\\nnord"},
            components=[{"id": "a", "name": "çell", "code": "print('naïve ✓')"}])
        spec = components.load_component_from_text(text).pipeline_spec
        assert spec.pipeline_info.display_name == "Résumé ✓"
        assert spec.pipeline_info.description == "Zürich ✓\\nnord"
        city = spec.root.input_definitions.parameters["city"].default_value.string_value
        assert city == "Zürich\\nnord"
        assert [t.task_info.name for t in spec.root.dag.tasks.values()] == ["çell"]
        print("ok")
    """, env={"LC_ALL": "C", "LANG": "C", "PYTHONUTF8": "0", "PYTHONIOENCODING": "utf-8"},
        args=(str(tmp_path),))
    assert out.strip() == "ok"
    assert list(tmp_path.iterdir()) == []

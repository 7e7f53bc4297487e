"""The stored form of a component: to_model and from_model, in the test process and in a fresh
kernel that reloads a pipeline's disk stores without running its cells."""

import json
import os

import pytest

from helpers import run, stock_kernel

# Each cell notes that it ran; the file is closed again, as a cell should leave it.
RAN = "with open(os.environ['RUNS'], 'a') as runs: runs.write({!r})\ndel runs\n"
PIPELINE = [
    ("p-a", "a", "import math\nimport os\n" + RAN.format("a") +
                 "base = 3\nprint('a ran')\nbase * 2", []),
    ("p-b", "b", RAN.format("b") + "squared = base ** 2\nsquared", ["p-a"]),
    ("p-c", "c", RAN.format("c") + "root = math.sqrt(squared)\n[root, base]", ["p-a", "p-b"]),
]


def phases():
    from corvel_core.misc import CorvelNodePhase, CorvelSpillPhase

    return CorvelNodePhase, CorvelSpillPhase


def metadata(diskcache=True):
    from corvel_core.misc.models import CorvelComponentMetadataModel

    return CorvelComponentMetadataModel(diskcache=diskcache)


def test_never_run_component_exports_empty_names(make_node):
    node_phase, spill_phase = phases()
    node = make_node("x = 1", name="fresh")
    model = node.to_model()
    assert model.execution_status is node_phase.INVALID
    assert model.spill_phase is spill_phase.UNCACHED
    assert (model.imports, model.inputs, model.outputs, model.captured) == ([], [], [], [])
    assert (model.summary.classes, model.summary.functions, model.summary.objects,
            model.summary.modules) == ([], [], [], [])
    assert model.last_execution == ""
    assert (model.identifier, model.name, model.code) == (node.id, "fresh", "x = 1")
    assert model.diskcache_dir is None and model.parents == []


def test_round_trip_without_a_disk_cache(make_node, shell):
    from corvel_core.components import CorvelComponentGraphNode

    node_phase, spill_phase = phases()
    node = make_node("import math\nx = 1\nprint('hi')\nx", name="plain")
    node.add_parent("p1", "one")
    node.add_parent("p2", "two")
    node.execute(module_statements={"np": "__import__('math')"}, non_module_inputs={"i": 2},
                 send_to_front=False)
    model = node.to_model()
    rebuilt = CorvelComponentGraphNode.from_model(model)
    assert rebuilt._ipython_shell is shell
    assert (rebuilt.id, rebuilt.name, rebuilt.cell_code) == (node.id, "plain", node.cell_code)
    assert rebuilt.metadata == node.metadata
    assert rebuilt.status is node_phase.SUCCESSFUL
    assert rebuilt.parents == [{"id": "p1", "name": "one"}, {"id": "p2", "name": "two"}]
    assert rebuilt._import_statements == node._import_statements == ["np = __import__('math')"]
    assert rebuilt._non_module_inputs_names == ["i"]
    assert rebuilt._non_module_outputs_names == node._non_module_outputs_names
    assert rebuilt._outputs_summary == node._outputs_summary
    assert rebuilt._captured == node._captured
    assert rebuilt.spill_phase is spill_phase.UNCACHED
    assert rebuilt.outputs is None and rebuilt.last_output is None


def test_disk_cache_off_exports_no_directory(make_node, tmp_path):
    from corvel_core.components import CorvelComponentGraphNode

    _, spill_phase = phases()
    node = make_node("x = 1", metadata=metadata())
    node.execute(send_to_front=False)
    node.write_diskcache(str(tmp_path / "s"))
    node.use_diskcache = False
    model = node.to_model()
    assert model.diskcache_dir is None and model.spill_phase is spill_phase.UNCACHED
    rebuilt = CorvelComponentGraphNode.from_model(model)
    assert rebuilt._diskcache_dir is None and rebuilt.outputs is None


def test_reload_from_a_complete_store(make_node, tmp_path, shell):
    from corvel_core.components import CorvelComponentGraphNode

    node_phase, spill_phase = phases()
    node = make_node("value = 20 + 1\nvalue * 2", metadata=metadata(), name="stored")
    node.execute(send_to_front=False)
    node.write_diskcache(str(tmp_path / "s"))
    model = node.to_model()
    assert model.spill_phase is spill_phase.CACHED
    shell.user_ns.pop("value", None)
    rebuilt = CorvelComponentGraphNode.from_model(model)
    assert rebuilt.status is node_phase.SUCCESSFUL
    assert rebuilt.spill_phase is spill_phase.CACHED
    assert rebuilt.last_output == 42 and rebuilt.outputs == {"value": 21}
    assert shell.user_ns["value"] == 21
    # Nothing is held in memory: the store is the only copy, and it exports as such.
    assert rebuilt._last_output is None and rebuilt._captured is None
    again = rebuilt.to_model()
    assert again.captured == [] and again.spill_phase is spill_phase.CACHED
    assert CorvelComponentGraphNode.from_model(again).last_output == 42


@pytest.mark.parametrize("status,spill", [
    ("successful", "cached"), ("SUCCESSFUL", "CACHED"), ("failed", "uncached"),
])
def test_phases_given_as_text(make_node, status, spill, tmp_path):
    from corvel_core.components import CorvelComponentGraphNode

    node_phase, spill_phase = phases()
    node = make_node("x = 1", metadata=metadata())
    model = node.to_model()
    model.execution_status = status
    model.spill_phase = spill
    model.diskcache_dir = str(tmp_path / "gone")
    rebuilt = CorvelComponentGraphNode.from_model(model)
    # The directory does not exist: what the record says is kept, and no values are held.
    assert rebuilt.status is node_phase[status.upper()]
    assert rebuilt._spill_phase is spill_phase[spill.upper()]
    assert rebuilt.exception_msg is None
    assert rebuilt._non_module_outputs is None and rebuilt._last_output is None
    assert not (tmp_path / "gone").exists()


def test_parents_keep_first_position_and_last_name(make_node):
    from corvel_core.components import CorvelComponentGraphNode

    model = make_node("x = 1").to_model()
    model.parents = [{"id": "a", "name": "1"}, {"id": "b", "name": "2"},
                     {"id": "a", "name": "3"}]
    rebuilt = CorvelComponentGraphNode.from_model(model)
    assert rebuilt.parents == [{"id": "a", "name": "3"}, {"id": "b", "name": "2"}]


@pytest.mark.parametrize("change", ["status", "spill", "parent"])
def test_a_refused_record_leaves_the_named_store_alone(make_node, tmp_path, change):
    """A record that cannot be imported must not cost the user the store it names."""
    import gc

    from corvel_core.components import CorvelComponentGraphNode

    node = make_node("x = 1", metadata=metadata())
    node.execute(send_to_front=False)
    directory = str(tmp_path / "s")
    node.write_diskcache(directory)
    model = node.to_model()
    if change == "status":
        model.execution_status = "done"
    elif change == "spill":
        model.spill_phase = "kept"
    else:
        model.parents = [{"id": "a"}]
    with pytest.raises(KeyError):
        CorvelComponentGraphNode.from_model(model)
    gc.collect()
    assert os.path.isdir(directory)
    assert node.outputs == {"x": 1}


def test_subclass_builds_an_instance_of_itself(make_node):
    from corvel_core.components import CorvelComponentGraphNode

    CorvelComponentChild = type("CorvelComponentChild", (CorvelComponentGraphNode,), {})
    rebuilt = CorvelComponentChild.from_model(make_node("x = 1").to_model())
    assert type(rebuilt) is CorvelComponentChild


def build_pipeline(make_node, tmp_path):
    """Runs the three-cell pipeline in the test shell and writes every store."""
    nodes = {}
    for identifier, name, code, parents in PIPELINE:
        node = make_node(code, name=name, identifier=identifier, metadata=metadata())
        statements, inputs = {}, {}
        for parent in parents:
            node.add_parent(parent, nodes[parent].name)
            statements.update(nodes[parent].module_statements or {})
            inputs.update(nodes[parent].non_module_outputs or {})
        node.execute(statements, inputs, send_to_front=False)
        assert node.status.value == "successful", node.exception_msg
        node.write_diskcache(str(tmp_path / "stores" / identifier), True)
        nodes[identifier] = node
    for node in nodes.values():
        node.join_diskcache_task()
        assert node.spill_phase.value == "cached"
    return nodes


RELOAD = """
import json
from corvel_core.components import CorvelComponentGraphNode
from corvel_core.misc.models import CorvelComponentModel
with open({path!r}) as f:
    records = json.load(f)
nodes = [CorvelComponentGraphNode.from_model(CorvelComponentModel.model_validate(r))
         for r in records]
"""


def test_pipeline_reloaded_in_a_fresh_kernel_without_running_its_cells(make_node, tmp_path,
                                                                       kernel_env, child_env,
                                                                       monkeypatch):
    runs = tmp_path / "runs"
    monkeypatch.setenv("RUNS", str(runs))
    nodes = build_pipeline(make_node, tmp_path)
    assert runs.read_text() == "abc"
    expected = {n.id: (n.last_output, n.outputs["base"] if "base" in n.outputs else None)
                for n in nodes.values()}
    records = [json.loads(n.to_model().model_dump_json()) for n in nodes.values()]
    path = tmp_path / "pipeline.json"
    path.write_text(json.dumps(records))
    with child_env(**kernel_env, RUNS=str(runs)) as env, stock_kernel(tmp_path, env) as kc:
        run(kc, RELOAD.format(path=str(path)))
        _, values = run(kc, "", {
            "status": "[n.status.value for n in nodes]",
            "spill": "[n.spill_phase.value for n in nodes]",
            "last": "[n.last_output for n in nodes]",
            "parents": "[n.parents for n in nodes]",
            "pushed": "(base, squared, root)",
            "memory": "[n._last_output for n in nodes]",
        })
    assert values["status"] == ["successful"] * 3
    assert values["spill"] == ["cached"] * 3
    assert values["last"] == [expected[i][0] for i, *_ in PIPELINE]
    assert values["parents"][2] == [{"id": "p-a", "name": "a"}, {"id": "p-b", "name": "b"}]
    assert values["pushed"] == (3, 9, 3.0)
    assert values["memory"] == [None, None, None]
    # No cell ran in the kernel.
    assert runs.read_text() == "abc"


def test_a_failed_reload_leaves_the_store_alone(make_node, tmp_path):
    import gc

    from corvel_core.components import CorvelComponentGraphNode
    from node_helpers import write_store

    node = make_node("import gone", metadata=metadata(), identifier="reload-fails")
    model = node.to_model()
    directory = tmp_path / "s"
    write_store(directory, "reload-fails", "import gone",
                module_statements={"gone": "__import__('corvel_no_such_module')"})
    model.execution_status = "successful"
    model.spill_phase = "cached"
    model.diskcache_dir = str(directory)
    with pytest.raises(ModuleNotFoundError):
        CorvelComponentGraphNode.from_model(model)
    gc.collect()
    assert os.path.isdir(directory)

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
def test_phases_given_as_text(make_node, status, spill):
    from corvel_core.components import CorvelComponentGraphNode

    node_phase, spill_phase = phases()
    node = make_node("x = 1", metadata=metadata())
    model = node.to_model()
    model.execution_status = status
    model.spill_phase = spill
    rebuilt = CorvelComponentGraphNode.from_model(model)
    # No store is named: what the record says is kept, and no values are held.
    assert rebuilt.status is node_phase[status.upper()]
    assert rebuilt._spill_phase is spill_phase[spill.upper()]
    assert rebuilt.exception_msg is None
    assert rebuilt._non_module_outputs is None and rebuilt._last_output is None


def store_gone(cached_node, tmp_path, gate):
    """The store went with its component (its finaliser removes it)."""
    import gc

    node = cached_node()
    node.write_diskcache(str(tmp_path / "s"))
    model = node.to_model()
    del node
    gc.collect()
    assert not (tmp_path / "s").exists()
    return model, None


def writer_killed(cached_node, tmp_path, gate):
    """The writer was killed (kill -9): the store says "updating"."""
    import signal

    from node_helpers import main_get, start_blocked_writer

    node = cached_node("kept = 1\ng = value", inputs={"value": gate})
    process = start_blocked_writer(node, gate, tmp_path / "s")
    os.kill(process.pid, signal.SIGKILL)
    process.join(60)
    assert main_get(tmp_path / "s", "status").value == "updating"
    model = node.to_model()
    assert model.spill_phase.value == "updating"
    return model, None


def another_components_store(cached_node, tmp_path, gate):
    """The record names the complete store of another component."""
    owner = cached_node(identifier="the-owner")
    owner.write_diskcache(str(tmp_path / "s"))
    model = cached_node(owner.cell_code, identifier="an-intruder").to_model()
    model.diskcache_dir, model.spill_phase = str(tmp_path / "s"), "cached"
    return model, owner


def saved_while_running(cached_node, tmp_path, gate):
    """The record was saved while a run was in flight, without a store."""
    from corvel_core.misc import CorvelNodePhase

    node = cached_node()
    node.status = CorvelNodePhase.RUNNING
    model = node.to_model()
    assert model.diskcache_dir is None
    return model, None


def failed_with_store_gone(cached_node, tmp_path, gate):
    """A failed component's record naming a directory that is gone."""
    model = cached_node("raise ValueError('no')").to_model()
    model.diskcache_dir = str(tmp_path / "s")
    return model, None


# How each record comes back: (status, spill phase).
NOT_ADOPTED = {
    store_gone: ("invalid", "uncached"),
    writer_killed: ("invalid", "uncached"),
    another_components_store: ("invalid", "uncached"),
    saved_while_running: ("invalid", "uncached"),
    failed_with_store_gone: ("failed", "uncached"),
}


@pytest.mark.parametrize("record", list(NOT_ADOPTED), ids=lambda f: f.__name__)
def test_a_record_whose_store_is_not_adopted_needs_a_run(cached_node, tmp_path, gate, record):
    """A re-created component never claims results it cannot serve, and reading it creates
    no directory."""
    import gc

    from corvel_core.components import CorvelComponentGraphNode

    model, owner = record(cached_node, tmp_path, gate)
    existed = (tmp_path / "s").exists()
    rebuilt = CorvelComponentGraphNode.from_model(model)
    status, spill = NOT_ADOPTED[record]
    assert (rebuilt.status.value, rebuilt._spill_phase.value) == (status, spill)
    assert rebuilt.spill_phase.value == "uncached"
    views = ("outputs", "module_statements", "non_module_outputs", "last_output")
    assert [getattr(rebuilt, view) for view in views] == [None] * 4
    rebuilt.show_last_output()
    rebuilt.show_captured()
    assert (tmp_path / "s").exists() == existed
    if status == "invalid":
        assert rebuilt.captured is None and rebuilt._captured is None
        assert rebuilt._import_statements is None and rebuilt._outputs_summary is None
        exported = rebuilt.to_model()
        assert exported.spill_phase.value == "uncached" and exported.outputs == []
    if record in (store_gone, saved_while_running):
        # It runs again as any invalid component does.
        assert rebuilt.execute(send_to_front=False) == 42
    if owner is not None:
        # Dropping it leaves the owner's store alone.
        del rebuilt
        gc.collect()
        assert owner.spill_phase.value == "cached"
        assert owner.last_output == 42 and owner.outputs["x"] == 41


def test_stores_go_with_their_components_at_a_graceful_kernel_shutdown(tmp_path, kernel_env,
                                                                       child_env):
    """A store lives as long as its component: a kernel that shuts down as a front end asks
    drops its components and their stores with them, and a component re-created from its
    record then needs a run."""
    from corvel_core.components import CorvelComponentGraphNode
    from corvel_core.misc.models import CorvelComponentModel

    directory = tmp_path / "stores"
    path = tmp_path / "records.json"
    code = (
        "import json\n"
        "from corvel_core.components import CorvelComponentGraphNode\n"
        "from corvel_core.misc.models import CorvelComponentMetadataModel\n"
        "nodes = [CorvelComponentGraphNode(f'k{i}', f'k{i}', f'x = {i}\\nx',\n"
        "          metadata=CorvelComponentMetadataModel(diskcache=True)) for i in range(2)]\n"
        "for n in nodes:\n"
        "    n.execute(send_to_front=False)\n"
        f"    n.write_diskcache({str(directory)!r} + '/' + n.id)\n"
        f"with open({str(path)!r}, 'w') as f:\n"
        "    json.dump([json.loads(n.to_model().model_dump_json()) for n in nodes], f)\n")
    with child_env(**kernel_env) as env, stock_kernel(tmp_path, env, graceful=True) as kc:
        _, values = run(kc, code, {"spill": "[n.spill_phase.value for n in nodes]"})
        assert values["spill"] == ["cached", "cached"]
        assert sorted(os.listdir(directory)) == ["k0", "k1"]
    assert os.listdir(directory) == []
    records = json.loads(path.read_text())
    assert [r["spill_phase"] for r in records] == ["cached", "cached"]
    for record in records:
        rebuilt = CorvelComponentGraphNode.from_model(CorvelComponentModel.model_validate(record))
        assert (rebuilt.status.value, rebuilt.spill_phase.value) == ("invalid", "uncached")
        assert rebuilt.last_output is None
    assert os.listdir(directory) == []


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
    # The re-created component says why it cannot read the store and needs a run.
    restored = CorvelComponentGraphNode.from_model(model)
    assert restored.status.value == "invalid" and restored.spill_phase.value == "uncached"
    gc.collect()
    assert os.path.isdir(directory)


SURROGATE_CELL = "import os\nfname = os.fsdecode(b'data-\\xff.csv')\nprint(fname)\nfname"


@pytest.mark.parametrize("disk", [False, True], ids=["in memory", "with its store"])
def test_surrogate_escaped_text_through_json(make_node, tmp_path, disk):
    """Text that UTF-8 cannot hold (a file name that is no UTF-8, as os.listdir gives it) in
    the captured output, the name or the directory: the stored form is saved as JSON and taken
    back with every text unchanged."""
    from corvel_core.components import CorvelComponentGraphNode
    from corvel_core.misc.models import CorvelCapturedModel, CorvelComponentModel

    fname = os.fsdecode(b"data-\xff.csv")
    name = os.fsdecode(b"stats-\xfe")
    node = make_node(SURROGATE_CELL, name=name, metadata=metadata(diskcache=disk))
    node.execute(send_to_front=False)
    # What a kernel's display of the name captures (this shell shows displays as text), with
    # a dict that looks like the JSON form of such text.
    node._captured.append(CorvelCapturedModel(
        type="display_data", data={"text/plain": fname},
        metadata={fname: 1, "lookalike": {"__surrogate_escaped__": "data"}}))
    captured = node.captured
    assert fname in [c.text for c in captured]
    directory = str(tmp_path / os.fsdecode(b"store-\xfd"))
    if disk:
        node.write_diskcache(directory)
    saved = node.to_model().model_dump_json()
    json.loads(saved)  # plain JSON, which any reader takes
    model = CorvelComponentModel.model_validate_json(saved)
    assert model == node.to_model()
    assert (model.name, model.diskcache_dir) == (name, directory if disk else None)
    rebuilt = CorvelComponentGraphNode.from_model(model)
    assert rebuilt.name == name and rebuilt.captured == captured
    if disk:
        assert rebuilt.spill_phase == "cached" and rebuilt.last_output == fname
        assert rebuilt.diskcache_dir == directory


def test_the_record_and_the_component_share_no_live_object(make_node):
    """A change to a record, from to_model or given to from_model, never reaches a component."""
    from corvel_core.components import CorvelComponentGraphNode

    node = make_node("print('one')\nprint('two')\nx = [1]", name="copied",
                     metadata=metadata(diskcache=False))
    node.execute(send_to_front=False)
    before = node.to_model()
    record = node.to_model()
    record.captured[0].type = 5
    record.captured[0].text = "changed"
    record.metadata.diskcache = "no"
    record.summary.objects.append("y")
    record.outputs.append("y")
    record.parents.append({"id": "p", "name": "p"})
    assert node.to_model() == before
    assert [r.text for r in node.captured if r.type == "stream"] == ["one", "\n", "two", "\n"]
    assert node.metadata.diskcache is False

    given = node.to_model()
    rebuilt = CorvelComponentGraphNode.from_model(given)
    given.captured[0].text = "changed"
    given.metadata.diskcache = "no"
    given.outputs.append("y")
    assert rebuilt.to_model() == node.to_model()

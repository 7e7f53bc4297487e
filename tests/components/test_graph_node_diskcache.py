"""Taking a disk store back into use and emptying it, on real diskcache stores in temporary
directories written in the writer's layout."""

import gc
import os

import pytest

from node_helpers import files_under, store_keys, write_store
from corvel_core.contrib import diskcache
from corvel_core.misc import CorvelNodePhase, CorvelSpillPhase
from corvel_core.misc.models import (
    CorvelCacheModel,
    CorvelCapturedModel,
    CorvelComponentMetadataModel,
    CorvelComponentOutputsSummaryModel,
)

CODE = "import math\nvalue = math.sqrt(16)\nvalue"


def disk_on():
    return dict(metadata=CorvelComponentMetadataModel(diskcache=True))


@pytest.fixture
def node(make_node):
    return make_node(CODE, name="stats", **disk_on())


def complete_store(directory, node, **kw):
    kw.setdefault("module_statements", {"math": "__import__('math')"})
    kw.setdefault("outputs", {"value": 4.0, "table": [1, 2]})
    kw.setdefault("last_output", 4.0)
    kw.setdefault("captured", [CorvelCapturedModel(type="stream", name="stdout", text="x\n")])
    write_store(directory, node.id, node.cell_code, **kw)


def test_load_a_complete_store(node, shell, tmp_path):
    complete_store(tmp_path, node)
    node.load_memory_cache(cache=CorvelCacheModel(non_module_outputs={"stale": 0}, last_output=0))
    assert node.load_diskcache(str(tmp_path)) is True
    assert node.status is CorvelNodePhase.SUCCESSFUL
    assert node.spill_phase is CorvelSpillPhase.CACHED and node.diskcache_dir == str(tmp_path)
    assert all(getattr(node, f) is None for f in ("_module_statements", "_non_module_outputs",
                                                  "_last_output", "_captured",
                                                  "_exception_msg"))
    assert sorted(node._non_module_outputs_names) == ["table", "value"]
    assert node._outputs_summary == CorvelComponentOutputsSummaryModel(objects=["table", "value"])
    assert node.last_output == 4.0 and node.captured[0].text == "x\n"
    assert node.outputs == {"math": __import__("math"), "value": 4.0, "table": [1, 2]}
    assert shell.user_ns["value"] == 4.0 and shell.user_ns["math"] is __import__("math")


def test_load_keyword_and_type(node, tmp_path):
    complete_store(tmp_path, node)
    assert node.load_diskcache(cache_dir=str(tmp_path)) is True
    with pytest.raises(TypeError, match="cache_dir"):
        node.load_diskcache(tmp_path)


@pytest.mark.parametrize("case", ["off", "missing", "file", "no status", "uncached", "updating",
                                  "failed", "other component", "other code"])
def test_load_refuses(make_node, tmp_path, case):
    node = make_node(CODE, **({} if case == "off" else disk_on()))
    directory = tmp_path / "store"
    identifier, code, status = node.id, node.cell_code, "cached"
    if case == "other component":
        identifier = "someone-else"
    elif case == "other code":
        code = "value = 1"
    elif case in ("uncached", "updating", "failed"):
        status = case
    elif case == "no status":
        status = None
    if case == "file":
        directory.write_text("not a store")
    elif case != "missing":
        write_store(directory, identifier, code, status=status, outputs={"value": 1})
    before = dict(vars(node))
    assert node.load_diskcache(str(directory)) is False
    assert vars(node) == before
    if case == "missing":
        assert not directory.exists()


def test_load_store_without_summary_and_outputs(node, tmp_path):
    complete_store(tmp_path, node, outputs={}, summary=False, module_statements=None)
    assert node.load_diskcache(str(tmp_path)) is True
    assert node._outputs_summary == CorvelComponentOutputsSummaryModel()
    assert node._non_module_outputs_names == []
    assert node.non_module_outputs is None and node.outputs is None


def test_load_without_a_shell_pushes_nothing(node, shell, tmp_path):
    complete_store(tmp_path, node, outputs={"only_in_store": 1})
    node._ipython_shell = None
    assert node.load_diskcache(str(tmp_path)) is True
    assert "only_in_store" not in shell.user_ns
    assert node.outputs["only_in_store"] == 1


def test_loaded_then_switched_off(node, tmp_path):
    """The store was its only copy of the results: with it gone the component has nothing to
    serve, and says so, so the pipeline runs it again."""
    complete_store(tmp_path, node)
    node.load_diskcache(str(tmp_path))
    node.use_diskcache = False
    assert node.status is CorvelNodePhase.INVALID
    assert node.outputs is None and node.last_output is None
    assert store_keys(tmp_path) == []


def test_clear_empties_both_stores(node, tmp_path):
    complete_store(tmp_path, node)
    node.load_diskcache(str(tmp_path))
    node.clear_diskcache()
    assert store_keys(tmp_path) == []
    assert store_keys(tmp_path / "non_module_outputs") == []
    assert node._spill_phase is CorvelSpillPhase.UNCACHED and node._diskcache_dir == str(tmp_path)
    # The results lived only in the store: nothing is left to serve.
    assert node.status is CorvelNodePhase.INVALID and node.outputs is None
    node.clear_diskcache()  # a second clearing finds empty stores
    assert node._spill_phase is CorvelSpillPhase.UNCACHED and tmp_path.is_dir()


def test_clear_waits_for_the_store_lock(node, tmp_path):
    """The main store is cleared under the lock keyed by the component id, the one a writer
    holds while it writes its entries."""
    complete_store(tmp_path, node)
    assert node.load_diskcache(str(tmp_path))
    with diskcache.Cache(directory=str(tmp_path)) as main:
        lock = diskcache.Lock(main, node.id)
        lock.acquire()
        assert lock.locked()
        import threading

        done = threading.Event()
        worker = threading.Thread(target=lambda: (node.clear_diskcache(), done.set()))
        worker.start()
        assert not done.wait(0.3)
        assert "identifier" in store_keys(tmp_path)
        lock.release()
        assert done.wait(10)
        worker.join()
    assert store_keys(tmp_path) == []


@pytest.mark.parametrize("case", ["off", "no directory"])
def test_clear_does_nothing(make_node, tmp_path, case):
    node = make_node(CODE, **({} if case == "off" else disk_on()))
    if case == "off":
        complete_store(tmp_path, node)
        node._diskcache_dir = str(tmp_path)
    node._spill_phase = CorvelSpillPhase.FAILED
    node.clear_diskcache(rmtree=True)
    assert node._spill_phase is CorvelSpillPhase.FAILED
    if case == "off":
        assert "identifier" in store_keys(tmp_path)


def test_clear_with_rmtree_removes_its_own_store(node, tmp_path):
    # A directory that the component took a store from but did not make: its store goes, and
    # the directory too, as nothing else is left in it.
    directory = tmp_path / "own"
    complete_store(directory, node)
    node.load_diskcache(str(directory))
    node.clear_diskcache(rmtree=True)
    assert not directory.exists()
    assert node._spill_phase is CorvelSpillPhase.UNCACHED and node._diskcache_dir == str(directory)
    node.clear_diskcache(rmtree=True)  # gone: nothing to clear, nothing made again
    assert not directory.exists()


@pytest.mark.parametrize("holds", ["another component's store", "no store", "an emptied store"])
def test_rmtree_never_removes_a_directory_that_is_not_its_store(node, tmp_path, holds):
    """Only a directory whose main store names this component is removed: a stored form or a
    write may name any directory."""
    directory = tmp_path / "shared"
    directory.mkdir()
    (directory / "precious.txt").write_text("keep me")
    if holds == "another component's store":
        write_store(directory, "another-id", node.cell_code, outputs={"value": 1})
    elif holds == "an emptied store":
        complete_store(directory, node)
        node._diskcache_dir = str(directory)
        node.clear_diskcache()
    node._diskcache_dir = str(directory)
    node.clear_diskcache(rmtree=True)
    assert (directory / "precious.txt").read_text() == "keep me"


def finalise(held):
    held.clear()
    gc.collect()


# Each takes a list holding the only reference to the component.
CLEARINGS = {
    "clear_diskcache": lambda held: held[0].clear_diskcache(),
    "status setter": lambda held: setattr(held[0], "cell_code", "value = 0"),
    "disk cache off": lambda held: setattr(held[0], "use_diskcache", False),
    "finaliser": finalise,
}


@pytest.mark.parametrize("how", sorted(CLEARINGS))
@pytest.mark.parametrize("holds,emptied", [
    ("a store it wrote", True), ("a store it took", True),
    ("a store of its identifier that it never took", False),
    ("a store that names nobody", False), ("another component's store", False),
])
def test_a_component_empties_only_its_own_store(make_node, tmp_path, how, holds, emptied):
    """A component's own store is one it wrote or took into use (and that still reads as that
    write); any other store in a directory it names stays as it is."""
    directory = tmp_path / "store"
    node = make_node(CODE, **disk_on())
    node.execute(send_to_front=False)
    if holds == "a store it wrote":
        node.write_diskcache(str(directory))
    else:
        identifier = {"a store of its identifier that it never took": node.id,
                      "a store it took": node.id, "a store that names nobody": None,
                      "another component's store": "another-id"}[holds]
        write_store(directory, identifier, CODE, outputs={"value": 1})
        if holds == "a store it took":
            assert node.load_diskcache(str(directory))
        # The component names that directory as its store, read as its results.
        node._diskcache_dir = str(directory)
        node._spill_phase = CorvelSpillPhase.CACHED
    held = [node]
    del node
    CLEARINGS[how](held)
    if emptied and how == "finaliser":
        # Its store's files go, and the directory with them, as nothing else is left in it.
        assert not directory.exists()
    elif emptied:
        assert store_keys(directory) == []
    else:
        assert "identifier" in store_keys(directory) and "status" in store_keys(directory)
        assert store_keys(directory / "non_module_outputs") == ["value"]
    if held:
        # Either way the component never reads that store as its own again.
        assert held[0]._spill_phase is CorvelSpillPhase.UNCACHED


def test_reading_a_store_that_is_gone_creates_nothing(node, tmp_path, capsys):
    import shutil

    directory = tmp_path / "store"
    complete_store(directory, node)
    assert node.load_diskcache(str(directory))
    shutil.rmtree(directory)
    # The component no longer claims the store that went.
    assert node.spill_phase is CorvelSpillPhase.UNCACHED
    assert node.status is CorvelNodePhase.INVALID
    assert [node.outputs, node.module_statements, node.non_module_outputs, node.last_output,
            node.captured] == [None] * 5
    node.show_last_output()
    node.show_captured()
    assert capsys.readouterr().out == ""
    node.clear_diskcache()
    assert not directory.exists()
    assert node._spill_phase is CorvelSpillPhase.UNCACHED


def test_destroying_a_component(make_node, tmp_path):
    directory = tmp_path / "store"
    node = make_node(CODE, **disk_on())
    complete_store(directory, node)
    assert node.load_diskcache(str(directory))
    del node
    gc.collect()
    assert files_under(directory) == []
    # Disk cache off, or never written: nothing happens and nothing is raised.
    quiet = make_node(CODE)
    quiet._diskcache_dir = str(directory)
    del quiet
    never = make_node(CODE, **disk_on())
    del never
    gc.collect()
    assert files_under(directory) == []


def test_destroying_swallows_store_errors(make_node, tmp_path, capsys):
    node = make_node(CODE, **disk_on())
    node._diskcache_dir = 42  # not a path: clearing fails with a TypeError
    node.__del__()
    del node
    gc.collect()
    assert "Traceback" not in capsys.readouterr().err

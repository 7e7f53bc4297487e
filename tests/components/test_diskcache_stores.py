"""How the component opens its disk stores: nothing is ever evicted from them, whatever the
size of an output, and no store stays open once an operation is over."""

import os

import pytest

SUBSTORE = "non_module_outputs"
MAIN_KEYS = ["captured", "code", "identifier", "last_output", "module_statements",
             "outputs_summary", "status"]
LIMIT = 1 << 20  # a store's size limit, scaled down from diskcache's 1 GB
BIG = 3 * LIMIT
DEADLINE = 60.0


def spill(name):
    from corvel_core.misc import CorvelSpillPhase

    return CorvelSpillPhase[name]


def keys_of(directory):
    from corvel_core.contrib import diskcache

    with diskcache.Cache(directory=str(directory)) as store:
        return sorted(store.iterkeys())


@pytest.fixture
def disk_node(make_node):
    from corvel_core.misc.models import CorvelComponentMetadataModel

    def make(code, **kw):
        return make_node(code, metadata=CorvelComponentMetadataModel(diskcache=True), **kw)

    return make


# ---- eviction --------------------------------------------------------------------------------

CELLS = {
    # One output beyond the limit, written between two small ones.
    "big output": ("first = 1\nbig = bytes(%d)\nlast = 'z'\nfirst" % BIG, 1),
    # The last output beyond the limit, written among the main store's entries.
    "big last output": ("first = 1\nlast = 'z'\nbytes(%d)" % BIG, bytes(BIG)),
}


def lowered_default(monkeypatch, directory):
    """diskcache's default size limit, as every new store gets it, scaled down."""
    import diskcache.core

    monkeypatch.setitem(diskcache.core.DEFAULT_SETTINGS, "size_limit", LIMIT)


def existing_directory(monkeypatch, directory):
    """A store directory made before, whose stores keep the evicting defaults in their
    settings (with the limit scaled down)."""
    from corvel_core.contrib import diskcache

    for path in (directory, os.path.join(directory, SUBSTORE)):
        with diskcache.Cache(directory=path, size_limit=LIMIT) as store:
            assert store.eviction_policy == "least-recently-stored"


@pytest.mark.parametrize("setup", [lowered_default, existing_directory],
                         ids=["new directory", "existing directory"])
@pytest.mark.parametrize("cell", sorted(CELLS))
@pytest.mark.parametrize("async_true", [False, True], ids=["inline", "forked writer"])
def test_a_large_value_evicts_nothing_from_a_cached_store(disk_node, tmp_path, monkeypatch,
                                                          setup, cell, async_true):
    code, last_output = CELLS[cell]
    directory = str(tmp_path / "store")
    setup(monkeypatch, directory)
    node = disk_node(code, name="large")
    node.execute(send_to_front=False)
    expected = dict(node.non_module_outputs)
    process = node.write_diskcache(directory, async_true)
    if async_true:
        process.join(DEADLINE)
        assert process.exitcode == 0
        node.join_diskcache_task()
    assert node.spill_phase == spill("CACHED")
    assert keys_of(directory) == MAIN_KEYS
    assert keys_of(os.path.join(directory, SUBSTORE)) == sorted(expected)
    # A component rebuilt on the store gets every output back.
    reader = disk_node(code, name="large", identifier=node.id)
    assert reader.load_diskcache(directory)
    assert reader.non_module_outputs == expected
    assert reader.last_output == last_output
    # The store's lock was kept while the values went in: a clear gets it at once.
    reader.clear_diskcache()
    assert keys_of(directory) == []


# ---- open stores -----------------------------------------------------------------------------

def open_files_under(directory):
    """Paths under `directory` that this process holds open."""
    found = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if target.startswith(str(directory)):
            found.append(target)
    return found


class Unloadable:
    """A value that pickles but cannot be read back."""

    def __reduce__(self):
        return (_refuse, ())


def _refuse():
    raise RuntimeError("cannot be read back")


def test_no_store_stays_open_after_an_operation(disk_node, tmp_path, capsys):
    directory = str(tmp_path / "store")
    node = disk_node("import math\nx = 41\ny = [1, 2]\nprint('out')\nx + 1")
    node.execute(send_to_front=False)
    steps = [
        ("write", lambda: node.write_diskcache(directory)),
        ("read", lambda: (node.outputs, node.last_output, node.captured,
                          node.module_statements)),
        ("load", lambda: node.load_diskcache(directory)),
        ("read after load", lambda: node.outputs),
        ("show", lambda: (node.show_last_output(), node.show_captured())),
        ("clear", lambda: node.clear_diskcache()),
        ("refused load", lambda: node.load_diskcache(directory)),
    ]
    for name, step in steps:
        step()
        assert open_files_under(tmp_path) == [], name
    assert node.outputs is None
    # The displays showed what the store held.
    assert capsys.readouterr().out.startswith("42out\n")


def test_a_failing_load_closes_its_stores(disk_node, make_node, tmp_path, shell):
    directory = str(tmp_path / "store")
    node = disk_node("import math\nx = 1\nbad = value", name="bad")
    node.execute(non_module_inputs={"value": Unloadable()}, send_to_front=False)
    node.write_diskcache(directory)
    assert node.spill_phase == spill("CACHED")
    # Loading pushes every output into the shell, so reading the value back fails there.
    # The store is not taken: the component says why and stays INVALID and UNCACHED.
    reader = disk_node(node.cell_code, name="bad", identifier=node.id)
    assert reader.load_diskcache(directory) is False
    assert reader.status.value == "invalid" and reader.spill_phase == spill("UNCACHED")
    assert open_files_under(tmp_path) == []
    # The next operations open their stores afresh.
    assert reader.last_output is None
    assert keys_of(os.path.join(directory, SUBSTORE)) == ["bad", "value", "x"]
    # A store it could not take is not the reader's: its clearing leaves the writer's store.
    reader.clear_diskcache()
    assert "identifier" in keys_of(directory) and open_files_under(tmp_path) == []
    assert node.spill_phase == spill("CACHED")



# ---- values that cannot be rebuilt --------------------------------------------------------------

class Unrebuildable:
    """A value that pickles but whose rebuilding raises `error`."""

    def __init__(self, error):
        self.error = error

    def __reduce__(self):
        return (_raise, (self.error,))


def _raise(error):
    raise error


REBUILD_FAILURES = {
    "OSError": OSError(5, "its source cannot be read"),
    "ModuleNotFoundError": ModuleNotFoundError("No module named 'only_in_the_writer'"),
    "RuntimeError": RuntimeError("cannot be read back"),
}


@pytest.mark.parametrize("kind", sorted(REBUILD_FAILURES))
def test_every_failure_to_rebuild_a_value_is_said(disk_node, tmp_path, capsys, kind):
    """A value that this kernel cannot rebuild keeps the store from being taken, and says so
    the same way whatever the rebuild raised; the store stays its writer's."""
    from corvel_core.components import CorvelComponentGraphNode

    error = REBUILD_FAILURES[kind]
    writer = disk_node("import math\nx = 1\nbad = value", name="bad")
    writer.execute(non_module_inputs={"value": Unrebuildable(error)}, send_to_front=False)
    directory = str(tmp_path / "store")
    writer.write_diskcache(directory)
    capsys.readouterr()
    reader = CorvelComponentGraphNode.from_model(writer.to_model())
    assert (reader.status.value, reader.spill_phase) == ("invalid", spill("UNCACHED"))
    assert capsys.readouterr().err == (
        f"Error: The disk cache of the component 'bad' in {directory!r} cannot be read in this "
        f"kernel: its output 'bad' cannot be loaded ({kind}: {error}). Run the component again.\n")
    # Reading the value raises the rebuild's own error, as it was.
    with pytest.raises(type(error)) as raised:
        writer.non_module_outputs
    assert raised.value is error or str(raised.value) == str(error)
    # Running the cell again and being dropped leave the writer's store as it is.
    reader.execute(non_module_inputs={"value": 2}, send_to_front=False)
    del reader
    import gc

    gc.collect()
    assert writer.spill_phase == spill("CACHED") and "identifier" in keys_of(directory)

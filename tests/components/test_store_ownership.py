"""What a component's disk store owns and claims: the files it made and nothing else, every
store it wrote, a store that goes or is rewritten under its reader, what a cell defined read
back in another process, text that UTF-8 cannot hold, and a writer that the front end's
interrupt of the kernel's process group must not reach."""

import gc
import json
import os
import signal
import subprocess
import sys

import pytest

from helpers import poll
from node_helpers import DEADLINE, UNPICKLABLE, files_under, phase, spill

HERE = os.path.dirname(os.path.abspath(__file__))
DEFINES = ("import os\n"
           "def f(x):\n    return x * 10\n"
           "class P:\n    def __init__(self):\n        self.v = 3\n"
           "    def total(self):\n        return self.v + 1\n"
           "p = P()\n"
           "fname = os.fsdecode(b'data-\\xff.csv')\n")


@pytest.mark.parametrize("existing", [True, False], ids=["a project folder", "a new directory"])
def test_a_component_removes_only_what_it_made(cached_node, tmp_path, existing):
    directory = tmp_path / "project"
    user_files = {"notes.txt": "my notes", os.path.join("data", "train.csv"): "a,b\n1,2\n"}
    if existing:
        for name, text in user_files.items():
            (directory / name).parent.mkdir(parents=True, exist_ok=True)
            (directory / name).write_text(text)
    node = cached_node("x = 1\nx")
    node.write_diskcache(str(directory))
    assert node.spill_phase == spill("CACHED")
    del node
    gc.collect()
    if existing:
        # The user's files are all there, unchanged; the store's are gone.
        assert files_under(directory) == ["data", os.path.join("data", "train.csv"), "notes.txt"]
        for name, text in user_files.items():
            assert (directory / name).read_text() == text
    else:
        assert not directory.exists()


def test_every_store_a_component_wrote_goes_with_it(cached_node, tmp_path):
    node = cached_node("x = 1\nf = " + UNPICKLABLE)
    with pytest.raises(TypeError):
        node.write_diskcache(str(tmp_path / "failed"))
    node.cell_code = "x = 2"
    node.execute(send_to_front=False)
    node.write_diskcache(str(tmp_path / "a"))
    node.write_diskcache(str(tmp_path / "b"), True)
    node.join_diskcache_task()
    assert node.spill_phase == spill("CACHED")
    assert sorted(os.listdir(tmp_path)) == ["a", "b", "failed"]
    del node
    gc.collect()
    assert os.listdir(tmp_path) == []


def test_a_store_that_goes_under_its_reader(cached_node, make_node, tmp_path):
    """The README's two-kernel flow in one process: the writer's component goes and takes
    its store; the one re-created from the stored form stops claiming it."""
    from corvel_core.components import CorvelComponentGraphNode

    writer = cached_node("x = 41\nx + 1")
    writer.write_diskcache(str(tmp_path / "s"))
    reader = CorvelComponentGraphNode.from_model(writer.to_model())
    assert (reader.status, reader.spill_phase) == (phase("SUCCESSFUL"), spill("CACHED"))
    assert reader.outputs == {"x": 41} and reader.last_output == 42
    del writer
    gc.collect()
    assert (reader.status, reader.spill_phase) == (phase("INVALID"), spill("UNCACHED"))
    assert [reader.outputs, reader.last_output, reader.captured] == [None] * 3
    # It runs again and serves its own results.
    reader.execute(send_to_front=False)
    assert reader.outputs == {"x": 41}


@pytest.mark.parametrize("view", ["outputs", "non_module_outputs", "module_statements",
                                  "last_output", "captured"])
@pytest.mark.parametrize("reader", ["the writer", "a re-created component"])
def test_a_store_rewritten_by_another_component(cached_node, tmp_path, view, reader):
    """Two components with the same identifier and different code write one directory, the
    second in its own (forked) writer process: the first serves none of the second's values.
    The one that wrote it still holds its run's results and serves those; one re-created from
    the stored form has nothing else and needs a run."""
    from corvel_core.components import CorvelComponentGraphNode

    directory = str(tmp_path / "s")
    first = cached_node("import math\nx = 1\nx", identifier="shared")
    first.write_diskcache(directory)
    writer = first  # alive: dropping it would take its store along
    if reader == "a re-created component":
        first = CorvelComponentGraphNode.from_model(writer.to_model())
    assert first.last_output == 1 and first.spill_phase == spill("CACHED")
    second = cached_node("import math\nx = 2\nx", identifier="shared")
    second.write_diskcache(directory, True)
    second.join_diskcache_task()
    assert second.spill_phase == spill("CACHED")
    served = getattr(first, view)
    if reader == "the writer":
        assert served == getattr(cached_node("import math\nx = 1\nx"), view)
        assert (first.status, first.spill_phase) == (phase("SUCCESSFUL"), spill("UNCACHED"))
    else:
        assert served is None
        assert (first.status, first.spill_phase) == (phase("INVALID"), spill("UNCACHED"))
    # The other component's store is left as it is, and it still serves it.
    assert second.outputs["x"] == 2 and second.last_output == 2


def run_child(script, *args, env, **kw):
    return subprocess.run([sys.executable, os.path.join(HERE, script), *args], env=env,
                          capture_output=True, text=True, timeout=DEADLINE, **kw)


def test_a_second_process_serves_what_the_cell_defined(cached_node, tmp_path, child_env):
    node = cached_node(DEFINES + "p.total()")
    node.write_diskcache(str(tmp_path / "s"))
    record = tmp_path / "record.json"
    record.write_text(node.to_model().model_dump_json())
    with child_env(PYTHONPATH=os.pathsep.join([HERE, os.path.dirname(HERE)])) as env:
        alive = run_child("store_reader_child.py", str(record), env=env)
        assert alive.returncode == 0, alive.stderr
        assert json.loads(alive.stdout) == {
            "status": "successful", "spill": "cached", "names": ["P", "f", "fname", "os", "p"],
            "f": 20, "P": 4, "p": 4, "fname": os.fsdecode(b"data-\xff.csv")}
        del node
        gc.collect()
        gone = run_child("store_reader_child.py", str(record), env=env)
    assert gone.returncode == 0, gone.stderr
    assert json.loads(gone.stdout) == {"status": "invalid", "spill": "uncached", "names": []}


@pytest.mark.parametrize("value", [
    "os.fsdecode(b'data-\\xff.csv')",                      # short text
    "os.fsdecode(b'data-\\xff.csv') * 10_000",             # text the store keeps in a file
    "[os.fsdecode(b'a-\\xfe'), {os.fsdecode(b'k-\\xfd'): 1}]",
])
@pytest.mark.parametrize("forked", [False, True], ids=["inline", "forked"])
def test_surrogate_escaped_file_names_are_kept(cached_node, make_node, tmp_path, value, forked):
    from corvel_core.misc.models import CorvelComponentMetadataModel

    code = f"import os\nname = {value}\nname"
    node = cached_node(code, identifier="fs-names")
    expected = node.outputs["name"]
    node.write_diskcache(str(tmp_path / "s"), forked)
    node.join_diskcache_task()
    assert node.spill_phase == spill("CACHED")
    assert node.outputs["name"] == expected and node.last_output == expected
    reader = make_node(code, identifier="fs-names",
                       metadata=CorvelComponentMetadataModel(diskcache=True))
    assert reader.load_diskcache(str(tmp_path / "s"))
    assert reader.non_module_outputs == {"name": expected} and reader.last_output == expected


def test_the_kernels_group_interrupt_does_not_reach_a_writer(tmp_path, child_env, kernel_env):
    kernel_marker = tmp_path / "kernel-interrupted"
    (tmp_path / "gate").mkdir()
    paths = os.pathsep.join([HERE, os.path.dirname(HERE)])
    with child_env(PYTHONPATH=paths, **kernel_env) as env:
        child = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "group_interrupt_child.py"), str(tmp_path / "s"),
             str(tmp_path / "gate"), str(kernel_marker)],
            env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
            start_new_session=True)
    with child.stdin, child.stdout:
        outcome = interrupt_while_writing(child, tmp_path, kernel_marker)
    assert outcome == {"spill": "cached", "writer_interrupted": False}


def interrupt_while_writing(child, tmp_path, kernel_marker):
    try:
        assert child.stdout.readline().strip() == "writing"
        # The front end's interrupt: SIGINT to the kernel's whole process group.
        os.killpg(child.pid, signal.SIGINT)
        assert poll(kernel_marker.exists, DEADLINE), "the kernel did not get the interrupt"
        (tmp_path / "gate" / "release").touch()
        child.stdin.write("join\n")
        child.stdin.flush()
        outcome = json.loads(child.stdout.readline())
        assert child.wait(DEADLINE) == 0
        return outcome
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()


@pytest.mark.parametrize("keeps", ["a spawn pool", "an unjoined writer"])
def test_a_graceful_shutdown_removes_the_stores(tmp_path, child_env, kernel_env, keeps):
    """A kernel asked to shut down as a front end asks: its components' stores go, also when
    a process pool it keeps open holds it up until the client terminates it, and when a
    writer that has finished was never joined."""
    from helpers import run, stock_kernel

    directory = tmp_path / "stores"
    code = (
        "import multiprocessing\n"
        "from corvel_core.components import CorvelComponentGraphNode\n"
        "from corvel_core.misc.models import CorvelComponentMetadataModel\n"
        "n = CorvelComponentGraphNode('k', 'k', 'x = 1\\nx',\n"
        "                             metadata=CorvelComponentMetadataModel(diskcache=True))\n"
        "n.execute(send_to_front=False)\n"
        f"n.write_diskcache({str(directory / 'sync')!r})\n"
        f"writer = n.write_diskcache({str(directory / 'forked')!r}, True)\n"
        "writer.join()\n")
    if keeps == "a spawn pool":
        code += ("pool = multiprocessing.get_context('spawn').Pool(1)\n"
                 "pool.apply(abs, (-1,))\n")
    with child_env(**kernel_env) as env, stock_kernel(tmp_path, env, graceful=True) as kc:
        run(kc, code)
        assert sorted(os.listdir(directory)) == ["forked", "sync"]
    assert poll(lambda: os.listdir(directory) == [], DEADLINE), os.listdir(directory)


# ---- stores of another kernel -----------------------------------------------------------------

def wait_for_reply(kc, msg_id, timeout=DEADLINE * 2):
    """The shell reply of the execute request `msg_id`."""
    import queue
    import time

    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            reply = kc.get_shell_msg(timeout=1)
        except queue.Empty:
            continue
        if reply["parent_header"].get("msg_id") == msg_id:
            return reply["content"]
    pytest.fail(f"no reply to {msg_id}")


def test_another_kernels_store_survives_its_reader(tmp_path, child_env, kernel_env):
    """Two kernels share a store directory: one writes its component's store, the other
    re-creates the component from its stored form. Interrupted while it takes the store (the
    front end's SIGINT to the kernel's process group), unable to take it, running the cell
    again and shut down: the reader never empties nor removes the writer's store."""
    from helpers import run, stock_kernel
    from store_gates import set_mode

    gates, store, record = tmp_path / "gates", tmp_path / "store", tmp_path / "record.json"
    gates.mkdir()
    set_mode(gates, "give")
    cell = f"import store_gates\nvalue = store_gates.Steered({str(gates)!r}, 7)\nvalue.value"
    writer_code = (
        "from corvel_core.components import CorvelComponentGraphNode\n"
        "from corvel_core.misc.models import CorvelComponentMetadataModel\n"
        f"node = CorvelComponentGraphNode('shared', 'shared', {cell!r},\n"
        "    metadata=CorvelComponentMetadataModel(diskcache=True))\n"
        "node.execute(send_to_front=False)\n"
        f"node.write_diskcache({str(store)!r})\n"
        f"open({str(record)!r}, 'w').write(node.to_model().model_dump_json())\n")
    writer_state = {"state": "(node.status.value, node.spill_phase.value, node.last_output)"}
    reread = ("import gc\n"
              "from corvel_core.components import CorvelComponentGraphNode\n"
              "from corvel_core.misc.models import CorvelComponentModel\n"
              f"record = CorvelComponentModel.model_validate_json(open({str(record)!r}).read())\n"
              "try:\n"
              "    reader = CorvelComponentGraphNode.from_model(record)\n"
              "    outcome = (reader.status.value, reader.spill_phase.value)\n"
              "except KeyboardInterrupt:\n"
              "    outcome = 'interrupted'\n"
              "gc.collect()\n")
    paths = os.pathsep.join([HERE, os.path.dirname(HERE)])
    with child_env(PYTHONPATH=paths, **kernel_env) as env:
        (tmp_path / "writer").mkdir()
        (tmp_path / "reader").mkdir()
        with stock_kernel(tmp_path / "writer", env, graceful=True) as writer:
            run(writer, writer_code)
            store_files = files_under(store)
            assert "cache.db" in store_files
            with stock_kernel(tmp_path / "reader", env, graceful=True) as reader:
                _, pid = run(reader, "import os", {"pid": "os.getpid()"})
                # Interrupted while it rebuilds the store's value: no component, nothing
                # removed.
                set_mode(gates, "wait")
                msg_id = reader.execute(reread, store_history=False)
                assert poll((gates / "rebuilding").exists, DEADLINE), "the reader never read"
                os.killpg(os.getpgid(pid["pid"]), signal.SIGINT)
                assert wait_for_reply(reader, msg_id)["status"] == "ok"
                set_mode(gates, "give")
                _, seen = run(reader, "", {"outcome": "outcome"})
                assert seen["outcome"] == "interrupted"
                assert files_under(store) == store_files
                _, seen = run(writer, "", writer_state)
                assert seen["state"] == ("successful", "cached", 7)
                # Unable to take the store (its value cannot be rebuilt here): it says why,
                # and running the cell again and being dropped leave the store alone.
                set_mode(gates, "refuse")
                messages, seen = run(reader, reread, {"outcome": "outcome"})
                assert seen["outcome"] == ("invalid", "uncached")
                # The reason reaches the front end as a standard-error item of the component.
                said = json.dumps([m["content"] for m in messages if m["msg_type"] ==
                                   "display_data"])
                assert "cannot be loaded (OSError: [Errno 5] the value's source cannot be read)" \
                    in said and "shared" in said
                set_mode(gates, "give")
                run(reader, "reader.execute(send_to_front=False)\n"
                            "assert reader.status.value == 'successful'\n")
                assert files_under(store) == store_files
                _, seen = run(writer, "", writer_state)
                assert seen["state"] == ("successful", "cached", 7)
            # The reader's kernel shut down as a front end asks: its components went.
            assert files_under(store) == store_files
            _, seen = run(writer, "", writer_state)
            assert seen["state"] == ("successful", "cached", 7)
    # The writer's own shutdown takes its store, and the directory its write made.
    assert poll(lambda: not store.exists(), DEADLINE), files_under(store)


def test_a_store_found_rewritten_stays_when_its_reader_goes(cached_node, tmp_path):
    """A component re-created from its stored form that finds its store rewritten by another
    component neither empties that store when it runs again nor removes it when dropped."""
    from corvel_core.components import CorvelComponentGraphNode

    directory = str(tmp_path / "s")
    first = cached_node("x = 1\nx", identifier="shared")
    first.write_diskcache(directory)
    reader = CorvelComponentGraphNode.from_model(first.to_model())
    assert reader.spill_phase == spill("CACHED")
    second = cached_node("x = 2\nx", identifier="shared")
    second.write_diskcache(directory, True)
    second.join_diskcache_task()
    assert reader.last_output is None and reader.status == phase("INVALID")
    reader.execute(send_to_front=False)
    reader.clear_diskcache(rmtree=True)
    del reader
    gc.collect()
    assert (second.spill_phase, second.last_output) == (spill("CACHED"), 2)
    # The first writer's own store was taken over as well: it is no longer its own either.
    del first
    gc.collect()
    assert (second.spill_phase, second.last_output) == (spill("CACHED"), 2)


# ---- files that only look like a store's -------------------------------------------------------

@pytest.fixture
def user_folder(tmp_path):
    """A project folder holding what looks like a store's files: a plain sqlite `cache.db`, a
    value-like file in two-hex-digit folders, a symlink among them to a file outside and a
    two-hex-digit symlink to a folder outside. Gives the folder and a snapshot function."""
    import sqlite3

    folder, outside = tmp_path / "project", tmp_path / "outside"
    (folder / "ab" / "cd").mkdir(parents=True)
    (outside / "gh").mkdir(parents=True)
    connection = sqlite3.connect(str(folder / "cache.db"))
    connection.execute("CREATE TABLE notes (text)")
    connection.execute("INSERT INTO notes VALUES ('mine')")
    connection.commit()
    connection.close()
    (folder / "ab" / "cd" / "sensor.val").write_bytes(b"readings")
    (outside / "target.val").write_bytes(b"outside the folder")
    (outside / "gh" / "0123456789abcdef0123456789ab.val").write_bytes(b"outside too")
    os.symlink(outside / "target.val", folder / "ab" / "cd" / "link.val")
    os.symlink(outside, folder / "ef")

    def snapshot():
        found = {}
        for root in (folder, outside):
            for path in sorted(root.rglob("*")):
                if path.is_symlink():
                    found[str(path)] = ("link", os.readlink(path))
                elif path.is_file():
                    found[str(path)] = ("file", path.read_bytes())
        return found

    return folder, snapshot


def leave_a_log_without_its_index(database):
    """Turns `database` into one in write-ahead-log mode whose writer ended without closing:
    its log is there, the log's index is not."""
    import shutil
    import sqlite3

    connection = sqlite3.connect(str(database))
    connection.execute("PRAGMA journal_mode=wal")
    connection.execute("INSERT INTO notes VALUES ('in the log')")
    connection.commit()
    log = database.parent / "kept-log"
    shutil.copyfile(str(database) + "-wal", log)
    connection.close()
    os.replace(log, str(database) + "-wal")
    assert not os.path.exists(str(database) + "-shm")


@pytest.mark.parametrize("log", [False, True], ids=["at rest", "a log left without its index"])
@pytest.mark.parametrize("forked", [False, True], ids=["inline", "forked"])
def test_a_file_that_is_no_store_is_refused_before_anything_is_written(
        cached_node, make_node, user_folder, forked, log):
    from corvel_core.misc.models import CorvelComponentMetadataModel

    folder, snapshot = user_folder
    if log:
        leave_a_log_without_its_index(folder / "cache.db")
    before = snapshot()
    node = cached_node("x = 1\nx")
    with pytest.raises(FileExistsError) as raised:
        node.write_diskcache(str(folder), forked)
    assert raised.value.filename == str(folder / "cache.db")
    assert "Not a disk cache store" in str(raised.value)
    assert node._diskcache_dir is None and node._spill_phase == spill("UNCACHED")
    assert node._diskcache_task is None
    # Nor is it taken for a store by a load.
    reader = make_node("x = 1\nx", identifier=node.id,
                       metadata=CorvelComponentMetadataModel(diskcache=True))
    assert reader.load_diskcache(str(folder)) is False
    del node, reader
    gc.collect()
    assert snapshot() == before


def test_only_the_stores_own_files_go(cached_node, user_folder):
    """Without the user's cache.db the folder takes a store (with value files of its own): the
    store's files go with its component, whatever else looks like them stays, and no symlink
    is followed."""
    folder, snapshot = user_folder
    (folder / "cache.db").unlink()
    before = snapshot()
    node = cached_node("big = bytes(100_000)\ntext = 'x' * 100_000\nlen(big)")
    node.write_diskcache(str(folder))
    assert node.spill_phase == spill("CACHED")
    made = [name for name in files_under(folder) if name.endswith(".val")
            and name not in (os.path.join("ab", "cd", "sensor.val"),
                             os.path.join("ab", "cd", "link.val"))]
    assert made, "the store kept no value in a file"
    node.write_diskcache(str(folder), True)
    node.join_diskcache_task()
    assert node.spill_phase == spill("CACHED")
    del node
    gc.collect()
    assert snapshot() == before
    assert files_under(folder) == sorted(["ab", os.path.join("ab", "cd"),
                                          os.path.join("ab", "cd", "link.val"),
                                          os.path.join("ab", "cd", "sensor.val"), "ef"])


# ---- paths and directories ------------------------------------------------------------------

def test_a_relative_directory_is_made_absolute(cached_node, tmp_path, monkeypatch):
    from corvel_core.components import CorvelComponentGraphNode

    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    monkeypatch.chdir(tmp_path / "a")
    node = cached_node("x = 1\nx")
    node.write_diskcache("store")
    assert node.diskcache_dir == str(tmp_path / "a" / "store")
    monkeypatch.chdir(tmp_path / "b")
    assert (node.spill_phase, node.last_output) == (spill("CACHED"), 1)
    assert node.to_model().diskcache_dir == str(tmp_path / "a" / "store")
    # A relative directory in a stored form, or given to a load, is the working directory's.
    model = node.to_model()
    model.diskcache_dir = os.path.join("..", "a", "store")
    rebuilt = CorvelComponentGraphNode.from_model(model)
    assert rebuilt.diskcache_dir == str(tmp_path / "a" / "store")
    assert (rebuilt.spill_phase, rebuilt.last_output) == (spill("CACHED"), 1)
    del rebuilt, node
    gc.collect()
    assert os.listdir(tmp_path / "a") == []


def test_a_directory_left_empty_goes_whoever_made_it(cached_node, tmp_path, child_env):
    """A store left by a process that ended without removing it, taken by a component
    re-created from the stored form: dropping that component removes the store and the
    directory it leaves empty. A directory that still holds anything stays."""
    from corvel_core.components import CorvelComponentGraphNode

    directory = tmp_path / "left"
    writer = cached_node("x = 1\nx", identifier="left")
    writer.write_diskcache(str(directory))
    model = writer.to_model()
    # The writer's process "ends" without removing its store: it gives its claim up.
    writer._diskcache_dirs.clear()
    del writer
    gc.collect()
    assert (directory / "cache.db").exists()
    for keep in (False, True):
        reader = CorvelComponentGraphNode.from_model(model)
        assert reader.spill_phase == spill("CACHED")
        if keep:
            (directory / "notes.txt").write_text("mine")
        del reader
        gc.collect()
        if keep:
            assert files_under(directory) == ["notes.txt"]
        else:
            assert not directory.exists()
            # Written again for the second round.
            again = cached_node("x = 1\nx", identifier="left")
            again.write_diskcache(str(directory))
            again._diskcache_dirs.clear()
            del again
            gc.collect()


def test_a_directory_emptied_by_another_component_goes_too(cached_node, tmp_path):
    from corvel_core.components import CorvelComponentGraphNode

    directory = tmp_path / "shared"
    writer = cached_node("x = 1\nx", identifier="shared")
    writer.write_diskcache(str(directory))
    reader = CorvelComponentGraphNode.from_model(writer.to_model())
    del reader
    gc.collect()
    # The reader took the store into use: it removed it, and the directory left empty.
    assert not directory.exists()
    assert (writer.spill_phase, writer.last_output) == (spill("UNCACHED"), 1)
    writer.clear_diskcache(rmtree=True)
    del writer
    gc.collect()
    assert not directory.exists()


# ---- exit ----------------------------------------------------------------------------------------

CYCLE_SCRIPT = """
import os, sys
from IPython.core.interactiveshell import InteractiveShell
from corvel_core.components import CorvelComponentGraphNode
from corvel_core.misc.models import CorvelComponentMetadataModel

class Pipeline:
    def __init__(self):
        self.components = []

pipeline = Pipeline()
shell = InteractiveShell.instance()
for n in range(2):
    node = CorvelComponentGraphNode(f"c{n}", f"c{n}", f"x = {n}\\nx", ipython_shell=shell,
                                    metadata=CorvelComponentMetadataModel(diskcache=True))
    node.execute(send_to_front=False)
    node.write_diskcache(os.path.join(sys.argv[1], f"s{n}"))
    node.pipeline = pipeline
    pipeline.components.append(node)
print(sorted(os.listdir(sys.argv[1])), flush=True)
"""


def test_components_in_a_reference_cycle_exit_cleanly(tmp_path, user_env):
    """A plain script whose components wrote stores and sit in a reference cycle: the stores go
    at exit, and the collection at the very end of the interpreter looks nothing up."""
    script = tmp_path / "cycle.py"
    script.write_text(CYCLE_SCRIPT)
    runs = []
    for n in range(40):
        root = tmp_path / f"run{n}"
        root.mkdir()
        runs.append((root, subprocess.Popen([sys.executable, str(script), str(root)],
                                            env=user_env, stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE, text=True)))
        if len(runs) % 8 == 0 or n == 39:
            for root, process in runs:
                out, err = process.communicate(timeout=DEADLINE * 2)
                assert process.returncode == 0, err
                assert out == "['s0', 's1']\n" and "Fatal" not in err, err
                assert os.listdir(root) == []
            runs = []

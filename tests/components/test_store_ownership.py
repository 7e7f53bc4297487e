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

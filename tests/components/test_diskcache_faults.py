"""The component's disk cache under real faults: writers forked while another thread of the
process is inside sqlite, directories where no store can be made, a file-size limit
(RLIMIT_FSIZE, in a child process), calls back into a component from inside its own write, and
a store lock that another process keeps while the component's other users go on."""

import errno
import json
import os
import signal
import sqlite3
import subprocess
import sys
import threading
from pathlib import Path

import pytest

from helpers import InThread, poll
from node_helpers import DEADLINE, SUBSTORE, in_time, main_get, phase, spill, store_keys

HERE = Path(__file__).parent
REENTRANT = "cannot be cleared or written from inside its own write"


# ---- forking while another thread is inside sqlite ----------------------------------------

# Each statement allocates heavily inside sqlite (with the GIL released), so a fork lands
# inside one of the library's locked sections again and again.
BUSY_QUERY = ("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 20000) "
              "SELECT count(*), sum(length(randomblob(x % 300))) FROM c")
WRITES = 40


@pytest.fixture
def busy_sqlite(tmp_path):
    """A thread that keeps working in an sqlite file until the test ends."""
    stop = threading.Event()

    def work():
        con = sqlite3.connect(str(tmp_path / "busy.db"))
        try:
            con.execute("CREATE TABLE t (v)")
            while not stop.is_set():
                con.execute(BUSY_QUERY).fetchall()
                con.execute("INSERT INTO t VALUES (randomblob(200))")
                con.commit()
        finally:
            con.close()

    thread = threading.Thread(target=work, daemon=True)
    thread.start()
    yield thread
    stop.set()
    thread.join(DEADLINE)


def test_writers_forked_while_another_thread_is_inside_sqlite(cached_node, tmp_path,
                                                              busy_sqlite):
    node = cached_node()
    for n in range(WRITES):
        process = node.write_diskcache(str(tmp_path / f"s{n}"), True)
        process.join(DEADLINE)
        if process.is_alive():
            # A hung writer would outlive the test run.
            os.kill(process.pid, signal.SIGKILL)
            process.join(DEADLINE)
            pytest.fail(f"writer {n} of {WRITES} hung at its start")
        assert process.exitcode == 0
        node.join_diskcache_task()
        assert node.spill_phase == spill("CACHED")
    assert busy_sqlite.is_alive()
    assert node.last_output == 42


# ---- directories where no store can be made -----------------------------------------------

def long_path(tmp_path):
    # Longer than the store library can open a file under (512 bytes), though the system
    # makes the directories.
    return str(Path(tmp_path, *["d" * 50] * 11))


def under_a_file(tmp_path):
    (tmp_path / "plain").write_text("a file, not a directory")
    return str(tmp_path / "plain" / "store")


def no_write_access(tmp_path):
    return "/proc/self"


# (directory, identifier, what the write raises); a store error names the directory.
UNWRITABLE = {
    "a path too long for the store": (long_path, "plain-id", OSError),
    "a path under a file": (under_a_file, "plain-id", OSError),
    "a directory without write access": (no_write_access, "plain-id", OSError),
}


@pytest.mark.parametrize("async_true", [False, True], ids=["inline", "forked writer"])
@pytest.mark.parametrize("case", sorted(UNWRITABLE))
def test_a_failed_write_never_locks_the_component_up(cached_node, tmp_path, capfd, case,
                                                     async_true):
    where, identifier, raised = UNWRITABLE[case]
    directory = where(tmp_path)
    node = cached_node("x = 1", identifier=identifier)
    if async_true and raised is not OSError:
        # The writer process fails; the join only reads its outcome back.
        process = node.write_diskcache(directory, True)
        in_time(node.join_diskcache_task)
        assert process._closed
    else:
        with pytest.raises(raised) as failure:
            if async_true:
                node.write_diskcache(directory, True)
                in_time(node.join_diskcache_task)
            else:
                node.write_diskcache(directory)
        if raised is OSError:
            assert failure.value.filename == directory
            assert failure.value.__cause__ is None and failure.value.__context__ is None
    assert node._diskcache_task is None
    assert node.spill_phase == spill("FAILED")
    # Every change clears the broken store, which changes nothing and raises nothing.
    node.cell_code = "x = 2"
    node.add_parent("parent", "parent")
    assert node.execute(send_to_front=False) is None and node.outputs == {"x": 2}
    node.clear_cache()
    node.use_diskcache = False
    node.use_diskcache = True
    assert node._spill_phase == spill("FAILED")
    assert not Path(directory, SUBSTORE).exists()
    if raised is OSError:
        # The way back: a new run and a write to a good directory.
        node.execute(send_to_front=False)
        node.write_diskcache(str(tmp_path / "good"))
        assert node.spill_phase == spill("CACHED") and node.outputs == {"x": 2}
    assert "Exception ignored" not in capfd.readouterr().err


# ---- a file-size limit ---------------------------------------------------------------------

# The errno that each write into a store under the limit fails with: a value file of its own
# past the limit, or the store's database (200 values kept inside it), or the last output.
LIMITED = {
    "an output's value file": errno.EFBIG,
    "the outputs' database": errno.EIO,
    "the last output's value file": errno.EFBIG,
}


@pytest.mark.parametrize("road", ["inline", "forked writer"])
@pytest.mark.parametrize("case", sorted(LIMITED))
def test_a_write_past_a_file_size_limit(tmp_path, user_env, case, road):
    directory = str(tmp_path / "store")
    proc = subprocess.run(
        [sys.executable, str(HERE / "fsize_child.py"), case, road, directory],
        env=user_env, cwd=str(tmp_path), capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    seen = json.loads(proc.stdout.strip().splitlines()[-1])
    # One clear OSError that names the directory, with nothing chained to it.
    assert seen["error"] == {"type": "OSError", "errno": LIMITED[case],
                             "filename": directory, "chained": False}
    assert seen["spill"] == "failed"
    # Nothing is printed: no ignored exception, no traceback of the store library.
    assert proc.stderr == ""
    # What the write put there is gone (no value file, no sub-store), and the store says so.
    assert seen["stored"] == "failed"
    assert not [name for name in seen["files"] if name.endswith(".val")], seen["files"]
    assert not [name for name in seen["files"] if name.startswith(SUBSTORE)], seen["files"]
    # The component went on working under the same limit.
    assert seen["after"] == "cached"


# ---- calls back into the component from inside its write -----------------------------------

def clear(node, directory):
    node.clear_diskcache()


def change_code(node, directory):
    node.cell_code = "changed = 1"


def write_again(node, directory):
    node.write_diskcache(directory)


def switch_off(node, directory):
    node.use_diskcache = False


def add_parent(node, directory):
    node.add_parent("new-parent", "parent")


def clear_cache(node, directory):
    node.clear_cache()


class CallsBack:
    """An output whose pickling calls `action` on its own component."""

    def __init__(self, action, directory):
        self.action, self.directory, self.node = action, directory, None

    def __reduce__(self):
        self.action(self.node, self.directory)
        return (int, ())


@pytest.mark.parametrize("async_true", [False, True], ids=["inline", "forked writer"])
@pytest.mark.parametrize("action", [clear, change_code, write_again, switch_off, add_parent,
                                    clear_cache])
def test_a_call_back_into_the_component_from_its_write_raises(cached_node, tmp_path, action,
                                                              async_true):
    directory = str(tmp_path / "store")
    output = CallsBack(action, directory)
    node = cached_node("kept = 1\nback = value", inputs={"value": output})
    output.node = node
    if async_true:
        process = node.write_diskcache(directory, True)
        in_time(node.join_diskcache_task)
        assert process._closed
    else:
        with pytest.raises(RuntimeError, match=REENTRANT):
            in_time(lambda: node.write_diskcache(directory))
    assert node.spill_phase == spill("FAILED")
    assert main_get(directory, "status") is spill("FAILED")
    # The lock the write held is free again.
    in_time(lambda: node.clear_diskcache())


class RefusesTruth:
    def __bool__(self):
        raise ValueError("no truth value")


def test_a_refused_async_true_changes_nothing(cached_node, tmp_path):
    node = cached_node()
    node.write_diskcache(str(tmp_path / "first"))
    before = dict(vars(node))
    with pytest.raises(ValueError, match="no truth value"):
        node.write_diskcache(str(tmp_path / "second"), RefusesTruth())
    assert vars(node) == before
    assert node.spill_phase == spill("CACHED")
    assert not (tmp_path / "second").exists()


# ---- a store lock that another process keeps ----------------------------------------------

JOB_TIMEOUT = 120


@pytest.fixture
def lock_holder(user_env, tmp_path):
    """hold(directory, id) takes that component's store lock in another process (a real
    diskcache Lock) and returns the call that lets it go; the test's end lets it go too."""
    children = []

    def hold(directory, key):
        marker = tmp_path / f"held-{len(children)}"
        child = subprocess.Popen([sys.executable, str(HERE / "lock_holder_child.py"),
                                  str(directory), key, str(marker)],
                                 stdin=subprocess.PIPE, env=user_env)
        children.append(child)
        assert poll(marker.exists, DEADLINE), "the other process did not take the lock"

        def release():
            child.stdin.close()
            assert child.wait(DEADLINE) == 0

        return release

    yield hold
    for child in children:
        if not child.stdin.closed:
            child.stdin.close()
        try:
            child.wait(DEADLINE)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()


@pytest.fixture
def stale_store(cached_node, tmp_path, lock_holder):
    """A component with a complete store of its run, whose lock another process now keeps:
    (component, directory, the call that lets the lock go)."""
    node = cached_node("import os\nwhere = os.getpid()\nwhere", name="held")
    directory = tmp_path / "held"
    node.write_diskcache(str(directory))
    assert node.spill_phase == spill("CACHED")
    return node, directory, lock_holder(directory, node.id)


def settled(node, job):
    job.wait(JOB_TIMEOUT)
    assert job.ready(), "the job did not end"
    return poll(lambda: node.status != phase("RUNNING"), JOB_TIMEOUT)


def test_a_setter_waiting_for_a_held_store_lock_stalls_no_pool_callback(stale_store, make_node,
                                                                       pool):
    """The setter that makes the component invalid waits for the store lock to empty its
    store, without holding the lock that every other component's callback needs."""
    node, directory, release = stale_store
    setter = InThread(lambda: setattr(node, "cell_code", "x = 2"))
    assert poll(lambda: node.status == phase("INVALID"), DEADLINE)
    other = make_node("y = 6\ny * 7", name="other")
    job = in_time(lambda: other.execute_async(pool))
    assert settled(other, job), "the other component's callback never came"
    assert other.status == phase("SUCCESSFUL") and other.last_output == 42
    # The setter still waits for the lock, and the store is still as it was ...
    assert setter.is_alive() and "identifier" in store_keys(directory)
    release()
    # ... until the other process lets it go.
    assert setter.outcome() == (None, None)
    assert store_keys(directory) == []


def test_a_pool_callback_waiting_for_a_held_store_lock_stalls_no_setter(stale_store, make_node,
                                                                        pool):
    """The pool's callback takes its component's new result at once and reads the stale store
    no more; it empties that store once its lock is free, without holding meanwhile the lock
    that every setter needs."""
    node, directory, release = stale_store
    job = node.execute_async(pool)
    # The pool counts its job done once the callback has ended; the result is there before.
    assert poll(lambda: node.status != phase("RUNNING"), JOB_TIMEOUT)
    # The pool worker's process id, not this process's from the stored run.
    assert node.status == phase("SUCCESSFUL") and node.last_output != os.getpid()
    assert node.spill_phase == spill("UNCACHED")
    # The callback waits for the store lock: the stale store is untouched so far ...
    assert "identifier" in store_keys(directory)
    other = make_node("z = 1", name="other")
    in_time(lambda: setattr(other, "cell_code", "z = 2"))
    in_time(lambda: other.add_parent("p", "parent"))
    assert other.cell_code == "z = 2" and other.parents == [{"id": "p", "name": "parent"}]
    release()
    # ... and emptied once the other process lets the lock go.
    job.wait(JOB_TIMEOUT)
    assert job.ready() and store_keys(directory) == []
    assert node.last_output != os.getpid() and node.spill_phase == spill("UNCACHED")


def test_a_finaliser_leaves_a_store_whose_lock_is_held(stale_store):
    """A finaliser waits only a little for a store lock that another process keeps: the store
    stays as its holder leaves it."""
    node, directory, release = stale_store
    in_time(node.__del__)
    assert "identifier" in store_keys(directory) and directory.is_dir()
    release()
    # Once the lock is free, the finaliser empties and removes its own store again.
    in_time(node.__del__)
    assert not directory.exists()


# ---- a read-only mount ----------------------------------------------------------------------

def test_a_store_on_a_read_only_mount(tmp_path, user_env):
    """A complete store that cannot be opened for writing: from_model never raises for it (the
    component needs a run, and says where and why); load_diskcache raises an OSError naming
    the directory. In a mount namespace of its own, which ends with the child."""
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip("this machine makes no mount namespace here (unshare --mount needs root "
                    f"or CAP_SYS_ADMIN): {probe.stderr.strip()}")
    source, mount = tmp_path / "source", tmp_path / "mount"
    source.mkdir()
    mount.mkdir()
    proc = subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable,
                           str(HERE / "ro_mount_child.py"), str(source), str(mount)],
                          env=user_env, capture_output=True, text=True, timeout=120)
    if proc.returncode != 0 and "mount" in proc.stderr and "permission denied" in proc.stderr:
        pytest.skip(f"no bind mount allowed here: {proc.stderr.strip()}")
    assert proc.returncode == 0, proc.stderr
    seen = json.loads(proc.stdout.strip().splitlines()[-1])
    directory = str(mount / "store")
    assert seen["rebuilt"] == ["invalid", "uncached"]
    assert seen["said"] == (f"Error: The disk cache of the component 'mounted' in {directory!r} "
                            "cannot be read: Read-only file system. Run the component again.\n")
    assert seen["load"] == ["OSError", errno.EROFS, "Read-only file system", directory]
    # The store is still there, as it was written.
    assert (source / "store" / "cache.db").exists()


# ---- the join, with another writer in the same directory ----------------------------------------

def test_a_join_ends_as_its_own_write_ended(cached_node, tmp_path, gate):
    from node_helpers import start_blocked_writer

    directory = tmp_path / "s"
    first = cached_node("x = 1\nx", identifier="shared")
    finished = first.write_diskcache(str(directory), True)
    finished.join(DEADLINE)
    # Another component of the same identifier is in the middle of its write there.
    second = cached_node("kept = 1\ng = value", identifier="shared", inputs={"value": gate})
    start_blocked_writer(second, gate, directory)
    in_time(first.join_diskcache_task)
    # Its write completed, but the store is another write's now: it serves its own results.
    assert first.spill_phase == spill("UNCACHED") and first.last_output == 1
    gate.open()
    in_time(second.join_diskcache_task)
    assert second.spill_phase == spill("CACHED")
    assert first.spill_phase == spill("UNCACHED") and first.outputs == {"x": 1}


# ---- descriptors and the serialiser ---------------------------------------------------------------

UNJOINED_SCRIPT = """
import os, resource, sys
resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024))
from IPython.core.interactiveshell import InteractiveShell
from corvel_core.components import CorvelComponentGraphNode
from corvel_core.misc.models import CorvelComponentMetadataModel

shell = InteractiveShell.instance()
nodes = []
for n in range(700):
    node = CorvelComponentGraphNode(f"c{n}", "c", "x = 1\\nx", ipython_shell=shell,
                                    metadata=CorvelComponentMetadataModel(diskcache=True))
    node.execute(send_to_front=False)
    node.write_diskcache(os.path.join(sys.argv[1], f"s{n}"), True)
    nodes.append(node)
for node in nodes:
    node.join_diskcache_task()
print(sorted({node.spill_phase.value for node in nodes}), len(os.listdir("/proc/self/fd")) < 64)
"""


def test_unjoined_writers_keep_no_descriptors(tmp_path, user_env):
    """700 components whose forked writers finish and are not joined, under the common limit
    of 1,024 open files: each writer that has finished gives its descriptors back, so every
    write (and every store call after it) still works."""
    script = tmp_path / "unjoined.py"
    script.write_text(UNJOINED_SCRIPT)
    (tmp_path / "stores").mkdir()
    proc = subprocess.run([sys.executable, str(script), str(tmp_path / "stores")], env=user_env,
                          capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.strip().splitlines()[-1] == "['cached'] True"


class NoBytes:
    """A serialiser whose dumps gives something other than bytes."""

    def __init__(self, given):
        self.given = given

    def dumps(self, value, protocol=None):
        return self.given


@pytest.mark.parametrize("given", ["not bytes", 12345], ids=["a str", "an int"])
def test_a_serialiser_that_gives_no_bytes_fails_the_write(cached_node, tmp_path, monkeypatch,
                                                         given):
    from corvel_core.components import graph_node

    node = cached_node("x = [1, 2]")
    monkeypatch.setattr(graph_node, "cloudpickle", NoBytes(given))
    with pytest.raises(TypeError, match=f"cloudpickle.dumps must return bytes, not "
                                        f"{type(given).__name__}"):
        node.write_diskcache(str(tmp_path / "s"))
    assert node.spill_phase == spill("FAILED")
    monkeypatch.undo()
    node.write_diskcache(str(tmp_path / "s"))
    assert node.spill_phase == spill("CACHED") and node.outputs == {"x": [1, 2]}

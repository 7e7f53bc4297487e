"""The component's disk cache under real faults: writers forked while another thread of the
process is inside sqlite, directories where no store can be made, a file-size limit
(RLIMIT_FSIZE, in a child process), and calls back into a component from inside its own
write."""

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

from node_helpers import DEADLINE, SUBSTORE, in_time, main_get, spill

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


def good_directory(tmp_path):
    return str(tmp_path / "store")


# (directory, identifier, what the write raises); a store error names the directory.
UNWRITABLE = {
    "a path too long for the store": (long_path, "plain-id", OSError),
    "a path under a file": (under_a_file, "plain-id", OSError),
    "a directory without write access": (no_write_access, "plain-id", OSError),
    "an identifier with a lone surrogate": (good_directory, "lone-\udc80-id", UnicodeEncodeError),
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

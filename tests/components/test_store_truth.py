"""What a component's disk store says and leaves: stores removed when a kernel is shut down or
restarted as jupyter_client does it, states that stay true while another process empties or
rewrites the store in place, a disk that is full or read-only, the working directory, a writer
still writing at exit, and a path too long for the store."""

import errno
import gc
import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

from helpers import poll, run
from node_helpers import DEADLINE, SUBSTORE, phase, spill

HERE = Path(__file__).resolve().parent
CELL = "x = 41\nx + 1"


# ---- a kernel shut down or restarted ------------------------------------------------------------

@pytest.fixture
def store_root(tmp_path):
    """Where the kernel tests keep their stores: a tmpfs where the machine has one, so that what
    is measured is the component's own cost, not a disk that other processes keep busy."""
    if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK):
        root = Path(tempfile.mkdtemp(prefix="corvel-stores-", dir="/dev/shm"))
        yield root
        shutil.rmtree(root, ignore_errors=True)
    else:
        yield tmp_path


@pytest.mark.parametrize("ending", ["shutdown", "restart"])
@pytest.mark.parametrize("count", [50, 500])
def test_a_kernel_shut_down_or_restarted_leaves_no_store(tmp_path, store_root, child_env,
                                                         kernel_env, count, ending):
    """A stock kernel with `count` cached components, ended with jupyter_client's defaults: the
    client asks, waits a few seconds, then terminates the kernel. Every store goes in time."""
    from jupyter_client.manager import KernelManager

    stores = store_root / "stores"
    code = ("import os\n"
            "from corvel_core.components import CorvelComponentGraphNode\n"
            "from corvel_core.misc.models import CorvelComponentMetadataModel\n"
            "nodes = []\n"
            f"for i in range({count}):\n"
            "    node = CorvelComponentGraphNode(f'c{i}', f'c{i}', f'x = {i}\\nx',\n"
            "        metadata=CorvelComponentMetadataModel(diskcache=True))\n"
            "    node.execute(send_to_front=False)\n"
            f"    node.write_diskcache(os.path.join({str(stores)!r}, f's{{i}}'))\n"
            "    nodes.append(node)\n")
    states = {"cached": "sorted({n.spill_phase.value for n in nodes})"}
    with child_env(**kernel_env) as env:
        km = KernelManager(kernel_name="python3", connection_file=str(tmp_path / "kernel.json"))
        km.start_kernel(env=env, cwd=str(tmp_path),
                        extra_arguments=["--HistoryManager.enabled=False"])
        kc = km.client()
        kc.start_channels()
        try:
            kc.wait_for_ready(timeout=60)
            _, seen = run(kc, code, states, timeout=600)
            assert seen["cached"] == ["cached"] and len(os.listdir(stores)) == count
            if ending == "restart":
                km.restart_kernel()
                kc.wait_for_ready(timeout=60)
            else:
                km.shutdown_kernel()
            # Gone by the time the client is done with the kernel.
            assert os.listdir(stores) == []
        finally:
            kc.stop_channels()
            if km.has_kernel:
                km.shutdown_kernel(now=True)
            km.cleanup_resources()


# ---- another process changes the store in place --------------------------------------------------

@pytest.mark.parametrize("hold", [False, True], ids=["settled", "left in the store's log"])
@pytest.mark.parametrize("change", ["empty", "rewrite"])
def test_a_store_changed_in_place_by_another_process(cached_node, tmp_path, user_env, change,
                                                     hold):
    """The writer (which keeps its run's results) and a component re-created from its stored
    form (which has only the store) read one store; another process empties it or writes it
    anew for the same identifier. The very next look says so: the re-created one is invalid
    and uncached, the writer uncached and serving its results from memory. Neither removes
    the store, which is not theirs any more."""
    from corvel_core.components import CorvelComponentGraphNode

    directory, record = tmp_path / "store", tmp_path / "record.json"
    writer = cached_node(CELL, identifier="shared")
    writer.write_diskcache(str(directory))
    record.write_text(writer.to_model().model_dump_json())
    reader = CorvelComponentGraphNode.from_model(writer.to_model())
    # Looked at, and read, before the change: what they remember is what they read.
    assert (reader.status, reader.spill_phase) == (phase("SUCCESSFUL"), spill("CACHED"))
    assert (writer.spill_phase, reader.last_output, writer.last_output) == (spill("CACHED"), 42,
                                                                             42)
    peer = subprocess.Popen(
        [sys.executable, str(HERE / "store_peer_child.py"), change, str(directory), str(record)]
        + (["hold"] if hold else []),
        env=user_env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert peer.stdout.readline().strip() == "changed"
        if hold:
            assert os.path.exists(directory / "cache.db-wal")
        assert reader.status == phase("INVALID")
        assert reader.spill_phase == spill("UNCACHED")
        assert [reader.outputs, reader.last_output] == [None, None]
        assert writer.spill_phase == spill("UNCACHED")
        assert (writer.status, writer.outputs, writer.last_output) == (phase("SUCCESSFUL"),
                                                                       {"x": 41}, 42)
        files = sorted(os.listdir(directory))
        del writer, reader
        gc.collect()
        assert sorted(os.listdir(directory)) == files
    finally:
        peer.stdin.close()
        peer.stdout.close()
        assert peer.wait(timeout=DEADLINE) == 0


def test_a_store_rewritten_under_a_view_that_keeps_it_open(cached_node, tmp_path, user_env):
    """A component's own later reads keep it cheap to look at, and a change after them is
    still seen."""
    directory, record = tmp_path / "store", tmp_path / "record.json"
    writer = cached_node(CELL, identifier="shared")
    writer.write_diskcache(str(directory))
    record.write_text(writer.to_model().model_dump_json())
    for _ in range(3):
        assert (writer.spill_phase, writer.outputs) == (spill("CACHED"), {"x": 41})
    subprocess.run([sys.executable, str(HERE / "store_peer_child.py"), "rewrite",
                    str(directory), str(record)],
                   env=user_env, check=True, capture_output=True, timeout=DEADLINE)
    assert writer.spill_phase == spill("UNCACHED")


# ---- a component that has only its store, and clears it ---------------------------------------------

def clear(node):
    node.clear_diskcache()


def remove(node):
    node.clear_diskcache(rmtree=True)


def switch_off(node):
    node.use_diskcache = False


@pytest.mark.parametrize("action", [clear, remove, switch_off])
def test_a_component_with_only_its_store_says_invalid_once_it_is_gone(cached_node, tmp_path,
                                                                      action):
    from corvel_core.components import CorvelComponentGraphNode

    writer = cached_node(CELL, identifier="only")
    writer.write_diskcache(str(tmp_path / "store"))
    rebuilt = CorvelComponentGraphNode.from_model(writer.to_model())
    assert (rebuilt.status, rebuilt.spill_phase) == (phase("SUCCESSFUL"), spill("CACHED"))
    action(rebuilt)
    # Nothing to serve: the pipeline runs it again.
    assert (rebuilt.status, rebuilt.spill_phase) == (phase("INVALID"), spill("UNCACHED"))
    assert [rebuilt.outputs, rebuilt.last_output, rebuilt.captured] == [None] * 3
    # The writer, which still holds its results, serves them.
    assert (writer.status, writer.outputs) == (phase("SUCCESSFUL"), {"x": 41})


# ---- a full disk and a read-only mount -----------------------------------------------------------

def in_mount_namespace(tmp_path, user_env, *args):
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip("this machine makes no mount namespace here (unshare --mount needs root "
                    f"or CAP_SYS_ADMIN): {probe.stderr.strip()}")
    proc = subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable,
                           str(HERE / "store_mount_child.py"), *args],
                          env=user_env, capture_output=True, text=True, timeout=120)
    if proc.returncode != 0 and "mount" in proc.stderr and "permission denied" in proc.stderr:
        pytest.skip(f"no mount allowed here: {proc.stderr.strip()}")
    assert proc.returncode == 0, proc.stderr
    assert "Traceback" not in proc.stderr and "Exception ignored" not in proc.stderr, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_stores_on_a_disk_filled_to_the_last_byte(tmp_path, user_env):
    mount = tmp_path / "mount"
    mount.mkdir()
    seen = in_mount_namespace(tmp_path, user_env, "full", str(mount))
    shared = str(mount / "shared")
    assert seen["before"] == ["successful", "cached"]
    # A read that the full disk stops names the store's directory and the cause ...
    assert seen["reader"] == ["OSError", errno.ENOSPC, "No space left on device", shared]
    # ... and the component says what it can still serve: nothing, or its results in memory.
    assert seen["reader_after"] == ["invalid", "uncached", None]
    assert seen["writer_again"] == ["value", {"x": 41}]
    assert seen["writer_after"] == ["successful", "uncached"]
    # Removing needs no free space: a dropped component's store goes, so does a removed one.
    assert seen["dropped"] == ["filler", "shared"]
    assert seen["cleared"] == ["filler"]
    assert seen["left"] == ["filler"]


def test_stores_on_a_mount_made_read_only(tmp_path, user_env):
    source, mount = tmp_path / "source", tmp_path / "mount"
    source.mkdir()
    mount.mkdir()
    seen = in_mount_namespace(tmp_path, user_env, "read-only", str(mount), str(source))
    shared = str(mount / "shared")
    assert seen["reader"] == ["OSError", errno.EROFS, "Read-only file system", shared]
    assert seen["reader_after"] == ["invalid", "uncached", None]
    # The writer still knows its store unchanged, but cannot read it there: it says why once,
    # then serves its results from memory.
    assert seen["writer"] == ["successful", "cached"]
    assert seen["writer_outputs"] == ["OSError", errno.EROFS, "Read-only file system", shared]
    assert seen["writer_again"] == ["value", {"x": 41}]
    # Nothing can be removed there: the stores stay as they were written.
    assert seen["left"] == ["kept", "shared"]
    assert (source / "shared" / "cache.db").exists() and (source / "kept" / "cache.db").exists()


# ---- the working directory ------------------------------------------------------------------------

@pytest.mark.parametrize("action", [remove, "dropped"])
def test_a_store_in_the_working_directory_leaves_the_directory(cached_node, tmp_path,
                                                              monkeypatch, action):
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    node = cached_node(CELL)
    node.write_diskcache(".")
    assert node.spill_phase == spill("CACHED") and "cache.db" in os.listdir(work)
    if action == "dropped":
        del node
        gc.collect()
    else:
        action(node)
    # The store's files are gone; the working directory stays, and stays usable.
    assert os.getcwd() == str(work) and os.listdir(work) == []


# ---- a writer still writing at exit ------------------------------------------------------------------

@pytest.mark.parametrize("component", ["alive", "dropped"])
def test_an_exit_ends_a_writer_still_writing(tmp_path, user_env, component):
    """A value that takes a minute to pickle: the process exits in a few seconds (the
    subprocess time-out is the bound), its writer is ended, and what it half wrote goes,
    whether its component is still alive at exit or was dropped before."""
    directory = tmp_path / "store"
    proc = subprocess.run([sys.executable, str(HERE / "slow_writer_exit_child.py"),
                           str(directory), component],
                          env=user_env, capture_output=True, text=True, timeout=30)
    assert proc.returncode == 0, proc.stderr
    assert "Traceback" not in proc.stderr, proc.stderr
    writer = int(proc.stdout.strip().splitlines()[-1])
    # The writer is gone too (not a zombie of ours: it was the child's).
    assert poll(lambda: not os.path.exists(f"/proc/{writer}"), DEADLINE)
    assert not directory.exists() or os.listdir(directory) == [], os.listdir(directory)


# ---- a path too long for the store --------------------------------------------------------------------

def nested(root, length):
    """A directory path of exactly `length` bytes below `root`."""
    path = str(root)
    while length - len(path) > 60:
        path = os.path.join(path, "d" * 50)
    return os.path.join(path, "e" * (length - len(path) - 1))


def test_a_path_too_long_for_the_store_says_so(cached_node, tmp_path):
    node = cached_node(CELL)
    # The outputs' sub-store lies one level deeper than the store itself.
    longest = nested(tmp_path, 495 - len("/" + SUBSTORE))
    node.write_diskcache(longest)
    assert node.spill_phase == spill("CACHED")
    too_long = nested(tmp_path / "other", 496 - len("/" + SUBSTORE))
    with pytest.raises(OSError) as raised:
        node.write_diskcache(too_long)
    assert (raised.value.errno, raised.value.strerror, raised.value.filename) == (
        errno.ENAMETOOLONG, "File name too long", too_long)
    assert node.spill_phase == spill("FAILED")


def test_switching_the_disk_cache_off_during_a_run_keeps_the_run(cached_node, tmp_path):
    """A component re-created from its stored form runs again; while it runs its disk cache is
    switched off. The run is not taken for superseded: its result lands."""
    from helpers import InThread

    from corvel_core.components import CorvelComponentGraphNode

    started, release = tmp_path / "started", tmp_path / "release"
    release.touch()
    cell = ("import os, time\n"
            f"open({str(started)!r}, 'w').close()\n"
            "deadline = time.monotonic() + 60\n"
            f"while not os.path.exists({str(release)!r}) and time.monotonic() < deadline:\n"
            "    time.sleep(0.02)\n"
            "'ran'")
    writer = cached_node(cell, identifier="gated")
    writer.write_diskcache(str(tmp_path / "store"))
    rebuilt = CorvelComponentGraphNode.from_model(writer.to_model())
    assert (rebuilt.status, rebuilt.spill_phase) == (phase("SUCCESSFUL"), spill("CACHED"))
    release.unlink()
    started.unlink()
    run = InThread(lambda: rebuilt.execute(send_to_front=False))
    assert poll(started.exists, DEADLINE), "the run never started"
    assert rebuilt.status == phase("RUNNING")
    rebuilt.use_diskcache = False
    release.touch()
    value, error = run.outcome()
    assert error is None and value == "ran"
    assert (rebuilt.status, rebuilt.last_output) == (phase("SUCCESSFUL"), "ran")

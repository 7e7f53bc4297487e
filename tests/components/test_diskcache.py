"""The component's disk store: the writer on both roads, its process control, and the store
lock, on real diskcache stores in temporary directories and real forked writer processes."""

import logging
import os
import signal
import sys
import threading

import pytest

from node_helpers import (DEADLINE, UNPICKLABLE, in_time, main_get, spill, start_blocked_writer,
                          store_keys, sub_items, sub_keys)

MESSAGE = ("Error: The cache can't be written to disk because there are non-serializable "
           "objects in the component '{name}'. Remove those objects from the component and "
           "try again.")
MAIN_KEYS = ["captured", "code", "identifier", "last_output", "module_statements",
             "outputs_summary", "status"]


class Interrupting:
    """An output whose pickling raises KeyboardInterrupt."""

    def __reduce__(self):
        raise KeyboardInterrupt


# ---- synchronous road ------------------------------------------------------------------------

def test_synchronous_write_completes(cached_node, tmp_path, capfd):
    node = cached_node()
    directory = tmp_path / "store"
    assert node.write_diskcache(str(directory)) is None
    assert node.spill_phase == spill("CACHED") and node._spill_phase == spill("CACHED")
    assert node.diskcache_dir == str(directory)
    assert node._diskcache_task is None
    assert store_keys(directory) == MAIN_KEYS
    assert main_get(directory, "status") is spill("CACHED")
    assert main_get(directory, "identifier") == node.id
    assert main_get(directory, "code") == node.cell_code
    assert list(main_get(directory, "module_statements")) == ["math"]
    assert sub_items(directory) == {"x": 41, "y": [1, 2]}
    # The result properties now read the store.
    assert node.last_output == 42
    assert node.non_module_outputs == {"x": 41, "y": [1, 2]}
    assert capfd.readouterr().err == ""


def test_empty_outputs_leave_the_substore_empty(cached_node, tmp_path):
    node = cached_node("import math")
    node.write_diskcache(str(tmp_path / "s"))
    assert store_keys(tmp_path / "s") == MAIN_KEYS
    assert sub_keys(tmp_path / "s") == []


def test_a_rewrite_drops_outputs_of_an_earlier_write(cached_node, tmp_path):
    node = cached_node("a = 1\nb = 2")
    node.write_diskcache(str(tmp_path / "s"))
    node.cell_code = "a = 3"
    node.execute(send_to_front=False)
    node.write_diskcache(str(tmp_path / "s"))
    assert sub_items(tmp_path / "s") == {"a": 3}
    assert node.outputs == {"a": 3}


@pytest.mark.parametrize("state", ["disk cache off", "invalid", "failed", "running"])
def test_refused_writes_change_nothing(make_node, tmp_path, state):
    from corvel_core.misc import CorvelNodePhase
    from corvel_core.misc.models import CorvelComponentMetadataModel

    node = make_node("x = 1", metadata=CorvelComponentMetadataModel(
        diskcache=state != "disk cache off"))
    if state in ("disk cache off", "failed", "running"):
        node.execute(send_to_front=False)
    if state == "failed":
        node.status = CorvelNodePhase.FAILED
    if state == "running":
        node.status = CorvelNodePhase.RUNNING
    for async_true in (False, True):
        assert node.write_diskcache(str(tmp_path / "s"), async_true) is None
    assert not (tmp_path / "s").exists()
    assert node._diskcache_dir is None and node._diskcache_task is None
    assert node._spill_phase == spill("UNCACHED")


@pytest.mark.parametrize("async_true", [False, True])
def test_write_after_a_load_keeps_the_complete_store(cached_node, make_node, tmp_path,
                                                     async_true):
    from corvel_core.misc.models import CorvelComponentMetadataModel

    node = cached_node()
    directory = str(tmp_path / "s")
    node.write_diskcache(directory)
    node.load_diskcache(directory)
    assert node._non_module_outputs is None and node._last_output is None
    assert node.write_diskcache(directory, async_true) is None
    assert node._diskcache_task is None
    assert node.spill_phase == spill("CACHED")
    assert main_get(directory, "status") is spill("CACHED")
    assert main_get(directory, "last_output") == 42
    assert main_get(directory, "module_statements") is not None
    assert node.outputs["x"] == 41 and node.last_output == 42
    # The same holds for another component that only loaded the store, into a new directory.
    other = make_node(node.cell_code, identifier=node.id,
                      metadata=CorvelComponentMetadataModel(diskcache=True))
    assert other.load_diskcache(directory)
    assert other.write_diskcache(str(tmp_path / "elsewhere"), async_true) is None
    assert not (tmp_path / "elsewhere").exists()
    assert other.diskcache_dir == directory


# A name from a notebook's JSON may hold a lone surrogate, which the store cannot keep as
# text: the message holds it as a backslash escape.
@pytest.mark.parametrize("name", ["lambdas", "lone \udc80 surrogate"])
def test_unserialisable_output_fails_the_store_and_the_component_stays_usable(
        cached_node, tmp_path, capfd, name):
    node = cached_node("kept = 7\nf = " + UNPICKLABLE, name=name)
    directory = tmp_path / "s"
    with pytest.raises(TypeError) as raised:
        node.write_diskcache(str(directory))
    # The type error names the outputs it refused; the store keeps its own fixed message.
    assert raised.value.args == ("outputs that cannot be serialised: 'f'",)
    assert store_keys(directory) == ["_error_msg", "status"]
    assert main_get(directory, "status") is spill("FAILED")
    shown_name = name.encode("utf-8", "backslashreplace").decode("utf-8")
    assert main_get(directory, "_error_msg") == MESSAGE.format(name=shown_name)
    # The other output was still written; nothing was shown on the synchronous road.
    assert sub_items(directory) == {"kept": 7}
    assert capfd.readouterr().err == ""
    assert node.spill_phase == spill("FAILED")
    # The results in memory are untouched, and the component runs and writes again.
    assert node.outputs["kept"] == 7
    node.cell_code = "kept = 8"
    node.execute(send_to_front=False)
    node.write_diskcache(str(directory))
    assert node.spill_phase == spill("CACHED")
    assert sub_items(directory) == {"kept": 8}


@pytest.mark.parametrize("code,fails", [
    (UNPICKLABLE, False),                       # a pickling error: stored as None
    ("import threading\nthreading.Lock()", True),  # a type error: the write fails
])
def test_last_output_that_cannot_be_pickled(cached_node, tmp_path, code, fails):
    node = cached_node("kept = 1\n" + code, name="last")
    directory = tmp_path / "s"
    if fails:
        with pytest.raises(TypeError):
            node.write_diskcache(str(directory))
        assert main_get(directory, "_error_msg") == MESSAGE.format(name="last")
        assert node.spill_phase == spill("FAILED")
    else:
        node.write_diskcache(str(directory))
        assert main_get(directory, "status") is spill("CACHED")
        assert node.spill_phase == spill("CACHED")
        assert node.last_output is None


def test_interrupt_during_a_synchronous_write(cached_node, tmp_path):
    node = cached_node("y = value", inputs={"value": Interrupting()})
    directory = tmp_path / "s"
    with pytest.raises(KeyboardInterrupt):
        node.write_diskcache(str(directory))
    assert store_keys(directory) == ["status"]
    assert main_get(directory, "status") is spill("FAILED")


# ---- writer process --------------------------------------------------------------------------

def test_asynchronous_write_and_join(cached_node, tmp_path, capfd):
    node = cached_node()
    directory = str(tmp_path / "s")
    process = node.write_diskcache(directory, True)
    assert process.name == f"CorvelComponentGraphNode-{node.id}-diskcache"
    assert node._diskcache_task is process
    assert node.spill_phase == spill("UPDATING")
    node.join_diskcache_task()
    assert node._diskcache_task is None
    assert node.spill_phase == spill("CACHED")
    assert node.last_output == 42 and node.outputs["y"] == [1, 2]
    # A second join or cancel returns at once and changes nothing.
    node.join_diskcache_task()
    node.cancel_diskcache_task()
    assert node.spill_phase == spill("CACHED")
    assert capfd.readouterr().err == ""


def test_join_shows_a_failed_writer_message_once(cached_node, tmp_path, capfd):
    node = cached_node("kept = 1\nf = " + UNPICKLABLE, name="async lambdas")
    node.write_diskcache(str(tmp_path / "s"), True)
    node.join_diskcache_task()
    assert node.spill_phase == spill("FAILED")
    err = capfd.readouterr().err
    assert err.count(MESSAGE.format(name="async lambdas")) == 1
    # The writer process ended without printing a traceback of its own.
    assert "Traceback" not in err


def test_join_when_the_store_holds_no_status(cached_node, tmp_path):
    node = cached_node()
    directory = tmp_path / "s"
    process = node.write_diskcache(str(directory), True)
    process.join(DEADLINE)
    node.clear_diskcache()
    node._spill_phase = spill("UPDATING")
    node.join_diskcache_task()
    assert node._spill_phase == spill("UNCACHED")


def test_forked_writer_while_another_thread_prints_and_logs(cached_node, tmp_path):
    """A writer forked while another thread holds the lock of a buffered stream or of a log
    handler must still end: it never flushes the streams it inherited."""
    node = cached_node()
    raw = open(os.devnull, "w", buffering=1 << 16)
    logger = logging.getLogger("corvel-test-busy")
    handler = logging.StreamHandler(raw)
    logger.addHandler(handler)
    logger.setLevel(logging.INFO)
    # Records stay with this handler: pytest's own log capture would keep every one in memory.
    logger.propagate = False
    saved = sys.stdout
    stop = threading.Event()

    def busy():
        while not stop.is_set():
            print("x" * 5000)
            logger.info("y" * 5000)

    sys.stdout = raw
    thread = threading.Thread(target=busy, daemon=True)
    thread.start()
    try:
        for n in range(15):
            process = node.write_diskcache(str(tmp_path / f"s{n}"), True)
            process.join(DEADLINE)
            assert not process.is_alive(), "the forked writer hung"
            node.join_diskcache_task()
            assert node.spill_phase == spill("CACHED")
    finally:
        stop.set()
        thread.join(DEADLINE)
        sys.stdout = saved
        logger.removeHandler(handler)
        raw.close()


def test_cancel_interrupts_the_writer_even_when_the_kernel_ignores_sigint(
        cached_node, tmp_path, gate, capfd):
    node = cached_node("kept = 1\ng = value", inputs={"value": gate})
    directory = tmp_path / "s"
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        start_blocked_writer(node, gate, directory)
    finally:
        signal.signal(signal.SIGINT, previous)
    in_time(node.cancel_diskcache_task)
    assert os.path.exists(gate.interrupted), "the interrupt did not reach the writer"
    assert node._diskcache_task is None
    assert node.spill_phase == spill("FAILED")
    assert store_keys(directory) == ["status"]
    assert main_get(directory, "status") is spill("FAILED")
    # No lock entry is left in either store.
    assert node.id not in sub_keys(directory)
    assert capfd.readouterr().err == ""


def test_cancel_of_a_writer_that_ignores_the_interrupt_stops_it(cached_node, tmp_path,
                                                                stubborn_gate):
    node = cached_node("g = value", inputs={"value": stubborn_gate})
    directory = tmp_path / "s"
    process = start_blocked_writer(node, stubborn_gate, directory)
    in_time(node.cancel_diskcache_task)
    assert process._closed
    assert node.spill_phase == spill("FAILED")
    assert store_keys(directory) == ["status"]
    assert node.id not in sub_keys(directory)
    # The store is usable at once.
    stubborn_gate.open()
    in_time(lambda: node.write_diskcache(str(directory)))
    assert node.spill_phase == spill("CACHED")


def test_cancel_of_a_finished_writer_sends_no_signal(cached_node, tmp_path):
    node = cached_node()
    process = node.write_diskcache(str(tmp_path / "s"), True)
    process.join(DEADLINE)
    node.cancel_diskcache_task()
    assert node.spill_phase == spill("CACHED")


def test_cancel_when_the_store_holds_no_status(cached_node, tmp_path):
    node = cached_node()
    process = node.write_diskcache(str(tmp_path / "s"), True)
    process.join(DEADLINE)
    node.clear_diskcache()
    node.cancel_diskcache_task()
    assert node._spill_phase == spill("FAILED")


def test_killed_writer_leaves_no_lock_that_blocks_a_clear_or_a_write(cached_node, tmp_path, gate):
    node = cached_node("kept = 1\ng = value", inputs={"value": gate})
    directory = tmp_path / "s"
    process = start_blocked_writer(node, gate, directory)
    os.kill(process.pid, signal.SIGKILL)
    process.join(DEADLINE)
    # The lock entries of the killed writer are still there ...
    assert node.id in store_keys(directory)
    # ... but they hold up neither the join, which finds the write failed and clears what it
    # half wrote, nor a clear nor a new write.
    in_time(node.join_diskcache_task)
    assert node.spill_phase == spill("FAILED")
    assert store_keys(directory) == ["status"] and sub_items(directory) == {}
    in_time(node.clear_diskcache)
    assert store_keys(directory) == []
    gate.open()
    in_time(lambda: node.write_diskcache(str(directory)))
    assert node.spill_phase == spill("CACHED")
    assert store_keys(directory) == MAIN_KEYS
    assert sub_items(directory) == {"kept": 1, "g": 0, "value": 0}


def test_clear_waits_for_a_writer_and_never_leaves_a_cached_mark(cached_node, tmp_path, gate):
    """A clear that comes while a writer holds the lock waits for it; the store ends empty,
    never with a "cached" mark over entries that the clear removed."""
    node = cached_node("kept = 1\ng = value", inputs={"value": gate})
    directory = tmp_path / "s"
    process = start_blocked_writer(node, gate, directory)
    clearing = threading.Thread(target=node.clear_diskcache, daemon=True)
    clearing.start()
    clearing.join(0.3)
    assert clearing.is_alive(), "the clear did not wait for the writer's lock"
    assert node.id in store_keys(directory), "the writer's lock entry was removed"
    gate.open()
    process.join(DEADLINE)
    clearing.join(DEADLINE)
    assert not clearing.is_alive()
    assert store_keys(directory) == []
    node.join_diskcache_task()
    assert node._spill_phase == spill("UNCACHED")


def test_overlapping_writers_of_one_store_end_complete(cached_node, tmp_path, gate):
    node = cached_node("kept = 1\ng = value", inputs={"value": gate})
    directory = tmp_path / "s"
    first = start_blocked_writer(node, gate, directory)
    gate.open()
    second = node.write_diskcache(str(directory), True)
    for process in (first, second):
        process.join(DEADLINE)
    node.join_diskcache_task()
    assert node.spill_phase == spill("CACHED")
    assert store_keys(directory) == MAIN_KEYS
    assert sub_items(directory) == {"kept": 1, "g": 0, "value": 0}


@pytest.mark.parametrize("method", ["write_diskcache", "_write_diskcache"])
@pytest.mark.parametrize("value", [b"/tmp/x", 1, None])
def test_cache_dir_must_be_text(cached_node, method, value):
    node = cached_node()
    with pytest.raises(TypeError, match="cache_dir"):
        getattr(node, method)(value)
    assert node._diskcache_dir is None


def test_cancelling_a_writer_that_waits_for_the_lock_leaves_the_holders_write_alone(
        cached_node, tmp_path, gate):
    node = cached_node("kept = 1\ng = value", inputs={"value": gate})
    directory = tmp_path / "s"
    holder = start_blocked_writer(node, gate, directory)
    waiting = node.write_diskcache(str(directory), True)
    assert node._diskcache_task is waiting
    in_time(node.cancel_diskcache_task)
    # The cancelled writer never held the lock: it cleared nothing, and the holder's entry stays.
    assert node.id in store_keys(directory)
    assert main_get(directory, "status") is spill("UPDATING")
    gate.open()
    holder.join(DEADLINE)
    assert holder.exitcode == 0
    assert store_keys(directory) == MAIN_KEYS
    assert main_get(directory, "status") is spill("CACHED")
    assert sub_items(directory) == {"kept": 1, "g": 0, "value": 0}


def test_join_after_an_interrupted_writer(cached_node, tmp_path, gate, capfd):
    node = cached_node("g = value", inputs={"value": gate})
    directory = tmp_path / "s"
    process = start_blocked_writer(node, gate, directory)
    os.kill(process.pid, signal.SIGINT)
    in_time(node.join_diskcache_task)
    assert node.spill_phase == spill("FAILED")
    assert store_keys(directory) == ["status"]
    assert capfd.readouterr().err == ""


def test_failed_start_of_the_writer_is_recorded_and_shown_once(cached_node, tmp_path, capfd,
                                                               monkeypatch):
    import multiprocessing.context

    # A forked start pickles nothing, so a start that fails with a type error cannot be made
    # to happen for real: the start itself is made to fail.
    def refuse(process_obj):
        raise TypeError("cannot start")

    monkeypatch.setattr(multiprocessing.context.ForkProcess, "_Popen", staticmethod(refuse))
    node = cached_node(name="unstarted")
    directory = tmp_path / "s"
    assert node.write_diskcache(str(directory), True) is None
    assert node._diskcache_task is None
    assert node.spill_phase == spill("FAILED")
    assert store_keys(directory) == ["_error_msg", "status"]
    assert main_get(directory, "_error_msg") == MESSAGE.format(name="unstarted")
    assert capfd.readouterr().err.count(MESSAGE.format(name="unstarted") + "\n") == 1


@pytest.mark.parametrize("code,named", [("import threading\nout = threading.Lock()", "output 'out'"),
                                        ("import threading\nthreading.Lock()", "the last output")])
def test_a_type_error_of_pickling_names_the_value(cached_node, tmp_path, code, named):
    node = cached_node(code)
    with pytest.raises(TypeError) as raised:
        node.write_diskcache(str(tmp_path / "s"))
    assert str(raised.value) == f"{named} cannot be serialised: cannot pickle '_thread.lock' object"
    assert node.spill_phase == spill("FAILED")
    assert main_get(tmp_path / "s", "_error_msg") == MESSAGE.format(name="cell")

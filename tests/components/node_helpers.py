"""Helpers of the component tests (imported by the tests and their fixtures)."""

import os
import threading
import time
from pathlib import Path

from helpers import poll

SUBSTORE = "non_module_outputs"
DEADLINE = 60.0


def phase(name):
    from corvel_core.misc import CorvelNodePhase

    return CorvelNodePhase[name]


def _explode():
    raise RuntimeError("cannot rebuild input")


class Exploding:
    """An input that cannot be rebuilt in a pool worker: the job itself raises there."""

    def __reduce__(self):
        return (_explode, ())


class Unpicklable:
    """A value that no pickler can serialise (a cell's own functions and classes can be: they
    are kept by value)."""

    def __reduce__(self):
        import pickle

        raise pickle.PicklingError("Unpicklable refuses to be pickled")


UNPICKLABLE = "__import__('node_helpers').Unpicklable()"


def files_under(directory):
    """Every file and directory below `directory`, as sorted relative paths."""
    found = []
    for root, dirs, files in os.walk(directory):
        for name in dirs + files:
            found.append(os.path.relpath(os.path.join(root, name), directory))
    return sorted(found)


def write_store(directory, identifier, code, status="cached", module_statements=None,
                outputs=None, last_output=None, captured=None, summary=True):
    """A disk store in the writer's layout: the main store in `directory`, the outputs in its
    "non_module_outputs" sub-store."""
    from corvel_core.contrib import diskcache
    from corvel_core.misc import CorvelSpillPhase
    from corvel_core.misc.models import CorvelComponentOutputsSummaryModel

    with diskcache.Cache(directory=os.path.join(str(directory), "non_module_outputs")) as sub:
        for key, value in (outputs or {}).items():
            sub.set(key=key, value=value)
    with diskcache.Cache(directory=str(directory)) as main:
        main.set(key="identifier", value=identifier)
        main.set(key="code", value=code)
        main.set(key="module_statements", value=module_statements)
        main.set(key="last_output", value=last_output)
        main.set(key="captured", value=captured)
        if summary:
            main.set(key="outputs_summary",
                     value=CorvelComponentOutputsSummaryModel(objects=sorted(outputs or {})))
        if status is not None:
            main.set(key="status", value=CorvelSpillPhase[status.upper()])


def store_keys(directory):
    from corvel_core.contrib import diskcache

    with diskcache.Cache(directory=str(directory)) as main:
        return sorted(main.iterkeys())


def parse_wire(frames):
    """(msg_type, parent msg_id, content, metadata) of a kernel message in the wire format."""
    import json

    i = frames.index(b"<IDS|MSG>")
    header, parent, metadata, content = (json.loads(f) for f in frames[i + 2:i + 6])
    return header["msg_type"], parent.get("msg_id"), content, metadata


def spill(name):
    from corvel_core.misc import CorvelSpillPhase

    return CorvelSpillPhase[name]


def main_get(directory, key, default=None):
    from corvel_core.contrib import diskcache

    with diskcache.Cache(directory=str(directory)) as main:
        return main.get(key, default=default)


def sub_items(directory):
    from corvel_core.contrib import diskcache

    with diskcache.Cache(directory=os.path.join(str(directory), SUBSTORE)) as sub:
        return {key: sub[key] for key in sub.iterkeys()}


def sub_keys(directory):
    from corvel_core.contrib import diskcache

    with diskcache.Cache(directory=os.path.join(str(directory), SUBSTORE)) as sub:
        return sorted(sub.iterkeys())


def in_time(fn, timeout=DEADLINE):
    """Runs fn on a thread and fails (instead of hanging the suite) past the deadline."""
    outcome = {}

    def target():
        try:
            outcome["value"] = fn()
        except BaseException as e:  # noqa: BLE001 - handed back to the test
            outcome["error"] = e

    thread = threading.Thread(target=target, daemon=True)
    thread.start()
    thread.join(timeout)
    assert not thread.is_alive(), f"{getattr(fn, '__name__', fn)} did not finish in time"
    if "error" in outcome:
        raise outcome["error"]
    return outcome.get("value")


def _rebuild_zero():
    return 0


class Gate:
    """An output whose pickling waits until the file `release` exists. It touches `started`
    when pickling begins and `interrupted` when an interrupt reaches it; a stubborn gate
    swallows interrupts."""

    def __init__(self, directory, stubborn=False):
        self.started = os.path.join(directory, "started")
        self.release = os.path.join(directory, "release")
        self.interrupted = os.path.join(directory, "interrupted")
        self.stubborn = stubborn

    def open(self):
        Path(self.release).touch()

    def close(self):
        for path in (self.release, self.started, self.interrupted):
            if os.path.exists(path):
                os.remove(path)

    def __reduce__(self):
        if not os.path.exists(self.release):
            Path(self.started).touch()
            while not os.path.exists(self.release):
                try:
                    time.sleep(0.01)
                except KeyboardInterrupt:
                    Path(self.interrupted).touch()
                    if not self.stubborn:
                        raise
        return (_rebuild_zero, ())


def start_blocked_writer(node, gate, directory):
    """An asynchronous write whose writer is inside its guarded section, holding the lock."""
    gate.close()
    process = node.write_diskcache(str(directory), True)
    assert poll(lambda: os.path.exists(gate.started), DEADLINE), "the writer did not start"
    return process

"""Helpers of the component tests (imported by the tests and their fixtures)."""

import os


def phase(name):
    from corvel_core.misc import CorvelNodePhase

    return CorvelNodePhase[name]


def _explode():
    raise RuntimeError("cannot rebuild input")


class Exploding:
    """An input that cannot be rebuilt in a pool worker: the job itself raises there."""

    def __reduce__(self):
        return (_explode, ())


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

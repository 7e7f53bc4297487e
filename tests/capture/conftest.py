"""Fixtures of the output-capture tests: they put the process back as they found it."""

import logging
import sys
import types

import pytest

from helpers import stock_kernel
from tap_helpers import TAP_LOGGER, make_sink, sink_text

_MISSING = object()


def _instance_attr(obj, name):
    return getattr(obj, "__dict__", {}).get(name, _MISSING)


def _put_back(obj, name, value):
    if value is _MISSING:
        getattr(obj, "__dict__", {}).pop(name, None)
    else:
        setattr(obj, name, value)


@pytest.fixture(autouse=True)
def process_state():
    """Standard streams, their `write` members and the tap logger's `info`/`error`."""
    streams = (sys.stdout, sys.stderr)
    writes = [_instance_attr(s, "write") for s in streams]
    logger = logging.getLogger(TAP_LOGGER)
    members = {name: _instance_attr(logger, name) for name in ("info", "error")}
    yield
    sys.stdout, sys.stderr = streams
    for stream, write in zip(streams, writes):
        _put_back(stream, "write", write)
    for name, value in members.items():
        _put_back(logger, name, value)


@pytest.fixture
def sinks(process_state):
    """Memory streams named "<stdout>"/"<stderr>" that stand in for sys.stdout/sys.stderr
    while the test body runs (installed by the hook below)."""
    out, err = make_sink("<stdout>"), make_sink("<stderr>")
    return types.SimpleNamespace(
        out=out, err=err, out_text=lambda: sink_text(out), err_text=lambda: sink_text(err)
    )


# pytest's own output capture puts its streams into sys between the setup and call
# phases, so the sinks go in here, innermost, around the test body only.
@pytest.hookimpl(wrapper=True, trylast=True)
def pytest_runtest_call(item):
    streams = item.funcargs.get("sinks") if hasattr(item, "funcargs") else None
    if streams is None:
        return (yield)
    saved = (sys.stdout, sys.stderr)
    sys.stdout, sys.stderr = streams.out, streams.err
    try:
        return (yield)
    finally:
        sys.stdout, sys.stderr = saved


@pytest.fixture(scope="module")
def kernel_client(tmp_path_factory, child_env):
    """A client of a stock kernel of this environment, started as a user starts it, for the
    tests of one module."""
    base = tmp_path_factory.mktemp("kernel")
    with child_env(IPYTHONDIR=str(base / "ipython"),
                   JUPYTER_RUNTIME_DIR=str(base / "runtime")) as env:
        pass
    with stock_kernel(base, env) as kc:
        yield kc

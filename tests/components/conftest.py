"""Fixtures of the component tests: components on the shared shell, a user's environment
and a spawn pool (the shell, the Redis server and the celery worker are the shared ones)."""

import multiprocessing
import os
import sys
import uuid
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

from node_helpers import Gate  # noqa: E402


@pytest.fixture
def user_env(child_env, kernel_env):
    """The environment of a child started as a user starts it: no test runner variables."""
    with child_env(**kernel_env) as env:
        yield env


@pytest.fixture
def make_node(shell):
    """Builds components on the test shell; each one's user names are dropped afterwards."""
    from corvel_core.components import CorvelComponentGraphNode

    before = set(shell.user_ns)

    def make(code="x = 1", name="cell", identifier=None, cls=CorvelComponentGraphNode, **kw):
        kw.setdefault("ipython_shell", shell)
        return cls(identifier or str(uuid.uuid4()), name, code, **kw)

    yield make
    for key in set(shell.user_ns) - before:
        shell.user_ns.pop(key, None)


@pytest.fixture(scope="module")
def worker_db():
    """The component tests' module-wide celery worker serves database 3."""
    return 3


@pytest.fixture(scope="module")
def pool(request, kernel_env, child_env):
    """A spawn pool whose workers start without the test runner's variables; a test module
    sets its size in POOL_WORKERS (one worker by default)."""
    with child_env(**kernel_env):
        p = multiprocessing.get_context("spawn").Pool(getattr(request.module, "POOL_WORKERS", 1))
    yield p
    p.terminate()
    p.join()


@pytest.fixture
def cached_node(make_node):
    """Builds successful components with the disk cache on."""
    from corvel_core.misc.models import CorvelComponentMetadataModel

    def make(code="import math\nx = 41\ny = [1, 2]\nx + 1", inputs=None, **kw):
        node = make_node(code, metadata=CorvelComponentMetadataModel(diskcache=True), **kw)
        node.execute(non_module_inputs=inputs, send_to_front=False)
        return node

    return make


def _open_gate(tmp_path, name, stubborn):
    g = Gate(str(tmp_path / name), stubborn=stubborn)
    os.makedirs(os.path.dirname(g.started), exist_ok=True)
    g.open()
    return g


@pytest.fixture
def gate(tmp_path):
    """An output whose pickling waits until the test opens it (open to begin with)."""
    g = _open_gate(tmp_path, "gate", stubborn=False)
    yield g
    g.open()


@pytest.fixture
def stubborn_gate(tmp_path):
    """A gate whose pickling swallows interrupts."""
    g = _open_gate(tmp_path, "stubborn", stubborn=True)
    yield g
    g.open()

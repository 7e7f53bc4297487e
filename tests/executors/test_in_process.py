"""execute_in_process in a real spawn pool, with a real display relay."""

import io
import multiprocessing
import pickle
import sys
import time
from collections import OrderedDict
from http import HTTPStatus

import cloudpickle
import pytest

from corvel_core.executors.node_runner import execute_in_process
from corvel_core.misc.models import CorvelExecutionRequestModel

WARNING = (
    "Warning: Corvel pipeline does not support non-serializable objects by policy in order to "
    "pass objects from a parent component to a child component. "
    "Objects {names} in component \"{component}\" cannot be serialized. "
    "so these are only available in the component in which they have been declared. "
    "If necessary, please redefine the objects in the child components\n"
)
METADATA = {"component_id": "c1", "component_name": "train"}
JOB_TIMEOUT = 120


@pytest.fixture(scope="module")
def pool(kernel_env):
    ctx = multiprocessing.get_context("spawn")
    p = ctx.Pool(1)
    yield p
    p.terminate()
    p.join()


def request_bytes(code, **fields):
    return cloudpickle.dumps(CorvelExecutionRequestModel(cell_code=code, **fields))


def run(pool, code, port=0, metadata=METADATA, send_to_front=False, **fields):
    job = pool.apply_async(execute_in_process,
                           (port, request_bytes(code, **fields), send_to_front, False, metadata))
    raw = job.get(JOB_TIMEOUT)
    assert type(raw) is bytes
    return cloudpickle.loads(raw)


def test_pickles_by_reference():
    assert pickle.loads(pickle.dumps(execute_in_process)) is execute_in_process


@pytest.mark.parametrize("args", [
    (True, b"x"), (0.0, b"x"), ("0", b"x"),
    (0, "request"), (0, bytearray(b"x")),
    (0, b"x", True, False, OrderedDict()), (0, b"x", True, False, "meta"),
])
def test_argument_types_are_refused_before_anything_runs(args):
    with pytest.raises(TypeError):
        execute_in_process(*args)


def test_two_jobs_in_a_row_on_one_worker(pool):
    first = run(pool, "import os\npid = os.getpid()\nleftover = 1\npid")
    second = run(pool, "import os\npid = os.getpid()\nsaw_leftover = 'leftover' in dir()")
    assert first.status == second.status == HTTPStatus.OK
    assert first.result.last_output == first.result.non_module_outputs["pid"]
    assert second.result.non_module_outputs["pid"] == first.result.non_module_outputs["pid"]
    assert second.result.non_module_outputs["saw_leftover"] is False


def test_cell_defined_function_and_class_work_in_the_caller(pool):
    code = "\n".join([
        "import math",
        "SCALE = 2",
        "def helper(v):",
        "    return v * SCALE",
        "def f(v):",
        "    return math.sqrt(helper(v))",
        "class C:",
        "    def m(self):",
        "        return helper(3)",
        "f",
    ])
    response = run(pool, code)
    assert response.status == HTTPStatus.OK
    outputs = response.result.non_module_outputs
    assert outputs["f"](8) == 4.0
    assert outputs["C"]().m() == 6
    assert response.result.last_output(2) == 2.0


@pytest.mark.parametrize("metadata,component", [
    (METADATA, "train"), (None, ""), ({"component_id": "c1"}, ""),
])
def test_unserialisable_outputs_are_dropped_and_reported(pool, metadata, component):
    code = "import threading\na = threading.Lock()\nkept = 1\nb = (i for i in range(3))\nprint('x')"
    response = run(pool, code, metadata=metadata)
    assert response.status == HTTPStatus.PARTIAL_CONTENT
    text = WARNING.format(names="['a', 'b']", component=component)
    assert response.message == text
    last = response.result.captured[-1]
    assert (last.type, last.name, last.text) == ("stream", "stderr", text)
    assert response.result.non_module_outputs == {"kept": 1}
    # The summary still names what was dropped.
    assert response.result.outputs_summary.objects == ["a", "kept", "b"]


def test_unserialisable_last_output_alone(pool):
    response = run(pool, "import threading\nkept = 1\nthreading.Lock()")
    assert response.status == HTTPStatus.PARTIAL_CONTENT
    assert response.message == "Warning"
    assert response.result.last_output is None
    assert response.result.captured == []
    assert response.result.non_module_outputs == {"kept": 1}


@pytest.mark.parametrize("port", [0, -5])
def test_no_relay_port_binds_a_port_of_its_own(pool, port):
    response = run(pool, "print('nobody listens')\nx = 1", port=port, send_to_front=True)
    assert response.status == HTTPStatus.OK
    assert [r.text for r in response.result.captured] == ["nobody listens", "\n"]


def test_failed_run_comes_back_as_500(pool):
    response = run(pool, "raise KeyError('missing')")
    assert response.status == HTTPStatus.INTERNAL_SERVER_ERROR
    assert "KeyError" in response.message
    assert response.result.captured is None


def test_damaged_request_reaches_the_error_callback(pool):
    job = pool.apply_async(execute_in_process, (0, b"not a request"))
    with pytest.raises(Exception):
        job.get(JOB_TIMEOUT)


def test_display_output_reaches_a_running_relay(pool, monkeypatch):
    from corvel_core.ipython.iosub_relay import CorvelIosubRelay

    sink = io.StringIO()
    monkeypatch.setattr(sys, "stdout", sink)
    relay = CorvelIosubRelay(ipython_shell=None)
    relay.start()
    try:
        response = run(pool, "print('hello from the worker')", port=relay.iosub_port,
                       send_to_front=True)
        assert response.status == HTTPStatus.OK
        deadline = time.monotonic() + 20
        while "hello from the worker" not in sink.getvalue() and time.monotonic() < deadline:
            time.sleep(0.05)
        assert "hello from the worker" in sink.getvalue()
    finally:
        relay.close()

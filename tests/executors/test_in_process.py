"""execute_in_process in a real spawn pool, with a real display relay."""

import io
import json
import multiprocessing
import os
import pickle
import sys
import time
from collections import OrderedDict
from http import HTTPStatus

import cloudpickle
import pytest
import zmq
from zmq.utils.monitor import recv_monitor_message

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
STDOUT = "application/vnd.jupyter.stdout"
# Long enough for a worker that does not wait for its relay to have run its cell.
HEAD_START = 0.5


@pytest.fixture(scope="module")
def pool(kernel_env, child_env):
    ctx = multiprocessing.get_context("spawn")
    with child_env():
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


@pytest.mark.parametrize("args,error,named", [
    ((2**70, b"x"), ValueError, "iopub_port"),
    ((65536, b"x"), ValueError, "iopub_port"),
    ((0, b"x", 1), TypeError, "send_to_front"),
    ((0, b"x", True, "yes"), TypeError, "verbose"),
])
def test_a_refused_call_leaves_the_worker_usable(pool, args, error, named):
    # Checked before the worker's kernel is first initialised: one broken off by an
    # argument would leave every later job of that worker failing.
    with pytest.raises(error, match=named):
        pool.apply_async(execute_in_process, args).get(JOB_TIMEOUT)
    assert run(pool, "x = 1").status == HTTPStatus.OK


def test_wrong_arguments_are_named_without_quoting_the_request():
    with pytest.raises(TypeError) as info:
        execute_in_process(0, request_bytes("SECRET = 1"), surplus=1)
    assert "surplus" in str(info.value) and "SECRET" not in str(info.value)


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
    # Said as for a name that cannot cross: a warning where the run's output is read.
    (warning,) = response.result.captured
    assert (warning.type, warning.name) == ("stream", "stderr")
    assert warning.text.startswith("Warning: Corvel pipeline does not support non-serializable")
    assert "The last value (lock) of component " in warning.text
    assert warning.text.endswith("cannot be serialized. It is given as None.\n")
    assert response.result.non_module_outputs == {"kept": 1}


@pytest.mark.parametrize("port", [0, -5])
def test_no_relay_port_binds_a_port_of_its_own(pool, port):
    response = run(pool, "print('nobody listens')\nx = 1", port=port, send_to_front=True)
    assert response.status == HTTPStatus.OK
    assert [r.text for r in response.result.captured] == ["nobody listens", "\n"]


def test_worker_runs_as_a_user_runs_it_and_keeps_its_descriptors(pool):
    # A pool worker inherits the caller's descriptors 1 and 2; its kernel must leave them be.
    code = "\n".join([
        "import os",
        "runner = sorted(k for k in os.environ if k.startswith(('PYTEST_', '_PYTEST')))",
        "(runner, {fd: os.readlink(f'/proc/self/fd/{fd}') for fd in (1, 2)})",
    ])
    response = run(pool, code)
    assert response.status == HTTPStatus.OK
    runner_variables, descriptors = response.result.last_output
    assert runner_variables == []
    assert descriptors == {fd: os.readlink(f"/proc/self/fd/{fd}") for fd in (1, 2)}


def test_a_workers_run_leaves_nothing_behind_in_the_worker(pool):
    """Once the response is made, the worker holds none of the run's values, also when a
    function of the cell refers to them (the cycle through its globals is not left for the
    collector, which the cell turned off)."""
    first = run(pool, "\n".join([
        "import builtins, gc, weakref",
        "gc.disable()",
        "class Held:",
        "    pass",
        "held = Held()",
        "def uses():",
        "    return held",
        "builtins._corvel_probe = weakref.ref(held)",
    ]))
    assert first.status == HTTPStatus.OK, first.message
    second = run(pool, "import builtins, gc\n"
                       "alive = builtins._corvel_probe() is not None\n"
                       "del builtins._corvel_probe\n"
                       "gc.enable()")
    assert second.status == HTTPStatus.OK, second.message
    assert second.result.non_module_outputs["alive"] is False


# Where the worker's shell keeps its namespace, and the display hook's last value, as a run
# sees them.
PLACES = ("import sys\nplaces = [sys.modules['__main__'] is get_ipython().user_module, "
          "get_ipython().user_ns is get_ipython().user_module.__dict__, "
          "sorted(set(globals()) & {'_oh', 'Out', 'In'})]")


@pytest.mark.parametrize("code", [
    "import sys, types\nsys.modules['__main__'] = types.ModuleType('elsewhere')",
    "get_ipython().user_ns = {'replaced': True}",
    "import types\nget_ipython().user_module = types.ModuleType('elsewhere')",
], ids=["main module", "user_ns", "user_module"])
def test_a_cell_that_replaces_the_shells_namespace_leaves_later_runs_whole(pool, code):
    before = run(pool, PLACES)
    assert before.status == HTTPStatus.OK, before.message
    assert run(pool, code).status == HTTPStatus.OK
    after = run(pool, PLACES)
    assert after.status == HTTPStatus.OK, after.message
    assert after.result.non_module_outputs["places"] == [True, True, ["In", "Out", "_oh"]]
    assert after.result.non_module_outputs == before.result.non_module_outputs


def test_a_value_whose_class_cannot_be_read_fails_the_run(pool):
    response = run(pool, "class Odd:\n    @property\n    def __class__(self):\n"
                         "        raise ValueError('no class here')\nodd = Odd()")
    assert response.status == HTTPStatus.INTERNAL_SERVER_ERROR
    assert "no class here" in response.message
    assert run(pool, "x = 1").status == HTTPStatus.OK


def test_failed_run_comes_back_as_500(pool):
    response = run(pool, "print('first')\nraise KeyError('missing')")
    assert response.status == HTTPStatus.INTERNAL_SERVER_ERROR
    assert "KeyError" in response.message
    # What the cell printed before its error crosses back with it.
    assert "".join(r.text for r in response.result.captured) == "first\n"


def test_damaged_request_reaches_the_error_callback(pool):
    # The worker's own error, not the caller giving up on a job that never ended.
    errors = []
    job = pool.apply_async(execute_in_process, (0, b"not a request"),
                           error_callback=errors.append)
    job.wait(JOB_TIMEOUT)
    assert job.ready()
    assert len(errors) == 1 and isinstance(errors[0], pickle.UnpicklingError)
    with pytest.raises(pickle.UnpicklingError):
        job.get(0)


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


@pytest.fixture
def fresh_pool(kernel_env, child_env):
    """A spawn pool that starts a new worker process for every job; a test that uses it
    runs its jobs inside child_env(), since the pool starts its workers as jobs end."""
    with child_env():
        p = multiprocessing.get_context("spawn").Pool(1, maxtasksperchild=1)
    yield p
    p.terminate()
    p.join()


def test_first_output_of_fresh_workers_reaches_the_relay(fresh_pool, monkeypatch, child_env):
    from corvel_core.ipython.iosub_relay import CorvelIosubRelay

    sink = io.StringIO()
    monkeypatch.setattr(sys, "stdout", sink)
    relay = CorvelIosubRelay(ipython_shell=None)
    relay.start()
    pids = set()
    try:
        with child_env():
            for n in range(3):
                tag = f"first words {n}"
                response = run(fresh_pool, f"print({tag!r})\nimport os\nos.getpid()",
                               port=relay.iosub_port, send_to_front=True)
                assert response.status == HTTPStatus.OK
                pids.add(response.result.last_output)
                deadline = time.monotonic() + 20
                while tag not in sink.getvalue() and time.monotonic() < deadline:
                    time.sleep(0.02)
                assert tag in sink.getvalue()
    finally:
        relay.close()
    assert len(pids) == 3


def first_stdout_text(sub):
    """The text of the first stream-as-display message that reaches sub."""
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if not sub.poll(100):
            continue
        frames = sub.recv_multipart()
        i = frames.index(b"<IDS|MSG>")
        data = json.loads(frames[i + 5]).get("data", {})
        if STDOUT in data:
            return data[STDOUT]
    raise AssertionError("no stream output reached the relay")


def test_reused_worker_waits_for_a_new_relay_that_subscribes_late(kernel_env, child_env):
    ctx = zmq.Context()
    with child_env():
        pool = multiprocessing.get_context("spawn").Pool(1)
    try:
        # The worker's output socket starts on a port of its own, then moves to one relay
        # and on to the next.
        assert run(pool, "x = 1").status == HTTPStatus.OK
        for n in range(2):
            sub = ctx.socket(zmq.SUB)
            port = sub.bind_to_random_port("tcp://127.0.0.1")
            monitor = sub.get_monitor_socket(zmq.EVENT_ACCEPTED)
            job = pool.apply_async(execute_in_process, (
                port, request_bytes(f"print('first {n}')"), True, False, METADATA))
            deadline = time.monotonic() + 20
            while not (monitor.poll(100) and
                       recv_monitor_message(monitor)["event"] == zmq.EVENT_ACCEPTED):
                assert time.monotonic() < deadline, "the worker did not connect"
            job.wait(HEAD_START)
            assert not job.ready(), "the worker ran its cell before its relay subscribed"
            # A SUB socket sends its subscription while its owner polls it, as the relay
            # thread does.
            sub.setsockopt(zmq.SUBSCRIBE, b"")
            assert first_stdout_text(sub) == f"first {n}\n"  # the print as one publication
            assert cloudpickle.loads(job.get(JOB_TIMEOUT)).status == HTTPStatus.OK
            sub.disable_monitor()
            monitor.close(linger=0)
            sub.close(linger=0)
    finally:
        pool.terminate()
        pool.join()
        ctx.destroy(linger=0)

"""The worker tasks on a real celery worker and Redis server, reached through the client."""

import json
import pickle
import socket
import time
from http import HTTPStatus

import cloudpickle
import pytest

from corvel_core.executors import CorvelRemoteNodeRunner
from corvel_core.executors.remote_executor.tasks import (
    CorvelRemoteComponentExecuteTask,
    CorvelRemotePingTask,
)
from corvel_core.misc.models import CorvelExecutionRequestModel

PING_ANSWER = (True, "Connection succesful.")
METADATA = {"component_id": "c1", "component_name": "train"}


def request_bytes(code, **fields):
    return cloudpickle.dumps(CorvelExecutionRequestModel(cell_code=code, **fields))


def test_ping_task_answers_in_process():
    task = CorvelRemotePingTask()
    assert task.run() == PING_ANSWER
    assert task.run() == PING_ANSWER


@pytest.mark.parametrize("args", [("request text",), (b"x", True, False, "meta"), (bytearray(b"x"),)])
def test_execute_task_refuses_wrong_types(args):
    with pytest.raises(TypeError):
        CorvelRemoteComponentExecuteTask().run(*args)


def test_ping_answers(worker):
    runner = worker.runner()
    assert runner.ping() == PING_ANSWER
    assert runner.ping() == PING_ANSWER


def test_execute_returns_the_response(worker):
    runner = worker.runner()
    code = "\n".join([
        "import math",
        "def f(v):",
        "    return math.sqrt(v) + base",
        "print('remote')",
        "y = base * 2",
        "y",
    ])
    raw = runner.execute(request=request_bytes(code, non_module_inputs={"base": 1}),
                         send_to_front=False, verbose=False, metadata=METADATA)
    assert type(raw) is bytes
    response = cloudpickle.loads(raw)
    assert response.status == HTTPStatus.OK
    assert response.result.last_output == 2
    assert response.result.non_module_outputs["y"] == 2
    assert response.result.non_module_outputs["f"](9) == 4.0
    assert [r.text for r in response.result.captured[:2]] == ["remote", "\n"]


def test_execute_passes_a_failed_run_through(worker):
    raw = worker.runner().execute(request_bytes("1/0"), False, False, METADATA)
    response = cloudpickle.loads(raw)
    assert response.status == HTTPStatus.INTERNAL_SERVER_ERROR
    assert "ZeroDivisionError" in response.message


def test_execute_passes_a_partial_response_through(worker):
    code = "import threading\nlock = threading.Lock()\nkept = 1"
    response = cloudpickle.loads(worker.runner().execute(request_bytes(code), False, False, METADATA))
    assert response.status == HTTPStatus.PARTIAL_CONTENT
    assert "Objects ['lock'] in component \"train\" cannot be serialized. " in response.message
    assert response.result.non_module_outputs == {"kept": 1}


def test_damaged_request_gives_the_workers_traceback(worker):
    raw = worker.runner().execute(request=b"not a request", send_to_front=False, verbose=False,
                                  metadata=METADATA)
    response = cloudpickle.loads(raw)
    assert response.status == HTTPStatus.INTERNAL_SERVER_ERROR
    # The load fails in C code: the text is the exception line alone, as format_exc gives it.
    assert "UnpicklingError" in response.message
    assert response.result.exception_msg == response.message.split("\n")
    assert response.result.exception_msg[-1] == ""


class LoadsBrokenJson:
    """Request bytes whose loading runs Python code that raises: JSON decoding of a broken text."""

    def __reduce__(self):
        return (json.loads, ("{broken",))


def test_failure_in_the_worker_gives_its_traceback_with_frames(worker):
    raw = worker.runner().execute(cloudpickle.dumps(LoadsBrokenJson()), False, False, METADATA)
    response = cloudpickle.loads(raw)
    assert response.status == HTTPStatus.INTERNAL_SERVER_ERROR
    lines = response.result.exception_msg
    assert lines == response.message.split("\n")
    assert lines[0] == "Traceback (most recent call last):"
    assert any(line.startswith('  File "') and "json" in line for line in lines)
    assert lines[-2].startswith("json.decoder.JSONDecodeError: ")
    assert lines[-1] == ""


@pytest.mark.parametrize("args", [("request text",), (b"x", True, False, "meta")])
def test_client_refuses_wrong_types(args):
    runner = CorvelRemoteNodeRunner(identifier="c1", name="train", backend="redis://127.0.0.1:1/0",
                                    broker="redis://127.0.0.1:1/0")
    with pytest.raises(TypeError):
        runner.execute(*args)


def test_client_state_and_pickling():
    runner = CorvelRemoteNodeRunner(identifier="c1", name="train", backend="redis://b:1/0",
                                    broker="redis://a:1/0")
    assert (runner.identifier, runner.name, runner.backend, runner.broker) == (
        "c1", "train", "redis://b:1/0", "redis://a:1/0")
    # The asynchronous road ships the bound execute to a pool worker.
    method = pickle.loads(pickle.dumps(runner.execute))
    assert method.__self__.broker == "redis://a:1/0"
    with pytest.raises(TypeError):
        CorvelRemoteNodeRunner(identifier="c1", name="train", backend=1, broker="redis://a:1/0")
    with pytest.raises(ValueError):
        CorvelRemoteNodeRunner(identifier="c1", name="train", backend="redis://b:1/0",
                               broker="redis://a:1/0", ping_timeout=0)


@pytest.mark.parametrize("name", ["ping_timeout", "execute_timeout"])
@pytest.mark.parametrize("value,error", [
    (float("inf"), ValueError), (1e300, ValueError), (10**400, ValueError), (float("nan"), ValueError),
    (-1, ValueError), (True, TypeError), ("5", TypeError),
])
def test_timeouts_no_wait_can_take_are_refused_when_the_runner_is_made(name, value, error):
    with pytest.raises(error, match=name):
        CorvelRemoteNodeRunner(identifier="c1", name="train", backend="redis://b:1/0",
                               broker="redis://a:1/0", **{name: value})


def test_unreachable_broker_gives_a_false_ping_quickly():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    url = f"redis://:secret@127.0.0.1:{port}/0"
    runner = CorvelRemoteNodeRunner(identifier="c1", name="train", backend=url, broker=url,
                                    ping_timeout=1.0)
    started = time.monotonic()
    ok, message = runner.ping()
    assert ok is False
    assert message and "secret" not in message
    assert time.monotonic() - started < 15


def test_stopped_worker_gives_a_false_ping_within_the_timeout(start_worker):
    worker = start_worker(db=3)
    runner = worker.runner(ping_timeout=1.0)
    assert runner.ping() == PING_ANSWER
    worker.stop()
    started = time.monotonic()
    ok, message = runner.ping()
    assert ok is False
    assert "1.0 seconds" in message
    assert time.monotonic() - started < 10


@pytest.mark.parametrize("name", ["train", "tra\udcffin"])
def test_execute_without_a_worker_times_out(redis_url, name):
    url = f"{redis_url}/5"
    runner = CorvelRemoteNodeRunner(identifier="c1", name=name, backend=url, broker=url,
                                    execute_timeout=0.5)
    # A name that UTF-8 cannot encode still makes the message, escaped.
    with pytest.raises(TimeoutError, match=r"Component 'tra(\\udcff)?in'"):
        runner.execute(request_bytes("x = 1"), False, False, METADATA)

"""A pool run whose output goes through a relay, in a real spawn pool: _relayed_job runs
execute_in_process in the worker as the run of its own mark and of the cell that submitted it.
The worker publishes under that cell's header and sends the mark after everything else."""

import json
import multiprocessing
import pickle
import time
from http import HTTPStatus

import cloudpickle
import pytest
import zmq

from corvel_core.executors.node_runner import execute_in_process
from corvel_core.executors.node_runner.run_routines import _relayed_job
from corvel_core.misc.models import CorvelExecutionRequestModel

METADATA = {"component_id": "c1", "component_name": "train"}
JOB_TIMEOUT = 120
STDOUT = "application/vnd.jupyter.stdout"
CELL = {"msg_id": "cell-7", "msg_type": "execute_request", "session": "front-end",
        "username": "user", "version": "5.3", "date": "2024-05-01T10:00:00.000000Z"}


@pytest.fixture(scope="module")
def pool(kernel_env, child_env):
    with child_env():
        p = multiprocessing.get_context("spawn").Pool(1)
    yield p
    p.terminate()
    p.join()


@pytest.fixture
def relay_socket():
    """A SUB socket standing in for the relay: what the worker sends arrives here as sent."""
    ctx = zmq.Context()
    sub = ctx.socket(zmq.SUB)
    sub.setsockopt(zmq.SUBSCRIBE, b"")
    port = sub.bind_to_random_port("tcp://127.0.0.1")
    yield sub, port
    ctx.destroy(linger=0)


def request_bytes(code):
    return cloudpickle.dumps(CorvelExecutionRequestModel(cell_code=code))


def receive(sub, until):
    """(topic, msg_type, parent header, content) of each message, up to the first one that
    until() accepts."""
    got, deadline = [], time.monotonic() + JOB_TIMEOUT
    while not (got and until(got[-1])):
        assert time.monotonic() < deadline, got
        if sub.poll(100):
            frames = sub.recv_multipart()
            i = frames.index(b"<IDS|MSG>")
            got.append((frames[0].decode(), json.loads(frames[i + 2])["msg_type"],
                        json.loads(frames[i + 3]), json.loads(frames[-1])))
    return got


def stdout_of(message):
    return message[3].get("data", {}).get(STDOUT) if message[0] == "display_data" else None


def test_pickles_by_reference():
    assert pickle.loads(pickle.dumps(_relayed_job)) is _relayed_job


def test_the_run_shows_under_its_cell_and_its_mark_comes_last(pool, relay_socket):
    sub, port = relay_socket
    job = pool.apply_async(_relayed_job, ("mark-1", CELL, execute_in_process, port,
                                          request_bytes("print('a')\nprint('b')"), True, False,
                                          METADATA))
    got = receive(sub, lambda m: m[0] == "corvel_relay_mark")
    assert cloudpickle.loads(job.get(JOB_TIMEOUT)).status == HTTPStatus.OK
    assert got[-1][3] == {"mark": "mark-1"}
    shown = [m for m in got if stdout_of(m)]
    assert "".join(stdout_of(m) for m in shown) == "a\nb\n"
    assert all(m[2]["msg_id"] == "cell-7" for m in shown)
    # The worker's next run, one of no component's (a plain execute_in_process), publishes
    # under no cell and sends no mark: the worker's parent was given back.
    job = pool.apply_async(execute_in_process, (port, request_bytes("print('c')"), True, False,
                                                METADATA))
    got = receive(sub, lambda m: stdout_of(m) == "c\n")
    assert got[-1][2] == {}
    assert cloudpickle.loads(job.get(JOB_TIMEOUT)).status == HTTPStatus.OK
    # A run of no cell (parent None) marks its end all the same.
    job = pool.apply_async(_relayed_job, ("mark-2", None, execute_in_process, port,
                                          request_bytes("print('d')"), True, False, METADATA))
    got += receive(sub, lambda m: m[0] == "corvel_relay_mark")
    assert cloudpickle.loads(job.get(JOB_TIMEOUT)).status == HTTPStatus.OK
    assert [m[3] for m in got if m[0] == "corvel_relay_mark"] == [{"mark": "mark-2"}]
    assert [m[2] for m in got if stdout_of(m) == "d\n"] == [{}]


@pytest.mark.parametrize("args,error", [
    ((), "_relayed_job needs mark, parent and func"),
    (("mark", None), "_relayed_job needs mark, parent and func"),
    ((b"mark", None, len), "mark must be a str, not bytes"),
    (("mark", ["cell"], len), "parent must be a dict or None, not list"),
])
def test_wrong_arguments_are_refused(args, error):
    with pytest.raises(TypeError) as info:
        _relayed_job(*args)
    assert str(info.value) == error

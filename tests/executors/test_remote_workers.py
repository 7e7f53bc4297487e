"""Remote workers started as users start them: each pool celery offers, a worker that consumes
other queues only, one that is still starting when the run comes, worker time limits, and
addresses that are no Redis addresses."""

import time
from datetime import timedelta
from http import HTTPStatus

import cloudpickle
import pytest

from helpers import InThread, gated_cell, started_on, wait_for
from test_remote import (LOST_WORKER, LOST_WORKER_WHY, METADATA, PING_ANSWER, request_bytes,
                         waiting_run)
from corvel_core.executors import CorvelRemoteNodeRunner

def answer_of(run, timeout=90):
    value, error = run.outcome(timeout)
    assert error is None, repr(error)
    return cloudpickle.loads(value)


def stays_alive(*runs, seconds):
    """Asserts that every run still waits, for `seconds` seconds: the client's checks of their
    workers pass meanwhile."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for run in runs:
            assert run.is_alive(), run.error
        time.sleep(0.2)


def test_a_solo_worker_runs_long_cells_and_is_found_dead(start_worker, tmp_path):
    """The solo pool runs the cell in the worker's own process, which answers no control
    request meanwhile: a cell many ping timeouts long ends with its answer, the ping and a run
    queued behind it find the busy worker, and a killed solo worker still ends the wait."""
    worker = start_worker(db=0, pool="solo")
    started, release = tmp_path / "started", tmp_path / "release"
    long_run = waiting_run(worker, gated_cell(started, release))
    started_on(started)
    began = time.monotonic()
    assert worker.runner(ping_timeout=1.0).ping() == PING_ANSWER
    assert time.monotonic() - began < 5
    queued = waiting_run(worker, "'queued'")
    stays_alive(long_run, queued, seconds=5)
    release.touch()
    assert answer_of(long_run).result.last_output == "long cell done"
    assert answer_of(queued).result.last_output == "queued"

    started = tmp_path / "started-2"
    running = waiting_run(worker, gated_cell(started, tmp_path / "never"))
    started_on(started)
    worker.kill()
    began = time.monotonic()
    value, error = running.outcome()
    assert isinstance(error, RuntimeError) and str(error).startswith(LOST_WORKER), (value, error)
    assert LOST_WORKER_WHY in str(error)
    assert time.monotonic() - began < 10


def test_a_thread_pool_worker_runs_one_cell_at_a_time(start_worker):
    """Threads of one process share its shell: runs sent at once each get their own output and
    names, one after the other."""
    worker = start_worker(db=1, pool="threads", concurrency=3)
    cells = {f"c{i}": f"import time\nprint('out {i}')\nv = {i}\ntime.sleep(0.3)\nv * 10"
             for i in range(3)}
    runs = {key: waiting_run(worker, code) for key, code in cells.items()}
    for i, key in enumerate(cells):
        answer = answer_of(runs[key])
        assert answer.status == HTTPStatus.OK, answer.message
        assert answer.result.last_output == i * 10
        assert [r.text for r in answer.result.captured[:2]] == [f"out {i}", "\n"]
        assert answer.result.non_module_outputs == {"v": i}


def test_a_worker_of_other_queues_fails_the_ping_and_the_run_fast(start_worker):
    worker = start_worker(db=2, wait=False, options=["-Q", "myqueue"])
    runner = worker.runner(ping_timeout=1.0)

    def ping_refused():
        ok, message = runner.ping()
        return "does not run the task" in message and (ok, message)

    ok, message = wait_for(ping_refused, 60, interval=0.1,
                           message="the worker of another queue was not told apart")
    assert ok is False
    assert ("does not run the task corvel_core.remote_executor.execute from the queue "
            "corvel_core.remote_executor") in message
    assert "-Q corvel_core.remote_executor" in message
    started = time.monotonic()
    with pytest.raises(RuntimeError, match="has no remote worker left to run it"):
        worker.runner(ping_timeout=1.0, execute_timeout=600.0).execute(
            request_bytes("1"), False, False, METADATA)
    assert time.monotonic() - started < 15


def test_the_ping_finds_a_worker_that_is_still_starting(start_worker):
    worker = start_worker(db=3, wait=False)
    started = time.monotonic()
    assert worker.runner(ping_timeout=30.0).ping() == PING_ANSWER
    # Found as it came up, not at the end of the timeout.
    assert time.monotonic() - started < 25


def test_the_workers_time_limit_is_named_with_the_component(start_worker):
    worker = start_worker(db=4, options=["--time-limit", "2"])
    with pytest.raises(RuntimeError) as info:
        worker.runner(ping_timeout=1.0).execute(request_bytes("import time\ntime.sleep(30)"),
                                                False, False, METADATA)
    assert str(info.value).startswith(
        "Component 'train' was stopped by its remote worker's time limit of 2.0 seconds")
    # The worker goes on.
    assert answer_of(InThread(lambda: worker.runner().execute(
        request_bytes("'next'"), False, False, METADATA))).result.last_output == "next"


@pytest.mark.parametrize("broker,backend,role", [
    ("http://user:secret@host/0", "redis://127.0.0.1:1/0", "broker"),
    ("redis://127.0.0.1:1/0", "amqp://host//", "result store"),
])
def test_an_address_that_is_no_redis_address_is_refused_clearly(broker, backend, role):
    runner = CorvelRemoteNodeRunner(identifier="c1", name="train", backend=backend,
                                    broker=broker, ping_timeout=1.0)
    ok, message = runner.ping()
    assert ok is False
    assert message.startswith(f"The {role} address '") and "is no Redis address" in message
    assert "secret" not in message
    with pytest.raises(ValueError, match=f"The {role} address"):
        runner.execute(request_bytes("1"), False, False, METADATA)


@pytest.mark.parametrize("expires,kept", [
    (timedelta(hours=2), 7200), ("7200", 7200), (10**20, 10 * 365 * 24 * 3600), (0, -1),
])
def test_a_claim_is_kept_as_long_as_results_whatever_form_result_expires_takes(redis_url,
                                                                              expires, kept):
    import redis

    from corvel_core.executors.remote_executor.queue_app import give_up_run, make_app

    url = f"{redis_url}/9"
    app = make_app(url, url)
    app.conf.result_expires = expires
    client = redis.Redis.from_url(url)
    try:
        assert give_up_run(app.backend, "run-1", 1) is True
        assert give_up_run(app.backend, "run-1", 1) is True
        ttl = client.ttl("corvel_core.remote_executor.claim-run-1")
        assert ttl == kept or (kept > 0 and kept - 5 <= ttl <= kept)
    finally:
        client.delete("corvel_core.remote_executor.claim-run-1")
        client.close()
        app.close()


def test_a_large_answer_arrives_whole_and_leaves_nothing_behind(worker):
    import redis

    code = "import hashlib, os\nblob = os.urandom(3 * 2**20)\nhashlib.sha256(blob).hexdigest()"
    response = cloudpickle.loads(worker.runner().execute(request_bytes(code), False, False,
                                                         METADATA))
    assert response.status == HTTPStatus.OK, response.message
    import hashlib

    assert hashlib.sha256(response.result.non_module_outputs["blob"]).hexdigest() == \
        response.result.last_output
    client = redis.Redis.from_url(worker.url)
    try:
        assert not client.keys("corvel_core.remote_executor.answer-*")
    finally:
        client.close()

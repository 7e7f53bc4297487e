"""Servers that stop answering without closing their connections, and a Redis database shared
with another celery application: every run ends within the runner's bounds and goes only to a
worker that runs this system's task."""

import os
import signal
import socket
import threading
import time

import cloudpickle
import pytest

from helpers import InThread, gated_cell, started_on, wait_for

METADATA = {"component_id": "c1", "component_name": "train"}
PING_TIMEOUT = 1.0
# What a bounded wait may take beyond the ping timeout: retries at once, thread start-up, a
# loaded machine.
SLACK = 6.0
LOST_SERVER = ("Component 'train' lost the connection to the {} at {} while it waited for the "
               "remote worker (")
REMOTE_FAILED = "An error occurred creating CorvelRemoteNodeRunner: "


def request_bytes(code):
    import cloudpickle

    from corvel_core.misc.models import CorvelExecutionRequestModel

    return cloudpickle.dumps(CorvelExecutionRequestModel(cell_code=code))


@pytest.fixture
def silent_server():
    """A TCP server on 127.0.0.1 that accepts every connection and never answers (a wrong port,
    a stuck server); yields its redis:// URL."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(64)
    held = []
    stopping = threading.Event()

    def accept():
        while not stopping.is_set():
            try:
                connection, _ = server.accept()
            except OSError:
                return
            held.append(connection)

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    yield f"redis://127.0.0.1:{server.getsockname()[1]}"
    stopping.set()
    server.shutdown(socket.SHUT_RDWR)
    server.close()
    thread.join(10)
    for connection in held:
        connection.close()


@pytest.mark.parametrize("silent", ["broker", "result store", "both"])
def test_a_silent_server_ends_the_ping_within_its_timeout(silent_server, redis_url, silent):
    from corvel_core.executors import CorvelRemoteNodeRunner

    quiet = f"{silent_server}/0"
    real = f"{redis_url}/9"
    broker = quiet if silent in ("broker", "both") else real
    backend = quiet if silent in ("result store", "both") else real
    runner = CorvelRemoteNodeRunner(identifier="c1", name="train", backend=backend,
                                    broker=broker, ping_timeout=PING_TIMEOUT)
    started = time.monotonic()
    answer = InThread(runner.ping)
    (ok, message), error = answer.outcome(PING_TIMEOUT + SLACK)
    assert error is None
    assert time.monotonic() - started < PING_TIMEOUT + SLACK
    assert ok is False
    # The server that stayed silent is named: the broker is reached first.
    named = f"(broker {quiet})" if silent != "result store" else f"(result store {quiet})"
    assert message.startswith("The remote worker could not be reached " + named), message
    assert "Timeout" in message


def stopped(server):
    """SIGSTOP to a redis-server: it keeps its connections and answers nothing."""
    os.kill(server.proc.pid, signal.SIGSTOP)


def continued(server):
    os.kill(server.proc.pid, signal.SIGCONT)


def runner_for(worker, ping_timeout):
    from corvel_core.executors import CorvelRemoteNodeRunner

    return CorvelRemoteNodeRunner(identifier="c1", name="train", backend=worker.backend,
                                  broker=worker.url, ping_timeout=ping_timeout,
                                  execute_timeout=600.0)


def waiting(runner, code):
    return InThread(lambda: runner.execute(request_bytes(code), False, False, METADATA))


def test_a_stalled_broker_spares_a_running_cell(start_redis, start_worker, tmp_path):
    """The broker stopped with SIGSTOP while a cell runs: the cell's answer comes through the
    result store all the same."""
    broker, store = start_redis(), start_redis()
    worker = start_worker(db=0, url=broker.url, backend=store.url)
    started, release = tmp_path / "started", tmp_path / "release"
    run = waiting(runner_for(worker, 3.0), gated_cell(started, release))
    started_on(started)
    stopped(broker)
    try:
        deadline = time.monotonic() + 3.0 + SLACK
        while time.monotonic() < deadline:
            assert run.is_alive(), run.error
            time.sleep(0.2)
        release.touch()
        value, error = run.outcome(60)
    finally:
        continued(broker)
    assert error is None, error
    assert cloudpickle.loads(value).result.last_output == "long cell done"


@pytest.mark.parametrize("lost", ["result store"])
def test_a_stalled_server_ends_the_run_within_the_bound(start_redis, start_worker, tmp_path,
                                                        lost):
    """The worker's broker and result store on two redis-servers under a standard celery
    worker; one of them is stopped with SIGSTOP while a run waits, and continued at the end."""
    broker, store = start_redis(), start_redis()
    worker = start_worker(db=0, url=broker.url, backend=store.url)
    bound = 3.0
    started = tmp_path / "started"
    run = waiting(runner_for(worker, bound), gated_cell(started, tmp_path / "never"))
    started_on(started)
    server = store if lost == "result store" else broker
    stopped(server)
    since = time.monotonic()
    try:
        value, error = run.outcome(bound + SLACK + 30)
        took = time.monotonic() - since
    finally:
        continued(server)
    assert isinstance(error, ConnectionError), (value, error)
    assert str(error).startswith(LOST_SERVER.format(lost, f"{server.url}/0")), error
    assert took < bound + SLACK, took
    # Continued, the server serves the worker and the next ping again.
    wait_for(lambda: runner_for(worker, bound).ping()[0], 60,
             message="the worker did not come back")


def test_a_server_that_comes_back_within_the_bound_loses_nothing(start_redis, start_worker,
                                                                 tmp_path):
    server = start_redis()
    worker = start_worker(db=0, url=server.url)
    started, release = tmp_path / "started", tmp_path / "release"
    run = waiting(runner_for(worker, 5.0), gated_cell(started, release))
    started_on(started)
    stopped(server)
    try:
        # The outage itself, well within the bound; nothing is waited for here.
        time.sleep(1.5)
        release.touch()
    finally:
        continued(server)
    value, error = run.outcome(60)
    assert error is None, error
    import cloudpickle

    assert cloudpickle.loads(value).result.last_output == "long cell done"


def test_runs_go_only_to_workers_that_run_the_task(start_worker):
    """This system's worker and another celery application's worker, both started with
    celery's standard command line, on one Redis database: every run goes to this system's
    worker, none to the other, which cannot run it."""
    from corvel_core.executors.remote_executor.queue_app import QUEUE_NAME, make_app

    assert QUEUE_NAME != "celery"
    ours = start_worker(db=11)
    foreign = start_worker(db=11, setup="foreign-app", wait=False)
    app = make_app(ours.backend, ours.url)
    try:
        wait_for(lambda: len(app.control.inspect(timeout=1.0).ping() or {}) == 2, 60,
                 message="the other application's worker did not come up")
    finally:
        app.close()
    runner = ours.runner(ping_timeout=5.0)
    results = [runner.execute(request_bytes(f"'run {i}'"), False, False, METADATA)
               for i in range(8)]
    import cloudpickle
    assert [cloudpickle.loads(raw).result.last_output for raw in results] == [
        f"run {i}" for i in range(8)]
    assert foreign.proc.poll() is None


def test_the_longest_execute_timeout_waits_for_the_answer(start_redis, start_worker):
    """threading.TIMEOUT_MAX, the longest bound the runner accepts, is as many nanoseconds as the
    steady clock counts: the run's deadline stays in the future instead of wrapping around."""
    import cloudpickle

    server = start_redis()
    worker = start_worker(db=0, url=server.url)
    runner = worker.runner(execute_timeout=threading.TIMEOUT_MAX)
    raw = runner.execute(request_bytes("'waited'"), False, False, METADATA)
    assert cloudpickle.loads(raw).result.last_output == "waited"

"""Runs on a real celery worker while its Redis server (broker and result store) is killed and
started again on the same port, with and without persistence: a restart shorter than the
ping timeout fails no run and loses no answer, and every cell runs once."""

import time

import cloudpickle
import pytest

from helpers import InThread, gated_cell, started_on, wait_for
from test_remote import METADATA, held_by, request_bytes

# The server stays down this long: a restart, well within the runs' ping timeout.
DOWN_FOR = 1.0
PING_TIMEOUT = 5.0


def counted_cell(started, release, runs, done):
    """A gated cell that also appends a line to `runs` each time it runs."""
    return f"with open({str(runs)!r}, 'a') as f:\n    f.write('ran\\n')\n" + gated_cell(
        started, release, done)


def restart(server):
    """Kills the server outright and starts it again on its port after DOWN_FOR seconds."""
    server.kill()
    # The outage itself: nothing is awaited here.
    time.sleep(DOWN_FOR)
    server.start()
    server.wait_ready()


def run_on(worker, code):
    runner = worker.runner(ping_timeout=PING_TIMEOUT, execute_timeout=600.0)
    return InThread(lambda: runner.execute(request_bytes(code), False, False, METADATA))


def answer_of(run, timeout=90):
    value, error = run.outcome(timeout)
    assert error is None, repr(error)
    return cloudpickle.loads(value).result.last_output


@pytest.fixture(params=[False, True], ids=["no-persistence", "persistence"])
def server(request, start_redis):
    return start_redis(persist=request.param)


def test_a_restart_as_the_cell_ends_loses_no_answer(server, start_worker, tmp_path):
    """The cell ends while the server is down: the worker stores the answer once the server is
    back, and the client, which waited through the outage, takes it."""
    worker = start_worker(db=0, url=server.url)
    started, release, runs = tmp_path / "started", tmp_path / "release", tmp_path / "runs"
    running = run_on(worker, counted_cell(started, release, runs, "finished"))
    started_on(started)
    server.kill()
    release.touch()
    time.sleep(DOWN_FOR)
    server.start()
    server.wait_ready()
    assert answer_of(running) == "finished"
    assert runs.read_text() == "ran\n"
    # The worker is fine afterwards.
    assert answer_of(run_on(worker, "'again'")) == "again"


def test_a_restart_while_runs_wait_fails_none_and_runs_each_once(server, start_worker,
                                                                tmp_path):
    """A long cell runs and the next run waits in the worker behind it; the server restarts
    (and, without persistence, forgets both runs' states and claims): both end with their
    answers, each cell ran once, and the worker takes new runs."""
    worker = start_worker(db=0, url=server.url)
    started, release = tmp_path / "started", tmp_path / "release"
    first_runs, second_runs = tmp_path / "first", tmp_path / "second"
    first = run_on(worker, counted_cell(started, release, first_runs, "first"))
    started_on(started)
    second = run_on(worker, counted_cell(tmp_path / "s2", tmp_path / "s2", second_runs,
                                         "second"))
    held_by(worker)
    restart(server)
    # Longer than the ping timeout after the restart: the waits go on through the worker's
    # reconnection, whose control channel stays silent for seconds.
    deadline = time.monotonic() + 2 * PING_TIMEOUT
    while time.monotonic() < deadline:
        assert first.is_alive() and second.is_alive(), (first.error, second.error)
        time.sleep(0.2)
    release.touch()
    assert answer_of(first) == "first"
    assert answer_of(second) == "second"
    assert first_runs.read_text() == "ran\n" and second_runs.read_text() == "ran\n"
    assert answer_of(run_on(worker, "'after'")) == "after"


def test_a_run_whose_state_the_server_lost_is_not_given_up_while_it_runs(start_redis,
                                                                        start_worker, tmp_path):
    """Without persistence the server forgets the run's state and its "started" claim; the
    client that gives the run up (its time limit passes) then learns that it runs, instead of
    reporting it as never started while it runs on."""
    server = start_redis()
    worker = start_worker(db=0, url=server.url)
    started, release, runs = tmp_path / "started", tmp_path / "release", tmp_path / "runs"
    runner = worker.runner(ping_timeout=PING_TIMEOUT, execute_timeout=600.0)
    running = InThread(lambda: runner.execute(
        request_bytes(counted_cell(started, release, runs, "done")), False, False, METADATA))
    started_on(started)
    restart(server)
    # The next run of the same cell, whose time limit passes while it still runs: it is not
    # reported as given up before start.
    from corvel_core.executors.remote_executor.queue_app import BEATS_KEY, give_up_run, make_app

    # The beats hash holds the runs' fields and the workers' (named name@host).
    run_id = wait_for(lambda: [k.decode() for k in server.client.hkeys(BEATS_KEY)
                               if "@" not in k.decode()], 20,
                      message="the run does not beat after the restart")[0]
    app = make_app(f"{server.url}/0", f"{server.url}/0")
    try:
        assert give_up_run(app.backend, run_id, 60) is False
    finally:
        app.close()
    release.touch()
    assert answer_of(running) == "done"
    assert runs.read_text() == "ran\n"

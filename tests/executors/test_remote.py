"""The worker tasks on a real celery worker and Redis server, reached through the client."""

import json
import os
import pickle
import signal
import socket
import threading
import time
from http import HTTPStatus

import cloudpickle
import pytest

from helpers import InThread, gated_cell, run, started_on, stock_kernel, wait_for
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


def test_client_names_wrong_arguments_without_quoting_the_request():
    runner = CorvelRemoteNodeRunner(identifier="c1", name="train", backend="redis://127.0.0.1:1/0",
                                    broker="redis://127.0.0.1:1/0")
    request = request_bytes("x = 1", credentials={"token": "SECRET-TOKEN"})
    for call in (lambda: runner.execute(request, surplus=1),
                 lambda: runner.execute(request, True, False, None, None),
                 lambda: runner.execute()):
        with pytest.raises(TypeError) as info:
            call()
        assert "SECRET" not in str(info.value) and "incompatible" not in str(info.value)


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


def _forks_end(count=3, deadline=20):
    """Forks plain children one after another; each must end by itself."""
    import multiprocessing

    ended = []
    for _ in range(count):
        child = multiprocessing.get_context("fork").Process(target=int)
        child.start()
        child.join(deadline)
        ended.append(not child.is_alive())
        if child.is_alive():
            child.kill()
            child.join()
    return ended


def test_processes_forked_after_pings_end(start_worker):
    """A ping leaves no broker read pending in kombu's process-wide pool: a disk-cache writer
    forked afterwards runs kombu's after-fork clean-up, which would wait for that one reply."""
    worker = start_worker(db=4)
    runner = worker.runner(ping_timeout=1.0)
    assert runner.ping() == PING_ANSWER
    assert _forks_end() == [True, True, True]
    worker.stop()
    assert runner.ping()[0] is False
    assert _forks_end() == [True, True, True]


@pytest.mark.parametrize("name", ["train", "tra\udcffin"])
def test_execute_without_a_worker_times_out(redis_url, name):
    url = f"{redis_url}/5"
    runner = CorvelRemoteNodeRunner(identifier="c1", name=name, backend=url, broker=url,
                                    execute_timeout=0.5)
    # A name that UTF-8 cannot encode still makes the message, escaped.
    with pytest.raises(TimeoutError, match=r"Component 'tra(\\udcff)?in'"):
        runner.execute(request_bytes("x = 1"), False, False, METADATA)


# --- workers as users start them ----------------------------------------------------

# What the worker process looks like from inside a cell: the test runner's variables, and
# where descriptors 1 and 2 point after the kernel application has started.
INSIDE_THE_WORKER = """import os
print('on the worker')
runner_variables = sorted(k for k in os.environ if k.startswith(('PYTEST_', '_PYTEST')))
descriptors = {fd: os.readlink(f'/proc/self/fd/{fd}') for fd in (1, 2)
               if os.path.exists(f'/proc/self/fd/{fd}')}
(runner_variables, descriptors)"""
# How the worker's standard streams are set up: celery's logging proxies (its default, with
# and without a log file), the process's own streams, and no descriptors 1 and 2 at all.
WORKER_SETUPS = ["redirected", "logfile", "own-streams", "no-descriptors"]
PARTIAL_CELL = "import threading\nlock = threading.Lock()\nkept = 1"


@pytest.mark.parametrize("setup", WORKER_SETUPS)
def test_cells_run_on_a_worker_started_the_standard_way(start_worker, setup):
    worker = start_worker(db=6 + WORKER_SETUPS.index(setup), setup=setup)
    runner = worker.runner()

    ok = cloudpickle.loads(runner.execute(request_bytes(INSIDE_THE_WORKER), False, False,
                                          METADATA))
    assert ok.status == HTTPStatus.OK, ok.message
    assert [r.text for r in ok.result.captured[:2]] == ["on the worker", "\n"]
    runner_variables, descriptors = ok.result.last_output
    assert runner_variables == []
    if setup != "no-descriptors":
        # The worker's own descriptors stay where it was started with them.
        assert descriptors == {1: "/dev/null", 2: "/dev/null"}

    partial = cloudpickle.loads(runner.execute(request_bytes(PARTIAL_CELL), False, False,
                                               METADATA))
    assert partial.status == HTTPStatus.PARTIAL_CONTENT
    assert "Objects ['lock'] in component \"train\" cannot be serialized. " in partial.message
    assert partial.result.non_module_outputs == {"kept": 1}

    failed = cloudpickle.loads(runner.execute(request_bytes("1/0"), False, False, METADATA))
    assert failed.status == HTTPStatus.INTERNAL_SERVER_ERROR
    assert "ZeroDivisionError" in failed.message
    # The worker is still fine after a failed cell.
    again = cloudpickle.loads(runner.execute(request_bytes("7 * 6"), False, False, METADATA))
    assert again.status == HTTPStatus.OK and again.result.last_output == 42


def test_a_busy_worker_answers_the_ping_and_runs_the_queued_cell_afterwards(start_worker,
                                                                            tmp_path):
    worker = start_worker(db=11)
    started, release = tmp_path / "started", tmp_path / "release"
    long_cell = gated_cell(started, release)
    answers = {}

    def execute(key, code):
        raw = worker.runner().execute(request_bytes(code), False, False, METADATA)
        answers[key] = cloudpickle.loads(raw)

    threads = [threading.Thread(target=execute, args=("long", long_cell))]
    threads[0].start()
    try:
        deadline = time.monotonic() + 60
        while not started.exists():
            assert time.monotonic() < deadline, "the long cell did not start"
            time.sleep(0.05)
        # The only worker process is busy; its consumer still answers.
        assert worker.runner(ping_timeout=1.0).ping() == PING_ANSWER
        threads.append(threading.Thread(target=execute, args=("queued", "'queued cell done'")))
        threads[1].start()
    finally:
        release.touch()
        for thread in threads:
            thread.join(120)
    assert answers["long"].result.last_output == "long cell done"
    assert answers["queued"].status == HTTPStatus.OK
    assert answers["queued"].result.last_output == "queued cell done"


def test_a_worker_without_the_corvel_tasks_gives_a_false_ping(start_worker):
    worker = start_worker(db=12, setup="foreign-app", wait=False)
    runner = worker.runner(ping_timeout=1.0)
    deadline = time.monotonic() + 60
    while True:
        ok, message = runner.ping()
        if "does not run the task" in message or time.monotonic() > deadline:
            break
        assert worker.proc.poll() is None, "the worker exited"
        time.sleep(0.1)
    assert ok is False
    assert "corvel_core.remote_executor.execute" in message


# --- a worker, broker or result store lost while a run waits -------------------------------

LOST_WORKER = "Component 'train' lost its remote worker "
LOST_WORKER_WHY = (": the worker stopped answering while it ran the component (no answer within "
                   "1.0 seconds, broker ")
NO_WORKER_LEFT = ("Component 'train' has no remote worker left to run it: no worker that runs the "
                  "task corvel_core.remote_executor.execute answered within 1.0 seconds, broker ")
LOST_SERVER = ("Component 'train' lost the connection to the {} at {} while it waited for the "
               "remote worker (")


def waiting_run(worker, code):
    """A run of `code` on `worker` that waits for its answer on a thread of its own, with the
    runner's bounds small: a lost worker must end it in seconds, long before its time limit."""
    runner = worker.runner(ping_timeout=1.0, execute_timeout=600.0)
    return InThread(lambda: runner.execute(request_bytes(code), False, False, METADATA))


def ask(worker, command, limit):
    """The replies of the workers on `worker`'s database to a control request, merged as
    celery merges them; at most `limit` replies, within a second."""
    from corvel_core.executors.remote_executor.queue_app import make_app

    app = make_app(worker.backend, worker.url)
    try:
        with app.connection_for_write() as connection:
            inspect = app.control.inspect(timeout=1.0, limit=limit, connection=connection)
            return getattr(inspect, command)() or {}
    finally:
        app.close()


def worker_name(worker):
    """The name of the only worker on `worker`'s database."""
    (name,) = wait_for(lambda: list(ask(worker, "ping", 1)), message="no worker answered")
    return name


def reserved_by(worker):
    """The ids of the runs that `worker` has taken from the queue but not started."""
    return [run["id"] for runs in ask(worker, "reserved", 1).values() for run in runs]


def test_killing_the_worker_ends_the_runs_that_wait_for_it(start_worker, tmp_path):
    """SIGKILL to the worker's whole process group: the run it was running and the run queued
    behind it end with errors that say what was lost, not an hour later."""
    worker = start_worker(db=13)
    started = tmp_path / "started"
    running = waiting_run(worker, gated_cell(started, tmp_path / "never"))
    assert started_on(started) == worker.proc.pid
    queued = waiting_run(worker, "'queued'")
    wait_for(lambda: reserved_by(worker), message="the second run was not queued")
    worker.kill()
    for run, head in ((running, LOST_WORKER), (queued, NO_WORKER_LEFT)):
        value, error = run.outcome()
        assert isinstance(error, RuntimeError), (value, error)
        assert str(error).startswith(head)
    assert LOST_WORKER_WHY in str(running.error) and "corvel-test-" in str(running.error)


def test_the_run_ends_when_its_own_worker_is_killed_though_another_is_there(start_worker,
                                                                           tmp_path):
    workers = [start_worker(db=14, wait=False) for _ in range(2)]
    for worker in workers:
        worker.wait_ready()
    started = tmp_path / "started"
    running = waiting_run(workers[0], gated_cell(started, tmp_path / "never"))
    pid = started_on(started)
    (ran_it,) = [worker for worker in workers if worker.proc.pid == pid]
    ran_it.kill()
    value, error = running.outcome()
    assert isinstance(error, RuntimeError) and str(error).startswith(LOST_WORKER), (value, error)
    # The other worker is still there and runs what comes next.
    (other,) = [worker for worker in workers if worker is not ran_it]
    assert other.runner(ping_timeout=1.0).ping() == PING_ANSWER


def test_a_lost_result_store_is_named_with_its_address(start_redis, start_worker, tmp_path):
    """The worker's broker and result store on two servers; the result store is killed while
    the cell runs."""
    broker, store = start_redis(), start_redis()
    worker = start_worker(db=0, url=broker.url, backend=store.url)
    started = tmp_path / "started"
    try:
        running = waiting_run(worker, gated_cell(started, tmp_path / "never"))
        started_on(started)
        store.kill()
        value, error = running.outcome()
    finally:
        worker.kill()
    assert isinstance(error, ConnectionError), (value, error)
    assert str(error).startswith(LOST_SERVER.format("result store", f"{store.url}/0"))
    assert "restarted" not in str(error)


def test_a_lost_broker_is_named_with_its_address_and_spares_a_running_cell(start_redis,
                                                                         start_worker, tmp_path):
    """A run that waits in the queue needs the broker, and ends naming it when it is lost; a
    cell that runs does not: its answer comes through the result store."""
    broker, store = start_redis(), start_redis()
    runner = CorvelRemoteNodeRunner(identifier="c1", name="train", backend=f"{store.url}/0",
                                    broker=f"{broker.url}/0", ping_timeout=3.0)
    queued = InThread(lambda: runner.execute(request_bytes("1"), False, False, METADATA))
    wait_for(lambda: queued_ids(f"{broker.url}/0"), 10, interval=0.005,
             message="the run was not queued")
    broker.kill()
    value, error = queued.outcome()
    assert isinstance(error, ConnectionError), (value, error)
    assert str(error).startswith(LOST_SERVER.format("broker", f"{broker.url}/0"))

    broker = start_redis()
    worker = start_worker(db=0, url=broker.url, backend=store.url)
    started, release = tmp_path / "started", tmp_path / "release"
    running = waiting_run(worker, gated_cell(started, release))
    started_on(started)
    broker.kill()
    release.touch()
    value, error = running.outcome()
    worker.kill()
    assert error is None, error
    assert cloudpickle.loads(value).result.last_output == "long cell done"


def test_the_ping_takes_any_worker_that_runs_the_execute_task(start_worker):
    """Another celery application's worker on the same Redis database answers the ping first:
    the ping still finds this system's worker, which answers later."""
    import redis

    ours = start_worker(db=15)
    foreign = start_worker(db=15, setup="foreign-app", wait=False)
    runner = ours.runner(ping_timeout=10.0)
    wait_for(lambda: len(ask(ours, "registered", 2)) == 2, 60,
             message="the other application's worker did not answer")
    # Ours is stopped until the ping's broadcast has gone out, so the other answers first.
    client = redis.Redis.from_url(ours.url)
    broadcasts = client.pubsub()
    broadcasts.psubscribe("/15.celery.pidbox*")

    def broadcast(kind):
        message = broadcasts.get_message(timeout=0.1)
        return message is not None and message["type"] == kind

    wait_for(lambda: broadcast("psubscribe"), 10, message="no subscription to the broadcasts")
    os.killpg(ours.proc.pid, signal.SIGSTOP)
    try:
        ping = InThread(runner.ping)
        wait_for(lambda: broadcast("pmessage"), 20, message="the ping sent no broadcast")
    finally:
        os.killpg(ours.proc.pid, signal.SIGCONT)
        broadcasts.close()
        client.close()
    assert ping.outcome() == (PING_ANSWER, None)


# --- a run taken from the queue by a worker that has not started it --------------------------

LOST_HOLDER = ("Component 'train' lost its remote worker {} before it started the run: the worker "
               "took the run from the queue and then stopped answering (no answer within 1.0 "
               "seconds, broker {}); the run was revoked.")


def appending_cell(path):
    """A cell that appends a line to the file `path` each time it runs, and says so."""
    return f"with open({str(path)!r}, 'a') as runs:\n    runs.write('ran\\n')\n'appended'"


def held_by(worker):
    """(the worker's name, the id of the run it holds) once `worker` has taken a run from the
    queue without starting it."""
    def held():
        return [(name, run["id"]) for name, runs in ask(worker, "reserved", 1).items()
                for run in runs]

    (holding,) = wait_for(held, message="no run was taken from the queue ahead of its start")
    return holding


def broker_hands_back(worker):
    """What the broker does, once its visibility timeout (an hour) has passed, with a message
    that a worker took and never acknowledged: it puts it back in its queue."""
    from kombu import Connection

    with Connection(worker.url, transport_options={"visibility_timeout": 0}) as connection:
        connection.default_channel.qos.restore_visible(num=100)


def state_of(worker, run_id):
    from corvel_core.executors.remote_executor.queue_app import make_app

    app = make_app(worker.backend, worker.url)
    try:
        return app.AsyncResult(run_id).state
    finally:
        app.close()


@pytest.fixture
def busy_worker(start_redis, start_worker, tmp_path):
    """A worker of a Redis server of the test's own, running a cell that waits until the file
    `release` exists: (the worker, the run of that cell, the release file)."""
    server = start_redis()
    worker = start_worker(db=0, url=server.url)
    started, release = tmp_path / "long-started", tmp_path / "release"
    running = waiting_run(worker, gated_cell(started, release))
    assert started_on(started) == worker.proc.pid
    return worker, running, release


def test_a_run_held_by_a_killed_worker_ends_at_once_and_never_runs(busy_worker, start_worker,
                                                                  tmp_path):
    """The worker runs a long cell and has taken the next run from the queue to run after it;
    it is killed, another worker is there: the next run ends within seconds, revoked, instead
    of waiting in the broker for an hour, and the other worker skips it when the broker hands
    it back."""
    holder, running, _ = busy_worker
    runs = tmp_path / "runs"
    held = waiting_run(holder, appending_cell(runs))
    name, run_id = held_by(holder)
    other = start_worker(db=0, url=holder.url.rsplit("/", 1)[0], wait=False)
    # The ping takes any worker: the holder answers it; the other must answer too.
    wait_for(lambda: len(ask(holder, "registered", 2)) == 2, 60,
             message="the other worker did not come up")
    holder.kill()

    value, error = held.outcome()
    assert isinstance(error, RuntimeError), (value, error)
    assert str(error) == LOST_HOLDER.format(name, holder.url)
    value, error = running.outcome()
    assert isinstance(error, RuntimeError) and str(error).startswith(LOST_WORKER), (value, error)

    broker_hands_back(holder)
    wait_for(lambda: state_of(other, run_id) == "REVOKED",
             message="the other worker did not skip the revoked run")
    assert not runs.exists()
    # The other worker runs the cell when it is sent again, once.
    answer = cloudpickle.loads(other.runner().execute(request_bytes(appending_cell(runs)), False,
                                                      False, METADATA))
    assert answer.result.last_output == "appended"
    assert runs.read_text() == "ran\n"


def pidbox_requests(worker):
    """A subscription to the control requests sent to the workers of `worker`'s database;
    calling it gives the names of the requests sent since the last call."""
    import base64
    import redis

    client = redis.Redis.from_url(worker.url)
    subscription = client.pubsub(ignore_subscribe_messages=True)
    subscription.psubscribe(f"/{worker.url.rsplit('/', 1)[1]}.celery.pidbox*")

    def sent():
        names = []
        while (message := subscription.get_message(timeout=0.05)) is not None:
            envelope = json.loads(message["data"])
            names.append(json.loads(base64.b64decode(envelope["body"]))["method"])
        return names

    sent.close = lambda: (subscription.close(), client.close())
    return sent


def test_a_held_run_waits_for_its_live_worker_and_runs_once(busy_worker, tmp_path):
    """Checked again and again while it waits behind the long cell, the run held by a live
    worker goes on waiting; it runs once when the long cell ends."""
    from corvel_core.executors.remote_executor.queue_app import HOLDS_COMMAND_NAME

    worker, running, release = busy_worker
    runs = tmp_path / "runs"
    requests = pidbox_requests(worker)
    try:
        held = waiting_run(worker, appending_cell(runs))
        held_by(worker)
        checks = []
        wait_for(lambda: checks.extend(requests()) or checks.count(HOLDS_COMMAND_NAME) >= 3,
                 message="the waiting run was not checked on its worker")
    finally:
        requests.close()
        release.touch()
    value, error = held.outcome()
    assert error is None, error
    assert cloudpickle.loads(value).result.last_output == "appended"
    assert runs.read_text() == "ran\n"
    assert running.outcome()[1] is None


def test_a_queued_run_without_any_worker_says_so(start_redis):
    server = start_redis()
    url = f"{server.url}/0"
    runner = CorvelRemoteNodeRunner(identifier="c1", name="train", backend=url, broker=url,
                                    ping_timeout=1.0, execute_timeout=600.0)
    with pytest.raises(RuntimeError) as info:
        runner.execute(request_bytes("x = 1"), False, False, METADATA)
    assert str(info.value) == NO_WORKER_LEFT + url + "."


# --- a run given up by its client never runs later -------------------------------------------

def queued_messages(url):
    """The messages of the runs that wait in the broker's queue at `url`, as the broker keeps
    them."""
    import redis

    from corvel_core.executors.remote_executor.queue_app import QUEUE_NAME

    client = redis.Redis.from_url(url)
    try:
        return client.lrange(QUEUE_NAME, 0, -1)
    finally:
        client.close()


def queued_ids(url):
    """The ids of the runs that wait in the broker's queue at `url`."""
    return [json.loads(raw)["headers"]["id"] for raw in queued_messages(url)]


def skipped_by(worker, run_id, runs):
    """`worker` drops the run `run_id` as revoked, its cell never appending to `runs`; a run sent
    afterwards runs there, once."""
    wait_for(lambda: state_of(worker, run_id) == "REVOKED",
             message="the worker did not skip the given-up run")
    assert run_id not in queued_ids(worker.url)
    assert not runs.exists()
    answer = cloudpickle.loads(worker.runner().execute(request_bytes(appending_cell(runs)), False,
                                                       False, METADATA))
    assert answer.result.last_output == "appended"
    assert runs.read_text() == "ran\n"


def test_a_run_that_found_no_worker_never_runs_on_a_worker_started_later(start_redis,
                                                                        start_worker, tmp_path):
    """Long before its time limit (when the broker would drop it), the run that waited in the
    queue with no worker to take it is given up; a worker that starts afterwards skips it."""
    server = start_redis()
    url = f"{server.url}/0"
    runs = tmp_path / "runs"
    runner = CorvelRemoteNodeRunner(identifier="c1", name="train", backend=url, broker=url,
                                    ping_timeout=1.0, execute_timeout=600.0)
    with pytest.raises(RuntimeError) as info:
        runner.execute(request_bytes(appending_cell(runs)), False, False, METADATA)
    assert str(info.value) == NO_WORKER_LEFT + url + "."
    (run_id,) = queued_ids(url)
    skipped_by(start_worker(db=0, url=server.url), run_id, runs)


def test_a_run_held_by_the_only_worker_killed_never_runs_on_a_later_one(busy_worker, start_worker,
                                                                        tmp_path):
    """The only worker holds the run without having started it and is killed: the run ends
    with no worker left, and a worker started afterwards skips it when the broker hands it
    back (no revoke sent to the workers reached that one)."""
    holder, running, _ = busy_worker
    runs = tmp_path / "runs"
    held = waiting_run(holder, appending_cell(runs))
    _, run_id = held_by(holder)
    holder.kill()
    value, error = held.outcome()
    assert isinstance(error, RuntimeError) and str(error) == NO_WORKER_LEFT + holder.url + ".", (
        value, error)
    assert isinstance(running.outcome()[1], RuntimeError)
    later = start_worker(db=0, url=holder.url.rsplit("/", 1)[0])
    broker_hands_back(later)
    skipped_by(later, run_id, runs)


KERNEL_RUN = """
import multiprocessing
from corvel_core.components import CorvelComponentGraphNode
from corvel_core.misc.models import CorvelComponentMetadataModel, CorvelComponentRemoteConfigModel
remote = CorvelComponentMetadataModel(remoteExecution=CorvelComponentRemoteConfigModel(
    backend={url!r}, broker={url!r}))
node = CorvelComponentGraphNode("k-1", "train", {code!r}, metadata=remote)
"""
POOL = 'pool = multiprocessing.get_context("spawn").Pool(1)'
SYNC_RUN = "node.execute(send_to_front=False)"
ASYNC_RUN = "job = node.execute_async(pool)"
INTERRUPTED_LINES = {
    "execute": "Interrupted at component 'train'",
    "execute_async": ("): the worker was killed by SIGINT while it ran the component: the run "
                      "was interrupted."),
}


@pytest.mark.parametrize("road", ["execute", "execute_async"])
def test_a_run_whose_wait_is_interrupted_never_runs_later(busy_worker, tmp_path, kernel_env,
                                                          child_env, road):
    """A kernel's component waits for a worker that is busy (its run waits in the queue); the
    front end's interrupt ends the wait, in the kernel's own cell or in the pool's worker. When
    the worker is free again, it skips that run."""
    worker, running, release = busy_worker
    second = waiting_run(worker, "'second'")
    held_by(worker)
    runs = tmp_path / "runs"
    with child_env(**kernel_env) as env, stock_kernel(tmp_path, env) as kc:
        run(kc, KERNEL_RUN.format(url=worker.url, code=appending_cell(runs)))
        if road == "execute_async":
            run(kc, POOL)
        _, values = run(kc, "import os", {"group": "os.getpgid(0)"})
        # The interrupted cell's error reply does not make the kernel abort the cells that the
        # test sends next.
        msg_id = kc.execute(SYNC_RUN if road == "execute" else ASYNC_RUN, store_history=False,
                            stop_on_error=False)
        (run_id,) = wait_for(lambda: queued_ids(worker.url), 60,
                             message="the component's run was not queued")
        if road == "execute_async":
            wait_for(lambda: kc.get_shell_msg(timeout=60)["parent_header"].get("msg_id") == msg_id,
                     60, message="execute_async did not return")
        os.killpg(values["group"], signal.SIGINT)
        if road == "execute":
            def replied():
                reply = kc.get_shell_msg(timeout=60)
                return reply["parent_header"].get("msg_id") == msg_id and reply

            reply = wait_for(replied, 60, message="the interrupted cell did not end")
            assert reply["content"]["ename"] == "KeyboardInterrupt"
        wait_for(lambda: run(kc, "", {"s": "str(node.status.value)"})[1]["s"] != "running", 30,
                 interval=0.2, message="the interrupted run was not ended")
        _, values = run(kc, "", {"status": "str(node.status.value)",
                                 "line": "node.exception_msg[-1]"})
        assert values["status"] == "failed" and values["line"].endswith(INTERRUPTED_LINES[road])
        release.touch()
        assert running.outcome()[1] is None
        value, error = second.outcome()
        assert error is None and cloudpickle.loads(value).result.last_output == "second"
        skipped_by(worker, run_id, runs)
        if road == "execute_async":
            run(kc, "pool.terminate(); pool.join()")


def test_a_run_delivered_again_after_it_ran_is_not_run_twice(busy_worker, tmp_path):
    """The broker delivers a run's message once more after the run has started (as it does
    with a message whose acknowledgement it never got): the worker skips the copy."""
    import redis

    from corvel_core.executors.remote_executor.queue_app import QUEUE_NAME

    worker, running, release = busy_worker
    second = waiting_run(worker, "'second'")
    held_by(worker)
    runs = tmp_path / "runs"
    once = waiting_run(worker, appending_cell(runs))
    (message,) = wait_for(lambda: queued_messages(worker.url), 60,
                          message="the run was not queued")
    run_id = json.loads(message)["headers"]["id"]
    release.touch()
    value, error = once.outcome(60)
    assert error is None and cloudpickle.loads(value).result.last_output == "appended", error
    assert running.outcome()[1] is None and second.outcome()[1] is None
    client = redis.Redis.from_url(worker.url)
    try:
        client.lpush(QUEUE_NAME, message)
    finally:
        client.close()
    # The copy is taken from the queue and dropped: the worker runs nothing afterwards.
    wait_for(lambda: not queued_messages(worker.url) and state_of(worker, run_id) == "STARTED",
             message="the worker did not take the copy of the run")
    wait_for(lambda: ask(worker, "active", 1) == {worker_name(worker): []},
             message="the worker still runs the copy")
    assert runs.read_text() == "ran\n"

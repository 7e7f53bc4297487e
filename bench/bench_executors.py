"""Component execution against its floor, measured in this run:

- shell.trivial, shell.names_N: execute_in_shell of a trivial cell against the work a request
  has to do in any case, written plainly: the namespace copy, the reset to the shell's initial
  names, the two run_cell(store_history=False) calls (the parents' import code, empty here, and
  the cell) and the push back of the saved namespace; N user names sit in the namespace.
- pool.round_trip: a pool round trip of execute_in_process against apply_async of a plain
  function that loads the request with cloudpickle, runs execute_in_shell on the worker's shell
  and dumps the response.
- celery.ping: CorvelRemoteNodeRunner.ping against the same checks (broker, result store, the
  worker's control channel on a connection of its own) made from one plain celery application
  kept across calls.
- celery.run_memory_N: the kernel's resident size growth over N remote runs, against N plain tasks.
- celery.large_answer_peak_NMB: the resident peak of a run whose answer holds N MB, against what
  the caller holds in any case (the answer bytes and the response loaded from them).
- celery.run: CorvelRemoteNodeRunner.execute of a trivial cell (x = 1) against the round trip of
  a plain celery task (the worker's ping task, send_task and get) on the same worker, from one
  plain celery application kept across calls.
"""

import multiprocessing
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import cloudpickle

from common import compare, interactive_shell, report_time
from executor_jobs import plain_job

CELL = "x = 1"
RUNS = 1000


def resident_kb():
    """The resident size of this process, in KB."""
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024
NAMES = (1_000, 10_000, 100_000)

# The names a reset keeps; a set, as a plain implementation would hold them.
INIT_NAMES = frozenset((
    "__name__", "__doc__", "__package__", "__loader__", "__spec__", "__builtin__",
    "__builtins__", "__annotations__", "_ih", "_oh", "_dh", "In", "Out", "get_ipython", "exit",
    "quit", "open"))


def reset(ns):
    """Down to the initial names, which keep their values (the fastest plain form: the kept
    entries put back into the emptied namespace)."""
    kept = {name: value for name, value in ns.items() if name in INIT_NAMES}
    ns.clear()
    ns.update(kept)


def plain_request(shell, cell):
    """The required work of one request, nothing else."""
    ns = shell.user_ns
    saved = ns.copy()
    reset(ns)
    shell.run_cell(raw_cell="", store_history=False)
    shell.run_cell(raw_cell=cell, store_history=False)
    reset(ns)
    shell.push(saved)


def bench_in_shell():
    from corvel_core.executors.node_runner import execute_in_shell
    from corvel_core.misc.models import CorvelExecutionRequestModel

    shell = interactive_shell()
    request = CorvelExecutionRequestModel(cell_code=CELL)
    ours = lambda: execute_in_shell(ipython_shell=shell, request=request, send_to_front=False)
    floor = lambda: plain_request(shell, CELL)
    report_time("shell.trivial", *compare(ours, floor, rounds=300), "ms")
    for names in NAMES:
        extra = {f"user_name_{i}": i for i in range(names)}
        shell.user_ns.update(extra)
        try:
            rounds = 30 if names >= 100_000 else 100
            report_time(f"shell.names_{names}", *compare(ours, floor, rounds=rounds), "ms")
        finally:
            for name in extra:
                del shell.user_ns[name]


def bench_pool():
    from corvel_core.executors.node_runner import execute_in_process
    from corvel_core.misc.models import CorvelExecutionRequestModel

    request = cloudpickle.dumps(CorvelExecutionRequestModel(cell_code=CELL))
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        ours = lambda: pool.apply_async(execute_in_process, (0, request, False)).get(120)
        floor = lambda: pool.apply_async(plain_job, (request,)).get(120)
        ours()  # the first job starts the worker's kernel
        report_time("pool.round_trip", *compare(ours, floor, rounds=60), "ms")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# A child kernel-side process: its resident size's peak over one remote run whose answer holds
# LARGE_MB of random bytes, and that of the answer bytes and the response loaded from them (the
# floor: what the caller holds in any case).
LARGE_MB = 50
PEAK_CHILD = """
import resource, sys, cloudpickle
from corvel_core.executors import CorvelRemoteNodeRunner
from corvel_core.misc.models import CorvelExecutionRequestModel
url, size = sys.argv[1], int(sys.argv[2])
runner = CorvelRemoteNodeRunner(identifier="b", name="bench", backend=url, broker=url)
metadata = {"component_id": "b", "component_name": "bench"}
def request(code):
    return cloudpickle.dumps(CorvelExecutionRequestModel(cell_code=code))
runner.execute(request("1"), False, False, metadata)
def resident_mb():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096 / 2**20
base = resident_mb()
raw = runner.execute(request(f"import os\\nos.urandom({size} * 2**20)"), False, False, metadata)
response = cloudpickle.loads(raw)
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
print(peak - base, resident_mb() - base)
"""


def large_answer_peak(url):
    out = subprocess.run([sys.executable, "-c", PEAK_CHILD, url, str(LARGE_MB)],
                         capture_output=True, text=True, check=True).stdout.split()
    peak, held = float(out[0]), float(out[1])
    print(f"bench celery.large_answer_peak_{LARGE_MB}MB: {peak:.0f} MB, floor {held:.0f} MB, "
          f"ratio {peak / held:.2f}", flush=True)


def bench_celery(workdir):
    import redis

    from corvel_core.executors import CorvelRemoteNodeRunner

    if shutil.which("redis-server") is None:
        print("celery.ping: skipped, redis-server is not installed", flush=True)
        return
    port = free_port()
    url = f"redis://127.0.0.1:{port}/0"
    server = subprocess.Popen(["redis-server", "--port", str(port), "--bind", "127.0.0.1",
                               "--save", "", "--appendonly", "no", "--dir", workdir],
                              stdout=subprocess.DEVNULL, start_new_session=True)
    worker = None
    try:
        client = redis.Redis(host="127.0.0.1", port=port)
        deadline = time.monotonic() + 20
        while True:
            try:
                client.ping()
                break
            except redis.ConnectionError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        client.close()
        worker = subprocess.Popen(
            [sys.executable, "-m", "celery", "-A", "corvel_core.executors.remote_executor.queue_app",
             "--broker", url, "--result-backend", url, "worker", "--concurrency=1",
             "--loglevel=WARNING", "--without-gossip", "--without-mingle", "--without-heartbeat"],
            cwd=workdir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        runner = CorvelRemoteNodeRunner(identifier="b", name="bench", backend=url, broker=url,
                                        ping_timeout=2.0)
        deadline = time.monotonic() + 60
        while not runner.ping()[0]:
            if time.monotonic() > deadline:
                raise RuntimeError("the celery worker did not answer")
        # The floor asks the worker's control channel, as the runner does, from one plain
        # celery app kept across calls.
        from celery import Celery

        plain = Celery("floor", broker=url, backend=url, set_as_current=False)

        def plain_ping():
            # The same checks the runner makes: broker, result store, then the workers'
            # control channel on a connection closed afterwards (a pooled one would keep a
            # read pending for processes forked later).
            with plain.connection_for_write() as connection:
                connection.ensure_connection(max_retries=1)
            plain.backend.client.ping()
            with plain.connection_for_write() as connection:
                return plain.control.inspect(timeout=2.0, limit=1,
                                             connection=connection).registered()

        report_time("celery.ping", *compare(runner.ping, plain_ping, rounds=30), "ms")

        from corvel_core.executors.remote_executor.queue_app import PING_TASK_NAME, QUEUE_NAME
        from corvel_core.misc.models import CorvelExecutionRequestModel

        request = cloudpickle.dumps(CorvelExecutionRequestModel(cell_code=CELL))
        metadata = {"component_id": "b", "component_name": "bench"}

        def remote_run():
            runner = CorvelRemoteNodeRunner(identifier="b", name="bench", backend=url,
                                            broker=url)
            runner.execute(request, False, False, metadata)

        def plain_task():
            plain.send_task(PING_TASK_NAME, queue=QUEUE_NAME).get(timeout=30)

        report_time("celery.run", *compare(remote_run, plain_task, rounds=100), "ms")

        # Memory over many runs: what the kernel's resident size grows by over RUNS runs, ours
        # against as many plain tasks (after a warm-up of each, so that caches are full).
        def growth(body):
            for _ in range(100):
                body()
            before = resident_kb()
            for _ in range(RUNS):
                body()
            return max(resident_kb() - before, 1)

        ours, floor = growth(remote_run), growth(plain_task)
        print(f"bench celery.run_memory_{RUNS}: {ours} KB, floor {floor} KB, "
              f"ratio {ours / floor:.2f}", flush=True)
        large_answer_peak(url)
        plain.close()
    finally:
        for proc in (worker, server):
            if proc is not None:
                os.killpg(proc.pid, signal.SIGTERM)
                try:
                    proc.wait(15)
                except subprocess.TimeoutExpired:
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait()


def main():
    with tempfile.TemporaryDirectory() as workdir:
        os.environ["IPYTHONDIR"] = os.path.join(workdir, "ipython")
        os.environ["JUPYTER_RUNTIME_DIR"] = os.path.join(workdir, "runtime")
        bench_in_shell()
        bench_pool()
        bench_celery(workdir)


if __name__ == "__main__":
    main()

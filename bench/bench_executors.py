"""Component execution overheads, each against its baseline measured in this run:
execute_in_shell of a trivial cell against shell.run_cell of the same code (and its growth with
the size of the user namespace), a pool round trip of execute_in_process against apply_async of
a trivial function, and a celery ping round trip against a plain control-channel inspect."""

import multiprocessing
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

import cloudpickle

CELL = "x = 1"


def median_seconds(body, rounds):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        body()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def report(what, value, baseline, baseline_name):
    print(f"{what}: {value * 1e3:.3f} ms, {baseline_name}: {baseline * 1e3:.3f} ms, "
          f"ratio {value / baseline:.1f}", flush=True)


def bench_in_shell():
    from IPython.core.interactiveshell import InteractiveShell
    from traitlets.config import Config

    from corvel_core.executors.node_runner import execute_in_shell
    from corvel_core.misc.models import CorvelExecutionRequestModel

    config = Config()
    config.HistoryManager.hist_file = ":memory:"
    shell = InteractiveShell.instance(config=config)
    request = CorvelExecutionRequestModel(cell_code=CELL)
    run = lambda: execute_in_shell(ipython_shell=shell, request=request, send_to_front=False)
    raw = lambda: shell.run_cell(raw_cell=CELL, store_history=False)
    report("execute_in_shell, trivial cell", median_seconds(run, 200),
           median_seconds(raw, 200), "shell.run_cell")
    base = None
    for names in (10, 1_000, 100_000):
        extra = {f"user_name_{i}": i for i in range(names)}
        shell.user_ns.update(extra)
        value = median_seconds(run, 20)
        for name in extra:
            del shell.user_ns[name]
        base = base or value
        report(f"execute_in_shell with {names} user names", value, base, "with 10 names")


def bench_pool():
    from corvel_core.executors.node_runner import execute_in_process
    from corvel_core.misc.models import CorvelExecutionRequestModel

    request = cloudpickle.dumps(CorvelExecutionRequestModel(cell_code=CELL))
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        job = lambda: pool.apply_async(execute_in_process, (0, request, False)).get(120)
        trivial = lambda: pool.apply_async(abs, (1,)).get(120)
        job()  # the first job starts the worker's kernel
        report("pool round trip of execute_in_process", median_seconds(job, 30),
               median_seconds(trivial, 30), "apply_async(abs)")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def bench_celery(workdir):
    import redis

    from corvel_core.executors import CorvelRemoteNodeRunner

    if shutil.which("redis-server") is None:
        print("celery ping: skipped, redis-server is not installed")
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
            return plain.control.inspect(timeout=2.0, limit=1).registered()

        report("celery ping round trip", median_seconds(runner.ping, 30),
               median_seconds(plain_ping, 30), "plain control-channel inspect")
        plain.close()
        client.close()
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

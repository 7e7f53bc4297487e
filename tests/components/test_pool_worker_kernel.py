"""What a pool worker's own kernel touches, in stock kernels driven by jupyter_client: it keeps
no history (the user's history database, locked by another connection, is left as it is), a
fork worker keeps none of the kernel's ports once the kernel is killed, and a worker that cannot
open the pool watch's board does not run the component but fails it, saying why."""

import json
import os
import queue
import signal
import socket
import sqlite3

import pytest

from helpers import run, stock_kernel, wait_for

SETUP = """
import multiprocessing, os
from corvel_core.components import CorvelComponentGraphNode
pool = multiprocessing.get_context({method!r}).Pool(2{extra})
"""


def streams(kc):
    texts = []
    while True:
        try:
            msg = kc.get_iopub_msg(timeout=0.5)
        except queue.Empty:
            return "".join(texts)
        if msg["msg_type"] == "stream":
            texts.append(msg["content"]["text"])


@pytest.mark.parametrize("method", ["spawn", "fork"])
def test_a_workers_kernel_leaves_a_locked_history_database_alone(tmp_path, kernel_env,
                                                                 child_env, method):
    profile = tmp_path / "ipython" / "profile_default"
    profile.mkdir(parents=True)
    database = profile / "history.sqlite"
    holder = sqlite3.connect(database, isolation_level=None)
    holder.execute("CREATE TABLE kept (line TEXT)")
    holder.execute("INSERT INTO kept VALUES ('the user''s history')")
    holder.execute("BEGIN EXCLUSIVE")
    try:
        with child_env(**dict(kernel_env, IPYTHONDIR=str(tmp_path / "ipython"))) as env, \
                stock_kernel(tmp_path, env) as kc:
            run(kc, SETUP.format(method=method, extra=""))
            _, values = run(kc, "node = CorvelComponentGraphNode('n', 'n', 'print(1)\\n2')\n"
                                "node.execute_async(pool).wait(60)",
                            {"s": "str(node.status.value)", "v": "node.last_output"}, timeout=90)
            assert values == {"s": "successful", "v": 2}
            run(kc, "pool.terminate(); pool.join()", timeout=60)
            assert "history" not in streams(kc).lower()
    finally:
        holder.execute("ROLLBACK")
        holder.close()
    assert [p.name for p in profile.iterdir() if "history" in p.name] == ["history.sqlite"]
    with sqlite3.connect(database) as check:
        assert check.execute("SELECT line FROM kept").fetchall() == [("the user's history",)]


def bindable(port):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
        return True


def test_a_fork_worker_keeps_none_of_a_killed_kernels_ports(tmp_path, kernel_env, child_env):
    marker = tmp_path / "worker"
    code = ("import os, time\n"
            f"open({str(marker)!r}, 'w').write(str(os.getpid()))\n"
            "time.sleep(60)")
    worker = None
    with child_env(**kernel_env) as env, stock_kernel(tmp_path, env) as kc:
        run(kc, SETUP.format(method="fork", extra=""))
        _, values = run(kc, "first = CorvelComponentGraphNode('f', 'f', '1')\n"
                            "first.execute_async(pool).wait(60)\n"
                            f"node = CorvelComponentGraphNode('n', 'n', {code!r})\n"
                            "job = node.execute_async(pool)",
                        {"kernel": "os.getpid()", "v": "first.last_output"}, timeout=90)
        assert values["v"] == 1
        worker = int(wait_for(lambda: marker.exists() and marker.read_text(), 60,
                              message="the run did not start"))
        ports = [v for k, v in json.loads((tmp_path / "kernel.json").read_text()).items()
                 if k.endswith("_port")]
        os.kill(values["kernel"], signal.SIGKILL)
        try:
            wait_for(lambda: all(bindable(p) for p in ports), 10,
                     message="a port of the killed kernel is still taken")
            os.kill(worker, 0)  # the orphaned worker still runs
        finally:
            os.kill(worker, signal.SIGKILL)


@pytest.mark.skipif(os.geteuid() != 0, reason="the workers drop to another user")
def test_a_worker_that_cannot_open_the_board_fails_the_run(tmp_path, kernel_env, child_env):
    """Workers that run as another user cannot open the kernel's board: the run is not started
    and ends FAILED, saying why, instead of running unwatched."""
    marker = tmp_path / "ran"
    with child_env(**kernel_env) as env, stock_kernel(tmp_path, env) as kc:
        run(kc, SETUP.format(method="fork", extra=", initializer=os.setuid, initargs=(65534,)"))
        _, values = run(kc, "node = CorvelComponentGraphNode('n', 'n', "
                            f"\"open({str(marker)!r}, 'w')\")\n"
                            "job = node.execute_async(pool)\njob.wait(60)",
                        {"s": "str(node.status.value)", "e": "'\\n'.join(node.exception_msg)"},
                        timeout=90)
        assert values["s"] == "failed"
        assert "cannot open the kernel's pool watch board" in values["e"], values["e"]
        assert not marker.exists()
        run(kc, "pool.terminate(); pool.join()", timeout=60)

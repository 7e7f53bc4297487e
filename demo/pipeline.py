"""A three-cell pipeline of code-cell components, run the way the pipeline manager drives them.

Each cell is a component; a child gets its parents' modules and values. The middle cell's
metadata names a remote worker: it runs on a celery worker behind a local Redis server, which
the demo starts with the standard command lines and stops again at the end (also on an error
or Ctrl-C); their own output goes to log files in the demo's temporary directory. The last cell
fails first and shows only the user's own frames; after its code is edited it runs again. Then
the pipeline is exported as a plain script.

Last, the same cells run asynchronously in a process pool inside a kernel, as a notebook runs
them: the workers' output reaches the front end through the relay, labelled as its cell's; the
results are written to the disk cache, and a new kernel process re-creates the pipeline from
its stored form and serves the outputs without running a cell.
"""

import ast
import contextlib
import json
import os
import queue
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

CELLS = [
    ("load", "import statistics\nvalues = [3, 1, 4, 1, 5, 9, 2, 6]\n"
             "print(f'loaded {len(values)} values')"),
    ("stats", "import os\nmean = statistics.mean(values)\nspread = statistics.pstdev(values)\n"
              "print('mean', mean, 'computed in process', os.getpid())\nmean"),
    ("report", "print(f'report: mean={mean:.3f}, spread={sprad:.3f}')"),
]
REMOTE_CELL = "stats"
FIXED_REPORT = ("print(f'report: mean={mean:.3f}, spread={spread:.3f}')\n"
                "summary = {'mean': round(mean * scale, 2), 'n': len(values)}\nsummary")
PARAMETERS = {"scale": 1}
ANSI = re.compile(r"\x1b\[[0-9;]*m")
STOPPED = []  # the signal that asked the demo to stop
WORKER_APP = "corvel_core.executors.remote_executor.queue_app"
START_TIMEOUT = 60.0


def user_env(**extra):
    """The environment of a child started as a user starts it: no test runner's variables."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTEST_", "_PYTEST"))}
    env.update(extra)
    return env


@contextlib.contextmanager
def signals_held():
    """Hold Ctrl-C and SIGTERM while children are stopped, so a second interrupt cannot leave
    one running; a signal that came meanwhile is delivered afterwards."""
    held = {signal.SIGINT, signal.SIGTERM}
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, held)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


def wait_until(check, timeout, what, log=None):
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            tail = log.read_text(errors="replace").splitlines()[-20:] if log else []
            raise SystemExit("\n".join([f"{what} did not come up within {timeout:.0f} s", *tail]))
        time.sleep(0.1)


class RemoteWorker:
    """redis-server on a free loopback port and one celery worker on it, each started with its
    standard command line in a session of its own (a Ctrl-C reaches only the demo, which then
    stops them), its output in a log file of `directory`."""

    def __init__(self, directory):
        self.directory = directory
        self.procs = []

    def start(self, name, argv):
        with open(self.directory / f"{name}.log", "wb") as log:
            proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log,
                                    stderr=subprocess.STDOUT, cwd=self.directory, env=user_env(),
                                    start_new_session=True)
        self.procs.append(proc)
        return proc

    def alive(self, proc, name):
        if proc.poll() is not None:
            log = (self.directory / f"{name}.log").read_text(errors="replace")
            raise SystemExit(f"{name} exited at start:\n" + "\n".join(log.splitlines()[-20:]))
        return True

    def __enter__(self):
        import redis

        from corvel_core.executors import CorvelRemoteNodeRunner
        from corvel_core.misc.models import CorvelComponentRemoteConfigModel

        try:
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                port = s.getsockname()[1]
            server = self.start("redis-server", [
                "redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "",
                "--appendonly", "no", "--dir", str(self.directory)])
            client = redis.Redis(host="127.0.0.1", port=port)

            def redis_ready():
                try:
                    return self.alive(server, "redis-server") and client.ping()
                except redis.ConnectionError:
                    return False

            try:
                wait_until(redis_ready, START_TIMEOUT, "redis-server",
                           self.directory / "redis-server.log")
            finally:
                client.close()
            url = f"redis://127.0.0.1:{port}"
            self.config = CorvelComponentRemoteConfigModel(backend=f"{url}/1", broker=f"{url}/0")
            # The celery command of this interpreter's environment, as a user would type it.
            script = Path(sys.executable).with_name("celery")
            celery = [str(script)] if script.exists() else [sys.executable, "-m", "celery"]
            worker = self.start("celery-worker", [
                *celery, "-A", WORKER_APP, "--broker", self.config.broker,
                "--result-backend", self.config.backend, "worker", "--pool=prefork",
                "--concurrency=1", "--loglevel=INFO"])
            runner = CorvelRemoteNodeRunner(identifier="demo", name="demo",
                                            backend=self.config.backend,
                                            broker=self.config.broker, ping_timeout=2.0)
            wait_until(lambda: self.alive(worker, "celery-worker") and runner.ping()[0],
                       START_TIMEOUT, "the celery worker", self.directory / "celery-worker.log")
        except BaseException:
            self.stop()
            raise
        print(f"redis-server on 127.0.0.1:{port} and a celery worker are up; their output goes "
              f"to {self.directory}/{{redis-server,celery-worker}}.log\n")
        return self.config

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        """TERM each child's process group, KILL what lingers."""
        with signals_held():
            for proc in reversed(self.procs):
                if proc.poll() is None:
                    os.killpg(proc.pid, signal.SIGTERM)
                    try:
                        proc.wait(10)
                    except subprocess.TimeoutExpired:
                        pass
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                proc.wait()
            self.procs.clear()


def inputs(node, nodes):
    """The parents' module statements and values, as the pipeline manager hands them on."""
    modules, values = {}, {}
    for parent in node.parents:
        modules.update(nodes[parent["id"]].module_statements or {})
        values.update(nodes[parent["id"]].non_module_outputs or {})
    return modules, values


def run(node, nodes):
    modules, values = inputs(node, nodes)
    value = node.execute(modules, values, PARAMETERS, send_to_front=False)
    if STOPPED:
        # The shell takes an interrupt during a cell as that cell's failure, as a notebook
        # does; the demo stops after the cell.
        raise KeyboardInterrupt
    where = " on the celery worker" if node.remote_config is not None else ""
    print(f"[{node.name}] {node.status.value}{where}")
    if node.exception_msg:
        # What the notebook shows for the failed cell: the pipeline error's lines.
        text = "\n".join(node.exception._render_traceback_())
        print("    " + ANSI.sub("", text).strip().replace("\n", "\n    "))
        return
    output = "".join(r.text for r in node.captured or [] if r.type == "stream" and r.text)
    for line in output.splitlines():
        print(f"    | {line}")
    names = sorted(node.outputs or {})
    print(f"    outputs: {', '.join(names) or '-'}; last output: {value!r}")


def main(root):
    from IPython.core.interactiveshell import InteractiveShell
    from traitlets.config import Config

    from corvel_core.components import CorvelComponentGraphNode
    from corvel_core.misc.models import CorvelComponentMetadataModel
    from corvel_core.misc.templates import ScriptExport

    print(f"The demo runs in process {os.getpid()}; the cell {REMOTE_CELL!r} runs on a celery "
          "worker.")
    (root / "services").mkdir()
    with RemoteWorker(root / "services") as remote:
        config = Config()
        config.HistoryManager.hist_file = ":memory:"  # its directory goes at the end
        shell = InteractiveShell.instance(config=config)
        nodes = {}
        for name, code in CELLS:
            metadata = (CorvelComponentMetadataModel(remoteExecution=remote)
                        if name == REMOTE_CELL else None)
            node = CorvelComponentGraphNode(identifier=f"cell-{name}", name=name, code=code,
                                            metadata=metadata, ipython_shell=shell)
            for parent in nodes.values():
                node.add_parent(parent.id, parent.name)
            nodes[node.id] = node

        for node in nodes.values():
            run(node, nodes)

        report = nodes["cell-report"]
        print("\nEditing the failed cell invalidates it; it runs again:")
        report.cell_code = FIXED_REPORT
        print(f"[{report.name}] {report.status.value}")
        run(report, nodes)
    print("The celery worker and redis-server are stopped.")

    print("\nExported script:\n")
    print(ScriptExport().render(pipeline_name="demo", parameters=PARAMETERS,
                                components=[{"id": n.id, "name": n.name, "code": n.cell_code}
                                            for n in nodes.values()]))


# What the first kernel runs: the pipeline in a spawn pool, then the disk cache and the export.
POOLED_SETUP = """
import json, multiprocessing, os
from corvel_core.components import CorvelComponentGraphNode
from corvel_core.ipython.iosub_relay import CorvelIosubRelay
from corvel_core.misc.models import CorvelComponentMetadataModel
relay = CorvelIosubRelay(ipython_shell=get_ipython())
relay.start()
pool = multiprocessing.get_context("spawn").Pool(2)
nodes = {}
"""
POOLED_CELL = """
node = CorvelComponentGraphNode("pooled-" + {name!r}, {name!r}, {code!r},
                                metadata=CorvelComponentMetadataModel(diskcache=True))
modules, values = {{}}, {{}}
for parent in nodes.values():
    node.add_parent(parent.id, parent.name)
    modules.update(parent.module_statements or {{}})
    values.update(parent.non_module_outputs or {{}})
node.execute_async(pool, relay.iosub_port, modules, values, {parameters!r}).wait(120)
nodes[node.id] = node
"""
POOLED_STORE = """
for node in nodes.values():
    node.write_diskcache(os.path.join({root!r}, node.id), async_true=True)
for node in nodes.values():
    node.join_diskcache_task()
with open({records!r}, "w") as f:
    json.dump([json.loads(n.to_model().model_dump_json()) for n in nodes.values()], f)
"""
RELOAD = """
import json
from corvel_core.components import CorvelComponentGraphNode
from corvel_core.misc.models import CorvelComponentModel
with open({records!r}) as f:
    nodes = {{r["identifier"]: CorvelComponentGraphNode.from_model(
        CorvelComponentModel.model_validate(r)) for r in json.load(f)}}
"""
REPORT = ("[(n.name, n.status.value, n.spill_phase.value, repr(n.last_output), "
          "sorted(n.outputs or {})) for n in nodes.values()]")


class Kernel:
    """A stock IPython kernel in its own process, driven as a notebook server drives it."""

    def __init__(self, directory):
        from jupyter_client.manager import KernelManager

        self.manager = KernelManager(kernel_name="python3",
                                     connection_file=str(directory / "kernel.json"))
        env = user_env(IPYTHONDIR=str(directory / "ipython"),
                       JUPYTER_RUNTIME_DIR=str(directory / "runtime"))
        self.manager.start_kernel(env=env, cwd=str(directory),
                                  extra_arguments=["--HistoryManager.enabled=False"])
        self.client = self.manager.client()
        try:
            self.client.start_channels()
            self.client.wait_for_ready(timeout=60)
        except BaseException:
            self.shutdown()
            raise

    def run(self, code, expression=None, timeout=180):
        """Runs code; prints what the front end would show; returns the expression's value."""
        msg_id = self.client.execute(code, store_history=False,
                                     user_expressions={"x": expression} if expression else {})
        deadline = time.monotonic() + timeout
        texts = {}
        while time.monotonic() < deadline:
            try:
                msg = self.client.get_iopub_msg(timeout=1)
            except queue.Empty:
                continue
            if msg["parent_header"].get("msg_id") != msg_id:
                continue
            kind, content = msg["msg_type"], msg["content"]
            if kind == "status" and content["execution_state"] == "idle":
                break
            label = content.get("metadata", {}).get("component_name")
            if kind == "display_data" and label:
                # A print arrives as several writes; the front end shows them as one text.
                for mime, text in content["data"].items():
                    if mime.startswith("application/vnd.jupyter.std"):
                        texts[label] = texts.get(label, "") + text
            elif kind == "stream":
                print("    " + content["text"].rstrip())
            elif kind == "error":
                print(ANSI.sub("", "\n".join(content["traceback"])))
        for label, text in texts.items():
            for line in text.splitlines():
                print(f"    [{label}] {line}")
        reply = self.reply_to(msg_id, deadline)
        if reply["content"]["status"] != "ok":
            raise SystemExit("the kernel failed: " + reply["content"].get("evalue", ""))
        if expression:
            value = reply["content"]["user_expressions"]["x"]
            if value["status"] != "ok":
                raise SystemExit("the kernel failed: " + value.get("evalue", ""))
            return ast.literal_eval(value["data"]["text/plain"])
        return None

    def reply_to(self, msg_id, deadline):
        """The shell's reply to the request `msg_id`. Replies to other requests are dropped:
        while a kernel starts, the client asks for its info about once a second, and each of
        those requests is answered once the kernel is up."""
        while True:
            try:
                reply = self.client.get_shell_msg(timeout=max(deadline - time.monotonic(), 1))
            except queue.Empty:
                raise SystemExit("the kernel did not answer") from None
            if reply["parent_header"].get("msg_id") == msg_id:
                return reply

    def shutdown(self):
        with signals_held():
            self.client.stop_channels()
            # Kills the kernel's whole process group, its pool workers with it.
            self.manager.shutdown_kernel(now=True)
            self.manager.cleanup_resources()


def print_report(rows):
    for name, status, spill, last, outputs in rows:
        print(f"[{name}] {status}, disk cache {spill}; outputs: {', '.join(outputs)}; "
              f"last output: {last}")


def pooled(root, cells):
    records = str(root / "pipeline.json")
    (root / "first").mkdir()
    (root / "second").mkdir()
    print("\nThe same cells in a process pool of a kernel; the workers' output reaches the "
          "front end labelled as its cell's:")
    first = Kernel(root / "first")
    second = None
    try:
        first.run(POOLED_SETUP)
        for name, code in cells:
            first.run(POOLED_CELL.format(name=name, code=code, parameters=PARAMETERS))
        first.run(POOLED_STORE.format(root=str(root / "stores"), records=records))
        print_report(first.run("", REPORT))
        print("\nA new kernel process re-creates the pipeline from its stored form; "
              "no cell runs, the outputs come from the disk cache:")
        second = Kernel(root / "second")
        second.run(RELOAD.format(records=records))
        print_report(second.run("", REPORT))
        print(f"    the kernel's namespace holds mean = {second.run('', 'mean')!r}")
    finally:
        for kernel in (second, first):
            if kernel is not None:
                kernel.shutdown()


def stop_demo(signum, frame):
    STOPPED.append(signum)
    raise KeyboardInterrupt


if __name__ == "__main__":
    # Ctrl-C and SIGTERM unwind through every clean-up below.
    signal.signal(signal.SIGINT, stop_demo)
    signal.signal(signal.SIGTERM, stop_demo)
    # Everything the demo and its children write (IPython and Jupyter directories, logs,
    # the disk cache) lives in one temporary directory, removed at the end.
    root = Path(tempfile.mkdtemp(prefix="corvel-demo-"))
    os.environ.update(IPYTHONDIR=str(root / "ipython"), JUPYTER_RUNTIME_DIR=str(root / "runtime"))
    try:
        main(root)
        pooled(root, [(name, code) for name, code in CELLS[:2]] + [("report", FIXED_REPORT)])
    except KeyboardInterrupt:
        print("\nStopped; nothing the demo started is left running.",
              file=sys.stderr)
        sys.exit(128 + (STOPPED or [signal.SIGINT])[0])
    finally:
        with signals_held():
            shutil.rmtree(root, ignore_errors=True)

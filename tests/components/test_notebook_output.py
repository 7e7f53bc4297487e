"""What a notebook sees of a component's output: a real Jupyter server with its default
settings (its IOPub rate limits included) runs a kernel of this environment, and the test talks
to it over the kernel's websocket as a notebook front end does."""

import json
import os
import secrets
import subprocess
import sys
import time
import uuid

import pytest
import requests
import websocket

from helpers import free_port, stop_process_group, wait_for

STDOUT = "application/vnd.jupyter.stdout"
LINES = 20_000
EXPECTED = "".join(f"line {i:05d}\n" for i in range(LINES))
PRINT_LINES = f"for i in range({LINES}):\n    print(f'line {{i:05d}}')"
RATE_WARNINGS = ("IOPub message rate exceeded", "IOPub data rate exceeded")


class Notebook:
    """One kernel of the server, driven over its channels websocket."""

    def __init__(self, base, token):
        self.base, self.token = base, token
        self.headers = {"Authorization": f"token {token}"}
        reply = requests.post(f"{base}/api/kernels", json={"name": "python3"},
                              headers=self.headers, timeout=60)
        reply.raise_for_status()
        self.kernel = reply.json()["id"]
        self.session = uuid.uuid4().hex
        url = (f"{base.replace('http', 'ws', 1)}/api/kernels/{self.kernel}/channels"
               f"?session_id={self.session}")
        self.ws = websocket.create_connection(url, header=[f"Authorization: token {token}"],
                                              timeout=120)
        # Ready once it answers on its shell channel.
        wait_for(lambda: self.request("kernel_info_request", {}, timeout=5) is not None, 60,
                 message="the kernel did not answer")

    def send(self, msg_type, content, channel="shell"):
        msg_id = uuid.uuid4().hex
        self.ws.send(json.dumps({
            "header": {"msg_id": msg_id, "msg_type": msg_type, "session": self.session,
                       "username": "test", "version": "5.3",
                       "date": time.strftime("%Y-%m-%dT%H:%M:%SZ")},
            "parent_header": {}, "metadata": {}, "content": content, "channel": channel,
            "buffers": [],
        }))
        return msg_id

    def receive(self, deadline):
        self.ws.settimeout(max(deadline - time.monotonic(), 0.1))
        msg = json.loads(self.ws.recv())
        msg["arrived"] = time.monotonic()
        return msg

    def request(self, msg_type, content, timeout):
        msg_id, deadline = self.send(msg_type, content), time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                msg = self.receive(deadline)
            except websocket.WebSocketTimeoutException:
                return None
            if msg["channel"] == "shell" and msg["parent_header"].get("msg_id") == msg_id:
                return msg
        return None

    def execute(self, code, timeout=240, on_message=None):
        """Runs a cell; gives (its IOPub messages up to idle, each with its arrival time, its
        reply's content, the time the request was sent)."""
        sent = time.monotonic()
        msg_id = self.send("execute_request", {
            "code": code, "silent": False, "store_history": True, "user_expressions": {},
            "allow_stdin": False, "stop_on_error": True})
        messages, reply, idle = [], None, False
        deadline = sent + timeout
        while not (idle and reply):
            assert time.monotonic() < deadline, f"the cell did not finish: {code!r}"
            msg = self.receive(deadline)
            if msg["parent_header"].get("msg_id") != msg_id:
                continue
            if msg["channel"] == "shell":
                reply = msg["content"]
            elif msg["msg_type"] == "status" and msg["content"]["execution_state"] == "idle":
                idle = True
            else:
                messages.append(msg)
                if on_message:
                    on_message(msg)
        return messages, reply, sent

    def interrupt(self):
        requests.post(f"{self.base}/api/kernels/{self.kernel}/interrupt", headers=self.headers,
                      timeout=30).raise_for_status()

    def close(self):
        self.ws.close()
        requests.delete(f"{self.base}/api/kernels/{self.kernel}", headers=self.headers,
                        timeout=60)


@pytest.fixture(scope="module")
def server(tmp_path_factory, child_env):
    """A jupyter_server on a free loopback port, default limits, its directories private."""
    root = tmp_path_factory.mktemp("jupyter")
    dirs = {name: root / name.lower() for name in (
        "JUPYTER_CONFIG_DIR", "JUPYTER_DATA_DIR", "JUPYTER_RUNTIME_DIR", "IPYTHONDIR")}
    for path in dirs.values():
        path.mkdir()
    (root / "work").mkdir()
    port, token = free_port(), secrets.token_hex(16)
    log = open(root / "server.log", "wb")
    with child_env(**{k: str(v) for k, v in dirs.items()}) as env:
        proc = subprocess.Popen(
            [sys.executable, "-m", "jupyter_server", "--ServerApp.ip=127.0.0.1",
             f"--ServerApp.port={port}", "--ServerApp.port_retries=0",
             f"--IdentityProvider.token={token}", "--ServerApp.open_browser=False",
             f"--ServerApp.root_dir={root / 'work'}",
             # the server refuses root unless told (CI runs as root)
             *(["--allow-root"] if os.geteuid() == 0 else [])],
            env=env, cwd=str(root / "work"), stdout=log, stderr=subprocess.STDOUT,
            stdin=subprocess.DEVNULL, start_new_session=True)
    base = f"http://127.0.0.1:{port}"

    def up():
        try:
            return requests.get(f"{base}/api/status", headers={"Authorization": f"token {token}"},
                                timeout=2).ok
        except requests.ConnectionError:
            assert proc.poll() is None, (root / "server.log").read_text()
            return False
    try:
        wait_for(up, 60, message="the Jupyter server did not start")
        yield base, token
    finally:
        stop_process_group(proc)
        log.close()


@pytest.fixture
def notebook(server):
    nb = Notebook(*server)
    try:
        yield nb
    finally:
        nb.close()


def tagged(messages, component_id):
    """The component's display messages and every clear-output request, in arrival order."""
    return [m for m in messages if m["msg_type"] == "clear_output" or (
        m["msg_type"] in ("display_data", "execute_input", "execute_result")
        and m["content"].get("metadata", {}).get("component_id") == component_id)]


def component_text(messages, component_id):
    return "".join(m["content"]["data"].get(STDOUT, "") for m in tagged(messages, component_id)
                   if m["msg_type"] == "display_data")


def stream_text(messages):
    return "".join(m["content"]["text"] for m in messages
                   if m["msg_type"] == "stream" and m["content"]["name"] == "stdout")


def no_rate_warning(messages):
    texts = [m["content"].get("text", "") for m in messages if m["msg_type"] == "stream"]
    return not any(w in t for t in texts for w in RATE_WARNINGS)


def shown_before_closing(messages, component_id):
    """Every display of the component arrived before its execute_input message."""
    kinds = [m["msg_type"] for m in tagged(messages, component_id)]
    return "execute_input" in kinds and "display_data" not in kinds[kinds.index("execute_input"):]


NODE = "from corvel_core.components import CorvelComponentGraphNode\n"


def test_many_lines_on_the_shell_road_arrive_whole_and_in_order(notebook):
    messages, reply, _ = notebook.execute(
        NODE + f"node = CorvelComponentGraphNode('comp-lines', 'lines', {PRINT_LINES!r})\n"
               "node.execute()\n")
    assert reply["status"] == "ok", reply
    assert no_rate_warning(messages)
    assert component_text(messages, "comp-lines") == EXPECTED
    assert stream_text(messages) == EXPECTED
    assert shown_before_closing(messages, "comp-lines")


def relay_and_pool(before_start=()):
    """The lines of a cell that start a relay of the kernel (after `before_start`) and a spawn
    pool of one worker."""
    return [
        "import multiprocessing, threading, time",
        "from corvel_core.ipython.iosub_relay import CorvelIosubRelay",
        "relay = CorvelIosubRelay(get_ipython())",
        *before_start,
        "relay.start()",
        "pool = multiprocessing.get_context('spawn').Pool(1)",
    ]


def pool_cell(component_id, code, before_start=(), finally_=()):
    """A cell that runs a component in a spawn pool of the kernel, its output relayed."""
    return NODE + "\n".join([
        *relay_and_pool(before_start),
        "try:",
        f"    node = CorvelComponentGraphNode({component_id!r}, 'relayed', {code!r})",
        "    node.execute_async(pool, relay.iosub_port).wait(180)",
        "finally:",
        "    pool.terminate()",
        "    pool.join()",
        "    relay.close()",
        *("    " + line for line in finally_),
        "print(node.status.value)",
    ])


def test_many_lines_on_the_pool_road_arrive_whole_and_in_order(notebook):
    messages, reply, _ = notebook.execute(pool_cell("comp-pool", PRINT_LINES))
    assert reply["status"] == "ok", reply
    assert stream_text(messages) == "successful\n"
    assert no_rate_warning(messages)
    assert component_text(messages, "comp-pool") == EXPECTED
    assert shown_before_closing(messages, "comp-pool")


def test_a_slow_relay_still_passes_everything_on_before_the_run_ends(notebook):
    """The relay lags behind the worker (each of its publications takes a while): the
    component's closing messages wait for the last of the worker's output all the same."""
    code = "import time\nfor i in range(4):\n    print(i)\n    time.sleep(0.3)"
    slow_relay = [
        "pub = get_ipython().display_pub",
        "def slow_on_the_relay(*args, real=pub.publish, **kwargs):",
        "    if threading.current_thread() is relay:",
        "        time.sleep(0.6)",
        "    return real(*args, **kwargs)",
        "pub.publish = slow_on_the_relay",
    ]
    messages, reply, _ = notebook.execute(
        pool_cell("comp-slow", code, before_start=slow_relay, finally_=["del pub.publish"]))
    assert reply["status"] == "ok", reply
    assert stream_text(messages) == "successful\n"
    assert component_text(messages, "comp-slow") == "0\n1\n2\n3\n"
    assert shown_before_closing(messages, "comp-slow")


def test_text_printed_before_a_pause_shows_during_it(notebook):
    code = "print('before the pause')\nimport time\ntime.sleep(2)\nprint('after it')"
    messages, reply, _ = notebook.execute(
        NODE + f"CorvelComponentGraphNode('comp-pause', 'pause', {code!r}).execute()\n")
    assert reply["status"] == "ok", reply
    mine = tagged(messages, "comp-pause")
    busy = next(m for m in messages if m["msg_type"] == "status"
                and m["content"].get("metadata", {}).get("component_id") == "comp-pause")
    shown = [(m["content"]["data"].get(STDOUT), m["arrived"]) for m in mine
             if m["msg_type"] == "display_data"]
    assert [text for text, _ in shown] == ["before the pause\n", "after it\n"]
    # under this cell's request (execute() kept only those), during the pause
    assert shown[0][1] - busy["arrived"] < 0.5
    assert shown[1][1] - shown[0][1] > 1.5


def test_displays_and_clear_requests_keep_their_place_among_the_lines(notebook):
    code = ("from IPython.display import clear_output, display\n"
            "print('a')\ndisplay('d')\nprint('b')\nclear_output(wait=True)\nprint('c')")
    messages, reply, _ = notebook.execute(
        NODE + f"CorvelComponentGraphNode('comp-order', 'order', {code!r}).execute()\n")
    assert reply["status"] == "ok", reply
    seen = [(m["msg_type"], m["content"].get("data", m["content"].get("wait")))
            for m in tagged(messages, "comp-order") if m["msg_type"] != "execute_input"]
    assert seen == [("display_data", {STDOUT: "a\n"}), ("display_data", {"text/plain": "'d'"}),
                    ("display_data", {STDOUT: "b\n"}), ("clear_output", True),
                    ("display_data", {STDOUT: "c\n"})]


def test_an_interrupted_run_still_shows_what_it_printed(notebook):
    """The front end's interrupt ends the cell; what it printed just before is not lost."""
    code = ("import time\nprint('started', flush=True)\nprint('pending')\n"
            "while True:\n    time.sleep(0.01)")
    interrupted = []

    def interrupt_once_started(msg):
        if not interrupted and STDOUT in msg["content"].get("data", {}):
            interrupted.append(True)
            notebook.interrupt()

    messages, reply, _ = notebook.execute(
        NODE + f"node = CorvelComponentGraphNode('comp-int', 'int', {code!r})\n"
               "node.execute()\n",
        on_message=interrupt_once_started)
    assert interrupted and reply["status"] == "error", reply
    assert component_text(messages, "comp-int") == "started\npending\n"
    messages, reply, _ = notebook.execute(
        "import threading\n"
        "print(node.status.value, [t.name for t in threading.enumerate()"
        " if 'CorvelOutputTap' in t.name])\n")
    assert stream_text(messages) == "failed []\n"

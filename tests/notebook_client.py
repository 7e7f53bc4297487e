"""A notebook front end for tests: a real Jupyter server with its default settings (its IOPub
rate limits included) runs kernels of this environment, and the tests talk to them over the
kernel's websocket as a notebook does."""

import contextlib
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
STDERR = "application/vnd.jupyter.stderr"
RATE_WARNINGS = ("IOPub message rate exceeded", "IOPub data rate exceeded")
NODE = "from corvel_core.components import CorvelComponentGraphNode\n"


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
        # Messages of other requests that arrived while a request was waited for, and those of
        # a submitted request that poll() took before finish().
        self.others, self.early = [], {}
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
        reply's content, the time the request was sent). Messages of other requests that
        arrive meanwhile go to `others`."""
        msg_id = self.submit(code)
        return (*self.finish(msg_id, timeout, on_message), self.sent)

    def submit(self, code):
        """Sends a cell without waiting for it; gives its message id."""
        self.sent = time.monotonic()
        return self.send("execute_request", {
            "code": code, "silent": False, "store_history": True, "user_expressions": {},
            "allow_stdin": False, "stop_on_error": True})

    def finish(self, msg_id, timeout=240, on_message=None):
        """Waits for a submitted cell: gives (its IOPub messages up to idle, its reply's
        content)."""
        deadline = time.monotonic() + timeout
        early = self.early.pop(msg_id, [])
        messages, reply, idle = [], None, False
        while not (idle and reply):
            polled = bool(early)  # poll() has shown these to its own callback
            if polled:
                msg = early.pop(0)
            else:
                assert time.monotonic() < deadline, f"the cell {msg_id} did not finish"
                msg = self.receive(deadline)
                if msg["parent_header"].get("msg_id") != msg_id:
                    self.others.append(msg)
                    continue
            if msg["channel"] == "shell":
                reply = msg["content"]
            elif idle_status(msg):
                idle = True
            else:
                messages.append(msg)
                if on_message and not polled:
                    on_message(msg)
        return messages, reply

    def poll(self, msg_id, on_message=None, wait=0.1):
        """Takes what arrives within `wait` seconds while a submitted cell runs; its messages
        are kept for finish()."""
        try:
            msg = self.receive(time.monotonic() + wait)
        except websocket.WebSocketTimeoutException:
            return
        if msg["parent_header"].get("msg_id") != msg_id:
            self.others.append(msg)
            return
        self.early.setdefault(msg_id, []).append(msg)
        if on_message and msg["channel"] != "shell" and not idle_status(msg):
            on_message(msg)

    def interrupt(self):
        requests.post(f"{self.base}/api/kernels/{self.kernel}/interrupt", headers=self.headers,
                      timeout=30).raise_for_status()

    def close(self):
        self.ws.close()
        requests.delete(f"{self.base}/api/kernels/{self.kernel}", headers=self.headers,
                        timeout=60)


@contextlib.contextmanager
def jupyter_server(root, child_env):
    """A jupyter_server on a free loopback port, default limits, its directories private under
    `root`; gives (its base URL, its token)."""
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


def idle_status(msg):
    return msg["msg_type"] == "status" and msg["content"]["execution_state"] == "idle"


# Fixtures of the modules that import them: the server for the tests of one module, and a
# notebook (a kernel of its own) for each test.
@pytest.fixture(scope="module")
def server(tmp_path_factory, child_env):
    with jupyter_server(tmp_path_factory.mktemp("jupyter"), child_env) as base_and_token:
        yield base_and_token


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


def component_text(messages, component_id, key=STDOUT):
    return "".join(m["content"]["data"].get(key, "") for m in tagged(messages, component_id)
                   if m["msg_type"] == "display_data")


def stream_text(messages, name="stdout"):
    return "".join(m["content"]["text"] for m in messages
                   if m["msg_type"] == "stream" and m["content"]["name"] == name)


def no_rate_warning(messages):
    texts = [m["content"].get("text", "") for m in messages if m["msg_type"] == "stream"]
    return not any(w in t for t in texts for w in RATE_WARNINGS)


def shown_before_closing(messages, component_id):
    """Every display of the component arrived before its execute_input message."""
    kinds = [m["msg_type"] for m in tagged(messages, component_id)]
    return "execute_input" in kinds and "display_data" not in kinds[kinds.index("execute_input"):]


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

"""What a notebook front end receives from components: a stock IPython kernel driven through
jupyter_client runs them in its own shell, and the kernel application of this package runs
them in a subprocess whose output socket is read from a real SUB socket."""

import json
import subprocess
import sys
import time
from pathlib import Path

import pytest
import zmq

from helpers import poll
from node_helpers import parse_wire

HERE = Path(__file__).parent
GOOD_CODE = "answer = 6 * 7\nprint('told')\nanswer"
BAD_CODE = "raise ValueError('no answer')"
STDOUT, STDERR = "application/vnd.jupyter.stdout", "application/vnd.jupyter.stderr"


def component_messages(messages, component_id):
    """The messages a component sent or tagged: its id in the content's "metadata"."""
    out = []
    for msg_type, content, metadata in messages:
        tagged = content.get("metadata") if isinstance(content.get("metadata"), dict) else {}
        if tagged.get("component_id") == component_id:
            out.append((msg_type, content, metadata))
    return out


def check_good(messages, execution_count=None):
    mine = component_messages(messages, "comp-ok")
    kinds = [m[0] for m in mine]
    assert kinds[0] == "status" and kinds.count("status") == 1
    assert mine[0][1] == {"execution_state": "busy", "metadata": {"component_id": "comp-ok"}}
    told = [c["data"][STDOUT] for t, c, md in mine if t == "display_data" and STDOUT in c["data"]]
    assert "".join(told) == "told\n"
    for t, c, md in mine:
        if t == "display_data":
            assert c["metadata"] == {"component_id": "comp-ok", "component_name": "answer"}
    inputs = [c for t, c, md in mine if t == "execute_input"]
    assert len(inputs) == 1 and inputs[0]["code"] == GOOD_CODE
    assert list(inputs[0]) == ["code", "execution_count", "metadata"]
    assert inputs[0]["metadata"] == {"component_id": "comp-ok"}
    results = [c for t, c, md in mine if t == "execute_result"]
    assert len(results) == 1
    assert list(results[0]) == ["execution_count", "data", "metadata"]
    assert results[0]["data"]["text/plain"] == "42"
    assert results[0]["metadata"] == {"component_id": "comp-ok"}
    # the busy message comes first, the result after the input
    assert kinds.index("execute_input") < kinds.index("execute_result")


def check_bad(messages, lines):
    mine = component_messages(messages, "comp-bad")
    kinds = [m[0] for m in mine]
    assert kinds.count("status") == 1 and kinds.count("execute_input") == 1
    assert "execute_result" not in kinds
    shown = [c["data"][STDERR] for t, c, md in mine if t == "display_data" and STDERR in c["data"]]
    assert shown[-1] == "\n".join(lines)
    assert "no answer" in shown[-1]


@pytest.fixture
def stock_kernel(user_env, tmp_path):
    from jupyter_client.manager import start_new_kernel

    km, kc = start_new_kernel(kernel_name="python3", startup_timeout=120,
                              env=user_env, cwd=str(tmp_path))
    try:
        yield kc
    finally:
        kc.stop_channels()
        km.shutdown_kernel(now=True)


def run_in_kernel(kc, code, timeout=120):
    """Execute code in the kernel and return its iopub messages for that request, up to idle."""
    msg_id = kc.execute(code)
    messages, deadline = [], time.monotonic() + timeout
    while time.monotonic() < deadline:
        msg = kc.get_iopub_msg(timeout=timeout)
        if msg["parent_header"].get("msg_id") != msg_id:
            continue
        content = msg["content"]
        if msg["msg_type"] == "status" and content == {"execution_state": "idle"}:
            reply = kc.get_shell_msg(timeout=timeout)
            return messages, reply["content"]
        messages.append((msg["msg_type"], content, msg["metadata"]))
    raise AssertionError("the kernel did not finish before the deadline")


def test_components_in_a_stock_kernel(stock_kernel):
    messages, reply = run_in_kernel(stock_kernel, "\n".join([
        "from corvel_core.components import CorvelComponentGraphNode",
        f"good = CorvelComponentGraphNode('comp-ok', 'answer', {GOOD_CODE!r})",
        f"bad = CorvelComponentGraphNode('comp-bad', 'broken', {BAD_CODE!r})",
        "quiet = CorvelComponentGraphNode('comp-quiet', 'quiet', 'q = 1\\nprint(q)\\nq')",
        "value = good.execute()",
        "failed = bad.execute()",
        "lines = bad.exception_msg",
        "quiet_value = quiet.execute(send_to_front=False)",
    ]))
    assert reply["status"] == "ok", reply
    check_good(messages)
    # Output kept from the front end: the busy status and the input are still sent, nothing
    # the run printed and no result.
    quiet = [(t, c) for t, c, md in component_messages(messages, "comp-quiet")]
    assert [t for t, c in quiet] == ["status", "execute_input"]
    assert not any(t == "stream" and c.get("text", "").strip() == "1" for t, c, md in messages)
    # the values and outputs the front end's next cell sees
    run_in_kernel(stock_kernel, "import json")
    out, _ = run_in_kernel(stock_kernel, "print(json.dumps([value, failed, answer, quiet_value, q]))")
    text = "".join(c["text"] for t, c, md in out if t == "stream")
    assert json.loads(text) == [42, None, 42, 1, 1]
    lines_out, _ = run_in_kernel(stock_kernel, "print(json.dumps(lines))")
    lines = json.loads("".join(c["text"] for t, c, md in lines_out if t == "stream"))
    check_bad(messages, lines)


def test_components_in_the_kernel_application(user_env, tmp_path):
    context = zmq.Context()
    sub = context.socket(zmq.SUB)
    sub.setsockopt(zmq.LINGER, 0)
    sub.setsockopt(zmq.SUBSCRIBE, b"")
    port = sub.bind_to_random_port("tcp://127.0.0.1")
    log = open(tmp_path / "child.log", "wb")
    proc = subprocess.Popen([sys.executable, str(HERE / "kernel_app_child.py"), str(port),
                             str(tmp_path)], env=user_env, cwd=str(tmp_path),
                            stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    messages = []
    try:
        def probe_seen():
            if sub.poll(100):
                msg_type, _, content, _ = parse_wire(sub.recv_multipart())
                return msg_type == "display_data" and content["data"] == {"text/plain": "probe"}
            return proc.poll() is not None
        assert poll(probe_seen, 60) and proc.poll() is None, (tmp_path / "child.log").read_text()
        (tmp_path / "go").touch()
        result_file = tmp_path / "result.json"

        def collect():
            while sub.poll(50):
                msg_type, _, content, metadata = parse_wire(sub.recv_multipart())
                if content.get("data") != {"text/plain": "probe"}:
                    messages.append((msg_type, content, metadata))
            return result_file.exists() or proc.poll() is not None
        assert poll(collect, 120) and result_file.exists(), (tmp_path / "child.log").read_text()
        poll(lambda: not sub.poll(300) and True or collect() and False, 5)
        result = json.loads(result_file.read_text())
    finally:
        (tmp_path / "stop").touch()
        try:
            proc.wait(30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        log.close()
        sub.close()
        context.term()
    assert result["good"] == 42 and result["bad"] is None
    check_good(messages)
    check_bad(messages, result["bad_lines"])


@pytest.mark.parametrize("send", [False, True])
def test_a_run_shows_its_value_and_error_once_tagged_or_not_at_all(stock_kernel, send):
    messages, reply = run_in_kernel(stock_kernel, "\n".join([
        "from corvel_core.components import CorvelComponentGraphNode",
        "quiet = CorvelComponentGraphNode('comp-quiet', 'quiet', 'q = 12345\\nq')",
        f"value = quiet.execute(send_to_front={send})",
        "bad = CorvelComponentGraphNode('comp-bad', 'broken', 'raise ValueError(54321)')",
        f"bad.execute(send_to_front={send})",
    ]))
    assert reply["status"] == "ok", reply
    shown = [c["metadata"] for t, c, md in messages
             if t == "execute_result" and "12345" in c["data"].get("text/plain", "")]
    assert shown == ([{"component_id": "comp-quiet"}] if send else [])
    # the calling cell did not fail: no error of its own, only the component's tagged lines
    assert [t for t, c, md in messages if t == "error"] == []
    errors = [c["metadata"] for t, c, md in messages
              if t == "display_data" and "54321" in c["data"].get(STDERR, "")]
    assert errors == ([{"component_id": "comp-bad"}] if send else [])
    # the value is still the run's own, and the shell's history of results goes on as before
    out, _ = run_in_kernel(stock_kernel, "print(value, quiet.last_output, 'finish_displayhook' "
                                         "in vars(get_ipython().displayhook))")
    assert "".join(c["text"] for t, c, md in out if t == "stream") == "12345 12345 False\n"

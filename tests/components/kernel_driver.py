"""A stock IPython kernel started and driven through jupyter_client, as a notebook server
drives one."""

import ast
import contextlib
import queue
import time


@contextlib.contextmanager
def stock_kernel(directory, env, cwd=None):
    """A started kernel's client, the kernel started with the environment `env` (a user's:
    see the child_env fixture); the kernel is shut down afterwards."""
    from jupyter_client.manager import KernelManager

    km = KernelManager(kernel_name="python3", connection_file=str(directory / "kernel.json"))
    km.start_kernel(env=env, cwd=str(cwd or directory),
                    extra_arguments=["--HistoryManager.enabled=False"])
    kc = km.client()
    kc.start_channels()
    try:
        kc.wait_for_ready(timeout=60)
        yield kc
    finally:
        kc.stop_channels()
        km.shutdown_kernel(now=True)
        km.cleanup_resources()


def run(kc, code, expressions=None, timeout=120):
    """Executes code; returns (the IOPub messages of this request, user expression values)."""
    msg_id = kc.execute(code, store_history=False, user_expressions=expressions or {})
    deadline = time.monotonic() + timeout
    messages = []
    while True:
        remaining = deadline - time.monotonic()
        assert remaining > 0, f"no idle status for {code!r}: {messages}"
        try:
            msg = kc.get_iopub_msg(timeout=remaining)
        except queue.Empty:
            continue
        if msg["parent_header"].get("msg_id") != msg_id:
            continue
        if msg["msg_type"] == "status" and msg["content"]["execution_state"] == "idle":
            break
        messages.append(msg)
    while True:
        reply = kc.get_shell_msg(timeout=max(deadline - time.monotonic(), 0.1))
        if reply["parent_header"].get("msg_id") == msg_id:
            break
    content = reply["content"]
    assert content["status"] == "ok", "\n".join(content.get("traceback", []))
    values = {}
    for name, value in content.get("user_expressions", {}).items():
        assert value["status"] == "ok", value
        values[name] = ast.literal_eval(value["data"]["text/plain"])
    return messages, values


def of_type(messages, kind):
    return [m["content"] for m in messages if m["msg_type"] == kind]

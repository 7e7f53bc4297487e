"""component.print_lines: a component that prints 20,000 lines, run with send_to_front=True in a
stock kernel, timed as the front end sees it (from the execute request to the kernel's idle
status, every output message received), against the same loop as a plain cell of that kernel
that also builds one record per write with the record class's own constructor and appends it
to a list, measured in this run. Each side drops what its previous round kept before it starts:
the floor its list, ours its component. Beside it: the IOPub messages a second of the
component's run.
"""

import os
import queue
import tempfile
import time

from common import compare, report_time

LINES = 20_000
ROUNDS = 15
TIMEOUT = 300

SETUP = """
from corvel_core.components import CorvelComponentGraphNode
from corvel_core.misc.models import CorvelCapturedModel
node = None
"""

# A new component each round, the previous one dropped first: the floor's list of the round
# before goes when its loop starts, and so do the records that the previous component kept.
OURS = f"""
node = None
node = CorvelComponentGraphNode("bench-print", "print_lines",
                                "for i in range({LINES}):\\n    print(f'line {{i:05d}}')")
node.execute()
"""

# A print is two writes, the text and its newline: one record each.
FLOOR = f"""
records = []
for i in range({LINES}):
    text = f'line {{i:05d}}'
    print(text)
    records.append(CorvelCapturedModel(type="stream", name="stdout", text=text))
    records.append(CorvelCapturedModel(type="stream", name="stdout", text="\\n"))
"""


def run_cell(kc, code):
    """Runs code; returns the number of IOPub messages of the request once it is idle."""
    msg_id = kc.execute(code, store_history=False)
    deadline = time.monotonic() + TIMEOUT
    count = 0
    while True:
        try:
            msg = kc.get_iopub_msg(timeout=max(deadline - time.monotonic(), 0.1))
        except queue.Empty:
            raise RuntimeError(f"no idle status for {code!r}") from None
        if msg["parent_header"].get("msg_id") != msg_id:
            continue
        if msg["msg_type"] == "status" and msg["content"]["execution_state"] == "idle":
            break
        if msg["msg_type"] == "error":
            raise RuntimeError("\n".join(msg["content"]["traceback"]))
        count += 1
    reply = kc.get_shell_msg(timeout=TIMEOUT)
    if reply["content"]["status"] != "ok":
        raise RuntimeError(f"{code!r} failed: {reply['content']}")
    return count


def main():
    from jupyter_client.manager import KernelManager

    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, IPYTHONDIR=os.path.join(tmp, "ipython"),
                   JUPYTER_RUNTIME_DIR=os.path.join(tmp, "runtime"))
        km = KernelManager(kernel_name="python3", connection_file=os.path.join(tmp, "k.json"))
        km.start_kernel(env=env, cwd=tmp, extra_arguments=["--HistoryManager.enabled=False"])
        kc = km.client()
        kc.start_channels()
        try:
            kc.wait_for_ready(timeout=120)
            run_cell(kc, SETUP)
            counts = []

            def ours():
                counts.append(run_cell(kc, OURS))

            ours_s, floor_s = compare(ours, lambda: run_cell(kc, FLOOR), rounds=ROUNDS)
            report_time("component.print_lines", ours_s, floor_s, "ms")
            messages = sorted(counts)[len(counts) // 2]
            print(f"  component.print_lines: {messages / ours_s:,.0f} IOPub messages a second "
                  f"({messages} messages a run)", flush=True)
        finally:
            kc.stop_channels()
            km.shutdown_kernel(now=True)
            km.cleanup_resources()


if __name__ == "__main__":
    main()

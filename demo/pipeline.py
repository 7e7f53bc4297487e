"""A three-cell pipeline of code-cell components, run the way the pipeline manager drives them.

Each cell is a component; a child gets its parents' modules and values. The last cell fails
first and shows only the user's own frames; after its code is edited it runs again. Then the
pipeline is exported as a plain script.

Last, the same pipeline runs asynchronously in a process pool inside a kernel, as a notebook
runs it: the workers' output reaches the front end through the relay, labelled as its cell's;
the results are written to the disk cache, and a new kernel process re-creates the pipeline
from its stored form and serves the outputs without running a cell.
"""

import ast
import json
import os
import queue
import re
import sys
import tempfile
import time
from pathlib import Path

from IPython.core.interactiveshell import InteractiveShell

from corvel_core.components import CorvelComponentGraphNode
from corvel_core.misc.templates import ScriptExport

CELLS = [
    ("load", "import statistics\nvalues = [3, 1, 4, 1, 5, 9, 2, 6]\n"
             "print(f'loaded {len(values)} values')"),
    ("stats", "mean = statistics.mean(values)\nspread = statistics.pstdev(values)\n"
              "print('mean', mean)\nmean"),
    ("report", "print(f'report: mean={mean:.3f}, spread={sprad:.3f}')"),
]
FIXED_REPORT = ("print(f'report: mean={mean:.3f}, spread={spread:.3f}')\n"
                "summary = {'mean': round(mean * scale, 2), 'n': len(values)}\nsummary")
PARAMETERS = {"scale": 1}
ANSI = re.compile(r"\x1b\[[0-9;]*m")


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
    print(f"[{node.name}] {node.status.value}")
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


def main():
    shell = InteractiveShell.instance()
    nodes = {}
    for name, code in CELLS:
        node = CorvelComponentGraphNode(identifier=f"cell-{name}", name=name, code=code,
                                        ipython_shell=shell)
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
        env = {k: v for k, v in os.environ.items() if not k.startswith("PYTEST")}
        env.update(IPYTHONDIR=str(directory / "ipython"),
                   JUPYTER_RUNTIME_DIR=str(directory / "runtime"))
        self.manager.start_kernel(env=env, cwd=str(directory),
                                  extra_arguments=["--HistoryManager.enabled=False"])
        self.client = self.manager.client()
        self.client.start_channels()
        self.client.wait_for_ready(timeout=60)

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
        reply = self.client.get_shell_msg(timeout=max(deadline - time.monotonic(), 1))
        if reply["content"]["status"] != "ok":
            raise SystemExit("the kernel failed: " + reply["content"].get("evalue", ""))
        if expression:
            value = reply["content"]["user_expressions"]["x"]
            if value["status"] != "ok":
                raise SystemExit("the kernel failed: " + value.get("evalue", ""))
            return ast.literal_eval(value["data"]["text/plain"])
        return None

    def shutdown(self):
        self.client.stop_channels()
        self.manager.shutdown_kernel(now=True)
        self.manager.cleanup_resources()


def print_report(rows):
    for name, status, spill, last, outputs in rows:
        print(f"[{name}] {status}, disk cache {spill}; outputs: {', '.join(outputs)}; "
              f"last output: {last}")


def pooled(cells):
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        records = str(root / "pipeline.json")
        (root / "first").mkdir()
        (root / "second").mkdir()
        print("\nThe same pipeline in a process pool of a kernel; the workers' output reaches "
              "the front end labelled as its cell's:")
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


if __name__ == "__main__":
    main()
    pooled([(name, code) for name, code in CELLS[:2]] + [("report", FIXED_REPORT)])

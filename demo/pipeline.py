"""A three-cell pipeline of code-cell components, run the way the pipeline manager drives them.

Each cell is a component; a child gets its parents' modules and values. The last cell fails
first and shows only the user's own frames; after its code is edited it runs again. Last, the
pipeline is exported as a plain script.
"""

import re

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


if __name__ == "__main__":
    main()

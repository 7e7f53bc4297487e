"""A component's disk cache against plain diskcache code, measured in this run: writing (up to
the store's "cached" mark) and loading a component with 100 outputs of 10 kB, and one with a
100 MB numpy array. Also the forked writer's peak memory beside the array's size.

The floor does the same required work written plainly with diskcache: the store's layout is
a main store and a sub-store of outputs, so a write opens both, takes the main store's lock
(diskcache.Lock), puts the main entries around the outputs and reads the outcome back; a
load opens both, checks the main entries, lists the sub-store, reads every value and pushes
them into the shell, as a load into a component with a shell does. Both open their stores
with eviction off, as a store whose entries must all stay has to be opened."""

import os
import resource
import shutil
import tempfile

from common import compare, interactive_shell, report_time

SMALL = "import os\n" + "\n".join(f"v{i} = os.urandom(10_000)" for i in range(100))
ARRAY = "import numpy as np\narray = np.random.default_rng(0).random(100_000_000 // 8)"
SUBSTORE = "non_module_outputs"


def rss_kb():
    with open("/proc/self/status") as f:
        for row in f:
            if row.startswith("VmRSS:"):
                return int(row.split()[1])
    return 0


def bench(shell, root, label, code, rounds):
    from corvel_core.components import CorvelComponentGraphNode
    from corvel_core.contrib import diskcache
    from corvel_core.misc import CorvelSpillPhase
    from corvel_core.misc.models import CorvelComponentMetadataModel

    node = CorvelComponentGraphNode(f"bench-{label}", label, code, ipython_shell=shell,
                                    metadata=CorvelComponentMetadataModel(diskcache=True))
    node.execute(send_to_front=False)
    ident, cell = node.id, node.cell_code
    statements, values = dict(node.module_statements), dict(node.non_module_outputs)
    last, captured, summary = node.last_output, node.captured, node._outputs_summary
    updating, cached = CorvelSpillPhase.UPDATING, CorvelSpillPhase.CACHED
    def store(directory):
        return diskcache.Cache(directory=directory, eviction_policy="none")

    ours_dir = os.path.join(root, f"{label}-ours")
    floor_dir = os.path.join(root, f"{label}-floor")

    def write():
        node.write_diskcache(ours_dir)
        assert node.spill_phase == cached

    def raw_write():
        with store(floor_dir) as main:
            with diskcache.Lock(main, ident):
                main.set("status", updating)
                main.set("identifier", ident)
                main.set("code", cell)
                main.set("module_statements", statements)
                main.set("last_output", last)
                with store(os.path.join(floor_dir, SUBSTORE)) as sub:
                    for key, value in values.items():
                        sub.set(key, value)
                main.set("captured", captured)
                main.set("outputs_summary", summary)
            main.set("status", cached)
            assert main.get("status") == cached

    report_time(f"diskcache.write_{label}", *compare(write, raw_write, rounds), "ms")

    reader = CorvelComponentGraphNode(f"bench-{label}", label, code, ipython_shell=shell,
                                      metadata=CorvelComponentMetadataModel(diskcache=True))

    def load():
        assert reader.load_diskcache(ours_dir)

    def raw_load():
        with store(floor_dir) as main:
            assert main.get("status") == cached
            assert main.get("identifier") == ident and main.get("code") == cell
            main.get("outputs_summary")
            outputs = {name: eval(statement)
                       for name, statement in main.get("module_statements").items()}
            with store(os.path.join(floor_dir, SUBSTORE)) as sub:
                for name in list(sub):
                    outputs[name] = sub.get(name)
        shell.push(outputs)

    report_time(f"diskcache.load_{label}", *compare(load, raw_load, rounds), "ms")
    for name in [*statements, *values]:
        shell.user_ns.pop(name, None)
    # The reader shares the writer's store (same identifier): dropping it would take the store
    # with it, and the writer would rightly stop claiming it.
    return node, reader


def main():
    shell = interactive_shell()
    root = tempfile.mkdtemp(prefix="corvel-bench-diskcache-")
    try:
        bench(shell, root, "small", SMALL, 31)
        node, _reader = bench(shell, root, "array", ARRAY, 5)
        # The forked writer of the array: its peak resident memory beyond the kernel's own.
        before = rss_kb()
        process = node.write_diskcache(os.path.join(root, "array-forked"), async_true=True)
        process.join()
        node.join_diskcache_task()
        peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        size = node.non_module_outputs["array"].nbytes
        print(f"diskcache writer of a {size / 2**20:.0f} MiB array: peak resident "
              f"{peak / 1024:.0f} MiB, of which {(peak - before) / 1024:.0f} MiB beyond the "
              f"kernel's {before / 1024:.0f} MiB at the fork", flush=True)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()

"""A component's disk cache against raw diskcache, measured in this run: writing (up to the
store's "cached" mark) and loading a component with 100 outputs of 10 kB, and one with a
100 MB numpy array, against plain set / get of the same values. Also the forked writer's peak
memory beside the array's size."""

import os
import resource
import shutil
import statistics
import tempfile
import time

SMALL = "import os\n" + "\n".join(f"v{i} = os.urandom(10_000)" for i in range(100))
ARRAY = "import numpy as np\narray = np.random.default_rng(0).random(100_000_000 // 8)"


def median_seconds(body, rounds, before=None):
    times = []
    for _ in range(rounds):
        if before:
            before()
        start = time.perf_counter()
        body()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def line(label, ours, floor):
    print(f"bench {label}: {ours * 1e3:.2f} ms, floor {floor * 1e3:.2f} ms, "
          f"ratio {ours / floor:.2f}", flush=True)


def rss_kb():
    with open("/proc/self/status") as f:
        for row in f:
            if row.startswith("VmRSS:"):
                return int(row.split()[1])
    return 0


def bench(shell, root, label, code, rounds):
    from corvel_core.components import CorvelComponentGraphNode
    from corvel_core.contrib import diskcache
    from corvel_core.misc.models import CorvelComponentMetadataModel

    node = CorvelComponentGraphNode(f"bench-{label}", label, code, ipython_shell=shell,
                                    metadata=CorvelComponentMetadataModel(diskcache=True))
    node.execute(send_to_front=False)
    values = dict(node.non_module_outputs)
    ours_dir = os.path.join(root, f"{label}-ours")
    floor_dir = os.path.join(root, f"{label}-floor")

    def write():
        node.write_diskcache(ours_dir)
        assert node.spill_phase.value == "cached"

    def raw_write():
        with diskcache.Cache(directory=floor_dir) as cache:
            for key, value in values.items():
                cache.set(key=key, value=value)

    write_ours = median_seconds(write, rounds)
    write_floor = median_seconds(raw_write, rounds)
    line(f"diskcache.write_{label}", write_ours, write_floor)

    reader = CorvelComponentGraphNode(f"bench-{label}", label, code, ipython_shell=shell,
                                      metadata=CorvelComponentMetadataModel(diskcache=True))

    def load():
        assert reader.load_diskcache(ours_dir)

    def raw_load():
        with diskcache.Cache(directory=floor_dir) as cache:
            for key in values:
                cache.get(key)

    load_ours = median_seconds(load, rounds)
    load_floor = median_seconds(raw_load, rounds)
    line(f"diskcache.load_{label}", load_ours, load_floor)
    for name in values:
        shell.user_ns.pop(name, None)
    return node


def main():
    from IPython.core.interactiveshell import InteractiveShell
    from traitlets.config import Config

    config = Config()
    config.HistoryManager.hist_file = ":memory:"
    shell = InteractiveShell.instance(config=config)
    root = tempfile.mkdtemp(prefix="corvel-bench-diskcache-")
    try:
        bench(shell, root, "small", SMALL, 15)
        node = bench(shell, root, "array", ARRAY, 5)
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

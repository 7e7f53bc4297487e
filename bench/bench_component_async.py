"""A component's execute_async round trip, up to its result loaded by the pool's callback,
against execute_in_process of the same request through the same spawn pool, measured in this
run."""

import multiprocessing
import statistics
import time

import cloudpickle

CELL = "x = 1\nx"
ROUNDS = 40


def median_seconds(body, rounds):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        body()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    from IPython.core.interactiveshell import InteractiveShell
    from traitlets.config import Config

    from corvel_core.components import CorvelComponentGraphNode
    from corvel_core.executors.node_runner import execute_in_process
    from corvel_core.misc.models import CorvelExecutionRequestModel

    config = Config()
    config.HistoryManager.hist_file = ":memory:"
    shell = InteractiveShell.instance(config=config)
    node = CorvelComponentGraphNode("bench-async", "bench", CELL, ipython_shell=shell)
    metadata = {"component_id": node.id, "component_name": node.name}

    with multiprocessing.get_context("spawn").Pool(1) as pool:
        def ours():
            node.execute_async(pool).wait(120)
            assert node.last_output == 1

        def floor():
            request = CorvelExecutionRequestModel(cell_code=CELL, module_statements={},
                                                  non_module_inputs={}, parameters=None)
            raw = pool.apply_async(execute_in_process,
                                   (0, cloudpickle.dumps(request), True, False, metadata)).get(120)
            assert cloudpickle.loads(raw).result.last_output == 1

        ours()  # the first job starts the worker's kernel
        floor()
        value = median_seconds(ours, ROUNDS)
        base = median_seconds(floor, ROUNDS)
    print(f"bench component.execute_async: {value * 1e3:.2f} ms, floor {base * 1e3:.2f} ms, "
          f"ratio {value / base:.2f}", flush=True)


if __name__ == "__main__":
    main()

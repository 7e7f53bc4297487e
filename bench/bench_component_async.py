"""A component's execute_async round trip, up to its result loaded by the pool's callback,
against execute_in_process of the same request through the same spawn pool, measured in this
run."""

import multiprocessing

import cloudpickle

from common import compare, interactive_shell, report_time

CELL = "x = 1\nx"
ROUNDS = 40


def main():
    from corvel_core.components import CorvelComponentGraphNode
    from corvel_core.executors.node_runner import execute_in_process
    from corvel_core.misc.models import CorvelExecutionRequestModel

    shell = interactive_shell()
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

        # The first job of each side starts the worker's kernel and warms its imports.
        report_time("component.execute_async", *compare(ours, floor, rounds=ROUNDS), "ms")


if __name__ == "__main__":
    main()

"""A component's synchronous execute of a trivial cell against execute_in_shell of the same
request in the same shell: the cost of the component around the run (status changes, the
request record, taking the result in, pushing the outputs)."""

import statistics
import time

CELL = "x = 1"
ROUNDS = 400


def main():
    from IPython.core.interactiveshell import InteractiveShell
    from traitlets.config import Config

    from corvel_core.components import CorvelComponentGraphNode
    from corvel_core.executors.node_runner import execute_in_shell
    from corvel_core.misc.models import CorvelExecutionRequestModel

    config = Config()
    config.HistoryManager.hist_file = ":memory:"
    shell = InteractiveShell.instance(config=config)
    node = CorvelComponentGraphNode("bench-component", "bench", CELL, ipython_shell=shell)
    request = CorvelExecutionRequestModel(cell_code=CELL, module_statements={},
                                          non_module_inputs={}, parameters=None)
    metadata = {"component_id": node.id, "component_name": node.name}

    def ours():
        node.execute(send_to_front=False)

    def floor():
        execute_in_shell(ipython_shell=shell, request=request, send_to_front=False,
                         verbose=False, metadata=metadata)

    for body in (ours, floor):  # warm up
        for _ in range(20):
            body()
    # Interleaved, so drifts of the machine hit both alike.
    times = {ours: [], floor: []}
    for _ in range(ROUNDS):
        for body in (ours, floor):
            start = time.perf_counter()
            body()
            times[body].append(time.perf_counter() - start)
    value, base = statistics.median(times[ours]), statistics.median(times[floor])
    print(f"bench component.execute: {value * 1e6:.1f} us, floor {base * 1e6:.1f} us, "
          f"ratio {value / base:.2f}", flush=True)


if __name__ == "__main__":
    main()

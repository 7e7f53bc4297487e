"""A component's synchronous execute of a trivial cell against execute_in_shell of the same
request in the same shell: the cost of the component around the run (status changes, the
request record, taking the result in, pushing the outputs)."""

from common import compare, interactive_shell, report_time

CELL = "x = 1"
ROUNDS = 400


def main():
    from corvel_core.components import CorvelComponentGraphNode
    from corvel_core.executors.node_runner import execute_in_shell
    from corvel_core.misc.models import CorvelExecutionRequestModel

    shell = interactive_shell()
    node = CorvelComponentGraphNode("bench-component", "bench", CELL, ipython_shell=shell)
    request = CorvelExecutionRequestModel(cell_code=CELL, module_statements={},
                                          non_module_inputs={}, parameters=None)
    metadata = {"component_id": node.id, "component_name": node.name}

    def ours():
        node.execute(send_to_front=False)

    def floor():
        execute_in_shell(ipython_shell=shell, request=request, send_to_front=False,
                         verbose=False, metadata=metadata)

    report_time("component.execute", *compare(ours, floor, rounds=ROUNDS, warmup=20), "us")


if __name__ == "__main__":
    main()

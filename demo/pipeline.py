"""A small pipeline of three cells, run the way the pipeline manager drives them.

The first two cells run in an interactive shell, the third in a spawned pool
worker whose display output comes back through the relay; each child gets its
parents' modules and values. Last, the pipeline is exported as a plain script.
"""

import multiprocessing
import time
from http import HTTPStatus

import cloudpickle
from IPython.core.interactiveshell import InteractiveShell

from corvel_core.executors.node_runner import execute_in_process, execute_in_shell
from corvel_core.ipython.iosub_relay import CorvelIosubRelay
from corvel_core.misc.models import CorvelExecutionRequestModel
from corvel_core.misc.templates import ScriptExport

CELLS = [
    ("load", "import statistics\nvalues = [3, 1, 4, 1, 5, 9, 2, 6]\n"
             "print(f'loaded {len(values)} values')"),
    ("stats", "mean = statistics.mean(values)\nspread = statistics.pstdev(values)\n"
              "print('mean', mean)\nmean"),
    ("report", "print(f'report: mean={mean:.3f}, spread={spread:.3f}')\n"
               "summary = {'mean': round(mean, 2), 'n': len(values)}\nsummary"),
]
PARAMETERS = {"scale": 1}


def show(name, response):
    result = response.result
    print(f"[{name}] status {int(response.status)}")
    if response.status == HTTPStatus.INTERNAL_SERVER_ERROR:
        print("\n".join(result.exception_msg))
        raise SystemExit(1)
    for record in result.captured or []:
        text = record.text if record.type == "stream" else record.data
        print(f"[{name}]   captured {record.type}: {text!r}")
    print(f"[{name}]   modules {sorted(result.module_statements or {})}, "
          f"values {sorted(result.non_module_outputs)}, last output {result.last_output!r}")


def main():
    shell = InteractiveShell.instance()
    modules, values = {}, {}

    # Cells one and two: in the shell, each with its parents' outputs.
    for name, code in CELLS[:2]:
        request = CorvelExecutionRequestModel(cell_code=code, module_statements=modules,
                                              non_module_inputs=values, parameters=PARAMETERS)
        response = execute_in_shell(shell, request, send_to_front=False,
                                    metadata={"component_id": name, "component_name": name})
        show(name, response)
        modules.update(response.result.module_statements or {})
        values.update(response.result.non_module_outputs)

    # Cell three: in a spawned pool worker; its prints travel back through the relay.
    name, code = CELLS[2]
    relay = CorvelIosubRelay(ipython_shell=None)
    relay.start()
    pool = multiprocessing.get_context("spawn").Pool(1)
    try:
        request = CorvelExecutionRequestModel(cell_code=code, module_statements=modules,
                                              non_module_inputs=values, parameters=PARAMETERS)
        job = pool.apply_async(execute_in_process,
                               (relay.iosub_port, cloudpickle.dumps(request), True, False,
                                {"component_id": name, "component_name": name}))
        show(name, cloudpickle.loads(job.get(120)))
        time.sleep(0.5)  # let the relay print the worker's last lines before it closes
    finally:
        pool.terminate()
        pool.join()
        relay.close()

    print("\nExported script:\n")
    print(ScriptExport().render(pipeline_name="demo", parameters=PARAMETERS,
                                components=[{"id": n, "name": n, "code": c} for n, c in CELLS]))


if __name__ == "__main__":
    main()

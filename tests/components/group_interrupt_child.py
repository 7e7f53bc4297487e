"""A kernel, modelled: a process in a session of its own whose SIGINT handler, as a kernel's,
interrupts only what it runs (here it records the interrupt in the file argv[3]). It runs a
component whose output waits at the gate in the directory argv[2], starts an asynchronous
disk-cache write into argv[1], says "writing" once the writer waits at the gate, and joins the
writer when its standard input says "join". Prints the spill phase and whether the writer was
interrupted, as JSON."""

import json
import os
import pathlib
import signal
import sys

from IPython.core.interactiveshell import InteractiveShell

from corvel_core.components import CorvelComponentGraphNode
from corvel_core.misc.models import CorvelComponentMetadataModel
from node_helpers import Gate
from helpers import poll


def main():
    store, gate_dir, kernel_marker = sys.argv[1:4]
    signal.signal(signal.SIGINT, lambda *_: pathlib.Path(kernel_marker).touch())
    shell = InteractiveShell.instance()
    gate = Gate(gate_dir)
    node = CorvelComponentGraphNode("grouped", "grouped", "kept = 1\ng = value",
                                    metadata=CorvelComponentMetadataModel(diskcache=True),
                                    ipython_shell=shell)
    node.execute(non_module_inputs={"value": gate}, send_to_front=False)
    gate.close()
    node.write_diskcache(store, True)
    assert poll(lambda: os.path.exists(gate.started), 60)
    print("writing", flush=True)
    assert sys.stdin.readline().strip() == "join"
    node.join_diskcache_task()
    print(json.dumps({"spill": node.spill_phase.value,
                      "writer_interrupted": os.path.exists(gate.interrupted)}), flush=True)


if __name__ == "__main__":
    main()

"""A process whose files may not grow past a limit (RLIMIT_FSIZE, with SIGXFSZ ignored, so a
write past it fails with EFBIG instead of ending the process), where one component writes its
disk cache: argv names the outputs, the road ("inline" or "forked writer") and the directory.
It prints what it saw as one JSON line."""

import json
import os
import resource
import signal
import sys

LIMIT = 1 << 20
CELLS = {
    "an output's value file": "big = bytes(4 << 20)\nsmall = 1",
    "the outputs' database": "import os\n" + "\n".join(
        f"v{i} = os.urandom(20_000)" for i in range(200)),
    "the last output's value file": "small = 1\nbytes(4 << 20)",
}


def main():
    case, road, directory = sys.argv[1:4]
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (LIMIT, LIMIT))
    from IPython.core.interactiveshell import InteractiveShell
    from traitlets.config import Config

    from corvel_core.components import CorvelComponentGraphNode
    from corvel_core.misc.models import CorvelComponentMetadataModel

    config = Config()
    config.HistoryManager.enabled = False
    shell = InteractiveShell.instance(config=config)
    node = CorvelComponentGraphNode("limited", "limited", CELLS[case], ipython_shell=shell,
                                    metadata=CorvelComponentMetadataModel(diskcache=True))
    node.execute(send_to_front=False)
    seen = {"error": None}
    try:
        process = node.write_diskcache(directory, road == "forked writer")
        if process is not None:
            node.join_diskcache_task()
    except Exception as error:  # noqa: BLE001 - reported to the test
        seen["error"] = {"type": type(error).__name__, "errno": getattr(error, "errno", None),
                         "filename": getattr(error, "filename", None),
                         "chained": error.__cause__ is not None or error.__context__ is not None}
    seen["spill"] = node.spill_phase.value
    # What the failed write left, before the component's next change clears its store.
    seen["files"] = sorted(os.path.relpath(os.path.join(root, name), directory)
                           for root, _, names in os.walk(directory) for name in names)
    from corvel_core.contrib import diskcache

    with diskcache.Cache(directory=directory) as main:
        status = main.get("status")
        seen["stored"] = None if status is None else status.value
    # The component goes on: a new run, and a write that fits under the limit.
    node.cell_code = "small = 2"
    node.execute(send_to_front=False)
    node.write_diskcache(directory + "-small", road == "forked writer")
    node.join_diskcache_task()
    seen["after"] = node.spill_phase.value
    sys.stdout.write(json.dumps(seen) + "\n")
    sys.stdout.flush()
    # Dropping it clears its stores, also under the limit, printing nothing.
    del node


if __name__ == "__main__":
    main()

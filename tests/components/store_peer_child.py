"""Another process at a component's store: argv[1] is what it does to the store in argv[2],
with the stored form of the component that the test's process wrote there in argv[3]:

- "empty": re-creates that component from its stored form (taking the store) and clears it,
  keeping the files;
- "rewrite": a component of the same identifier runs the same cell and writes the store anew.

With argv[4] == "hold" it keeps a connection to the store open from before the change until
its standard input closes, so the change stays in the store's log and the database file
itself is not written. It prints "changed" once the change is made, and ends with os._exit:
the store stays as the change left it."""

import os
import sys


def main():
    action, directory, record = sys.argv[1:4]
    hold = sys.argv[4:] == ["hold"]
    from IPython.core.interactiveshell import InteractiveShell
    from traitlets.config import Config

    from corvel_core.components import CorvelComponentGraphNode
    from corvel_core.contrib import diskcache
    from corvel_core.misc.models import CorvelComponentMetadataModel, CorvelComponentModel

    config = Config()
    config.HistoryManager.enabled = False
    shell = InteractiveShell.instance(config=config)
    with open(record) as f:
        model = CorvelComponentModel.model_validate_json(f.read())
    kept = diskcache.Cache(directory=directory, eviction_policy="none") if hold else None
    if action == "empty":
        node = CorvelComponentGraphNode.from_model(model)
        assert node.spill_phase.value == "cached", node.spill_phase
        node.clear_diskcache()
    else:
        node = CorvelComponentGraphNode(model.identifier, model.name, model.code,
                                        ipython_shell=shell,
                                        metadata=CorvelComponentMetadataModel(diskcache=True))
        node.execute(send_to_front=False)
        node.write_diskcache(directory)
        assert node.spill_phase.value == "cached", node.spill_phase
    sys.stdout.write("changed\n")
    sys.stdout.flush()
    if kept is not None:
        sys.stdin.read()
    os._exit(0)


if __name__ == "__main__":
    main()

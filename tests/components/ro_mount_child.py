"""Run in a mount namespace of its own (unshare --mount): binds argv[1] on argv[2], writes a
component's store there, makes the bind read-only and re-creates the component from its stored
form, then loads the store into another component. Prints what it saw as one JSON line."""

import contextlib
import io
import json
import os
import subprocess
import sys


def main():
    source, mount = sys.argv[1:3]
    subprocess.run(["mount", "--bind", source, mount], check=True)
    from IPython.core.interactiveshell import InteractiveShell
    from traitlets.config import Config

    from corvel_core.components import CorvelComponentGraphNode
    from corvel_core.misc.models import CorvelComponentMetadataModel

    config = Config()
    config.HistoryManager.enabled = False
    shell = InteractiveShell.instance(config=config)
    directory = os.path.join(mount, "store")
    node = CorvelComponentGraphNode("mounted", "mounted", "x = 1\nx", ipython_shell=shell,
                                    metadata=CorvelComponentMetadataModel(diskcache=True))
    node.execute(send_to_front=False)
    node.write_diskcache(directory)
    model = node.to_model()
    subprocess.run(["mount", "-o", "remount,bind,ro", mount], check=True)
    seen = {}
    said = io.StringIO()
    with contextlib.redirect_stderr(said):
        rebuilt = CorvelComponentGraphNode.from_model(model)
    seen["rebuilt"] = [rebuilt.status.value, rebuilt.spill_phase.value]
    seen["said"] = said.getvalue()
    other = CorvelComponentGraphNode("mounted", "mounted", "x = 1\nx", ipython_shell=shell,
                                     metadata=CorvelComponentMetadataModel(diskcache=True))
    try:
        other.load_diskcache(directory)
        seen["load"] = None
    except OSError as error:
        seen["load"] = [type(error).__name__, error.errno, error.strerror, error.filename]
    sys.stdout.write(json.dumps(seen) + "\n")
    sys.stdout.flush()


if __name__ == "__main__":
    main()

"""A process running the kernel application with its output socket connected to the test's
SUB socket, where components run and talk to the front end as they do in a notebook."""

import json
import sys
import time
from pathlib import Path

DEADLINE = 60.0


def main():
    port, work = int(sys.argv[1]), Path(sys.argv[2])
    from corvel_core.components import CorvelComponentGraphNode
    from corvel_core.ipython import CorvelIPShellLauncher

    app = CorvelIPShellLauncher.instance()
    app.initialize(argv=["--shell=0", f"--iopub={port}", "--control=0", "--stdin=0"],
                   iopub_mode="connect")
    shell = app.shell
    # Probes until the test sees them: a PUB socket that just connected drops what it sends
    # before the subscription has arrived.
    end = time.monotonic() + DEADLINE
    while not (work / "go").exists() and time.monotonic() < end:
        shell.display_pub.publish(data={"text/plain": "probe"}, metadata={})
        time.sleep(0.05)

    good = CorvelComponentGraphNode("comp-ok", "answer", "answer = 6 * 7\nprint('told')\nanswer")
    bad = CorvelComponentGraphNode("comp-bad", "broken", "raise ValueError('no answer')")
    results = {"good": good.execute(), "bad": bad.execute(),
               "bad_lines": bad.exception_msg, "count": shell.execution_count}
    (work / "result.json").write_text(json.dumps(results))
    end = time.monotonic() + DEADLINE
    while not (work / "stop").exists() and time.monotonic() < end:
        time.sleep(0.05)


if __name__ == "__main__":
    main()

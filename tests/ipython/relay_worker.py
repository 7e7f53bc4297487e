"""Pool-worker side of the relay tests (imported by spawned processes)."""

import time

DEADLINE = 30.0
PROBE = {"text/plain": "probe"}


def publish_to_relay(port, ready, done, items):
    """Start the kernel application connected to the relay's port, publish probes
    until the test has seen one, then publish the given items in order."""
    from corvel_core.ipython import CorvelIPShellLauncher

    app = CorvelIPShellLauncher.instance()
    app.initialize(argv=["--shell=0", f"--iopub={port}", "--control=0", "--stdin=0"],
                   iopub_mode="connect")
    pub = app.shell.display_pub
    end = time.monotonic() + DEADLINE
    while not ready.wait(0.02):
        if time.monotonic() > end:
            return
        pub.publish(data=PROBE)
    for kind, payload in items:
        if kind == "clear":
            pub.clear_output(wait=payload)
        else:
            pub.publish(**payload)
    done.wait(DEADLINE)

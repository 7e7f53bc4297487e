"""A process that starts the kernel application, as a pool worker or a component
does, and reports through files in its work directory."""

import json
import sys
import time
from pathlib import Path

DEADLINE = 30.0


def write(path, data):
    tmp = path.with_suffix(".tmp")
    tmp.write_text(json.dumps(data))
    tmp.rename(path)


def publish_until(shell, tag, stop):
    end = time.monotonic() + DEADLINE
    i = 0
    while not stop.exists() and time.monotonic() < end:
        shell.display_pub.publish(data={"text/plain": f"{tag} {i}"}, metadata={"tag": tag})
        i += 1
        time.sleep(0.02)


def argv(port, *extra):
    return ["--shell=0", f"--iopub={port}", "--control=0", "--stdin=0", *extra]


def main():
    mode, work = sys.argv[1], Path(sys.argv[2])
    import os

    from corvel_core.ipython import (
        CorvelIPShellLauncher,
        get_ipython_shell,
        is_io_redirected,
        is_zmq_ipython_shell,
    )

    app = CorvelIPShellLauncher.instance()
    if mode == "bind":
        app.initialize(argv=argv(0, *sys.argv[3:]))
        shell = app.shell
        write(work / "info.json", {
            "pid": os.getpid(), "iopub_port": app.iopub_port, "ports": list(app._ports.items()),
            "mode": app._iopub_mode, "connection_file": app.connection_file,
            "execution_count": shell.execution_count,
            "matplotlib_bound": "matplotlib" in shell.user_ns,
            "descriptors": {fd: os.readlink(f"/proc/self/fd/{fd}") for fd in (1, 2)},
        })
        publish_until(shell, "bind", work / "stop")
    elif mode == "connect":
        first, second = int(sys.argv[3]), int(sys.argv[4])
        app.initialize(argv=argv(first), iopub_mode="connect")
        write(work / "first.json", {"iopub_port": app.iopub_port, "mode": app._iopub_mode})
        publish_until(app.shell, "first", work / "go-second")
        shell = app.shell
        # A reused worker: the same port again, then another one.
        app.initialize(argv=argv(first), iopub_mode="connect")
        app.initialize(argv=argv(second), iopub_mode="connect")
        # The same port spelled as the base class's parser reads it.
        app.initialize(argv=["--iopub", str(second)], iopub_mode="connect")
        write(work / "second.json", {"iopub_port": app.iopub_port, "same_shell": app.shell is shell})
        publish_until(app.shell, "second", work / "go-third")
        # Back to an output port of its own.
        app.initialize(argv=argv(0))
        own = app.iopub_port
        # A reused worker without a relay keeps the port of its own.
        app.initialize(argv=argv(0))
        write(work / "third.json", {"iopub_port": app.iopub_port, "mode": app._iopub_mode,
                                    "first_own": own})
        publish_until(app.shell, "third", work / "stop")
    elif mode == "component":
        # What a component does in a process without a shell.
        app.initialize()
        app.reset_io()
        shell = app.shell
        result = shell.run_cell("answer = 6 * 7", store_history=False)
        write(work / "info.json", {
            "mode": app._iopub_mode, "found": get_ipython_shell() is shell,
            "stdout_restored": sys.stdout is sys.__stdout__,
            "answer": shell.user_ns.get("answer"), "ok": result.success})
    elif mode == "broken":
        # The first initialisation fails, and later ones say so: its output port is taken
        # ("port"), or this process made a plain shell of its own, so the kernel's cannot be
        # made ("shell").
        import zmq

        taken = zmq.Context().socket(zmq.PUB)
        port = taken.bind_to_random_port("tcp://127.0.0.1")
        if sys.argv[3] == "shell":
            from IPython.core.interactiveshell import InteractiveShell

            InteractiveShell.instance()
            port = 0
        errors = []
        for call in (lambda: app.initialize(argv=argv(port)),
                     lambda: app.initialize(argv=argv(0)),
                     lambda: app.initialize()):
            try:
                call()
                errors.append(None)
            except Exception as exc:
                errors.append(type(exc).__name__)
        write(work / "info.json", {"errors": errors})
        os._exit(0)  # the half-made kernel's sockets would hold up the exit
    elif mode == "utils":
        before = {"shell_is_none": get_ipython_shell() is None,
                  "zmq": is_zmq_ipython_shell(ipython_shell=None),
                  "redirected": is_io_redirected()}
        app.initialize(argv=argv(0))
        shell = get_ipython_shell()
        during = {"same_shell": shell is app.shell,
                  "zmq": is_zmq_ipython_shell(ipython_shell=shell),
                  "redirected": is_io_redirected()}
        app.reset_io()
        after = {"zmq": is_zmq_ipython_shell(ipython_shell=shell), "redirected": is_io_redirected()}
        write(work / "info.json", {"before": before, "during": during, "after": after})


if __name__ == "__main__":
    main()

"""The kernel application: started in subprocesses with its output socket bound or
connected, re-initialised in a reused process, and its socket and logging pieces
against real ZMQ sockets."""

import logging
import stat
import threading

import pytest
import zmq

from kernel_helpers import parse, read_json, receive_until, stop_iopub_thread, wait_for
from corvel_core.ipython import CorvelIPShellLauncher

CONNECT_LINE = "To connect another client to this kernel, use:"
CTRL_C_HINT = "NOTE: When using the `ipython kernel` entry point, Ctrl-C will not work."


def is_display(tag):
    return lambda topic, msg_type, content: (
        topic == "display_data" and msg_type == "display_data"
        and content["data"]["text/plain"].startswith(tag + " ")
        and content["metadata"] == {"tag": tag})


# --- kernels in subprocesses -------------------------------------------------------

@pytest.mark.parametrize("extra,printed", [([], False), (["--log-level=20"], True)],
                         ids=["warn", "info"])
def test_bound_kernel_publishes_on_its_own_port(kernel_child, zmq_context, extra, printed):
    proc, work = kernel_child("bind", *extra)
    info = read_json(work / "info.json")
    assert info["mode"] == "bind"
    port = info["iopub_port"]
    assert [k for k, _ in info["ports"]] == ["shell", "iopub", "stdin", "hb", "control"]
    assert dict(info["ports"])["iopub"] == port > 0
    # The start-up cell is not in the history, and matplotlib is not installed here.
    assert info["execution_count"] == 1
    assert info["matplotlib_bound"] is False

    sub = zmq_context.socket(zmq.SUB)
    sub.setsockopt_string(zmq.SUBSCRIBE, "")
    sub.connect(f"tcp://127.0.0.1:{port}")
    receive_until(sub, is_display("bind"))
    (work / "stop").touch()
    assert proc.wait(timeout=30) == 0

    out = (work / "stdout").read_text()
    lines = [CONNECT_LINE, f"    --existing kernel-{info['pid']}.json"]
    assert info["connection_file"] == f"kernel-{info['pid']}.json"
    if printed:
        assert CTRL_C_HINT in out
        assert "\n".join(lines) + "\n" in out
        assert out.index(CTRL_C_HINT) < out.index(CONNECT_LINE)
    else:
        assert CTRL_C_HINT not in out and CONNECT_LINE not in out


@pytest.mark.parametrize("extra,taken_over", [
    ([], False), (["--IPKernelApp.capture_fd_output=True"], True)], ids=["default", "capture"])
def test_kernel_leaves_the_process_descriptors_unless_told_to_capture(kernel_child, extra,
                                                                    taken_over):
    proc, work = kernel_child("bind", *extra)
    info = read_json(work / "info.json")
    (work / "stop").touch()
    assert proc.wait(timeout=30) == 0
    links = {int(fd): link for fd, link in info["descriptors"].items()}
    if taken_over:
        assert all(link.startswith("pipe:") for link in links.values())
    else:
        assert links == {1: str(work / "stdout"), 2: str(work / "stderr")}


def test_connected_kernel_reaches_the_given_port_and_moves_on_reinitialisation(
        kernel_child, zmq_context):
    subs = []
    for _ in range(2):
        sub = zmq_context.socket(zmq.SUB)
        subs.append((sub, sub.bind_to_random_port("tcp://127.0.0.1")))
        sub.setsockopt_string(zmq.SUBSCRIBE, "")
    (first, first_port), (second, second_port) = subs

    proc, work = kernel_child("connect", first_port, second_port)
    assert read_json(work / "first.json") == {"iopub_port": first_port, "mode": "connect"}
    receive_until(first, is_display("first"))

    (work / "go-second").touch()
    assert read_json(work / "second.json") == {"iopub_port": second_port, "same_shell": True}
    receive_until(second, is_display("second"))

    (work / "go-third").touch()
    third = read_json(work / "third.json")
    assert third["mode"] == "bind" and third["iopub_port"] not in (0, first_port, second_port)
    assert third["first_own"] == third["iopub_port"]
    own = zmq_context.socket(zmq.SUB)
    own.setsockopt_string(zmq.SUBSCRIBE, "")
    own.connect(f"tcp://127.0.0.1:{third['iopub_port']}")
    receive_until(own, is_display("third"))
    (work / "stop").touch()
    assert proc.wait(timeout=30) == 0

    # Once moved, nothing of the second phase went to the first port.
    stray = []
    while first.poll(200):
        stray.append(parse(first.recv_multipart()))
    assert not [content for _, _, content in stray if content["metadata"]["tag"] != "first"]


@pytest.mark.parametrize("cause,first", [("port", "ZMQError"),
                                         ("shell", "MultipleInstanceError")])
def test_failed_first_initialisation_is_not_retried(kernel_child, cause, first):
    proc, work = kernel_child("broken", cause)
    info = read_json(work / "info.json")
    assert proc.wait(timeout=30) == 0
    assert info["errors"] == [first, "RuntimeError", "RuntimeError"]


def test_component_road_without_arguments(kernel_child):
    proc, work = kernel_child("component")
    info = read_json(work / "info.json")
    assert proc.wait(timeout=30) == 0
    assert info == {"mode": "bind", "found": True, "stdout_restored": True, "answer": 42,
                    "ok": True}


def test_kernel_tests_in_a_kernel_process(kernel_child):
    proc, work = kernel_child("utils")
    info = read_json(work / "info.json")
    assert proc.wait(timeout=30) == 0
    assert info["before"] == {"shell_is_none": True, "zmq": False, "redirected": False}
    assert info["during"] == {"same_shell": True, "zmq": True, "redirected": True}
    assert info["after"] == {"zmq": True, "redirected": False}


# --- pieces of the application, in this process ------------------------------------

@pytest.fixture
def app(tmp_path):
    app = CorvelIPShellLauncher()
    app.ip = "127.0.0.1"
    app.transport = "tcp"
    app.log = logging.getLogger("corvel.tests.launcher")
    app.log.setLevel(logging.DEBUG)
    return app


def deliver(pub, sub, payload=b"ping"):
    """Send on pub until sub receives (the connection may take a moment)."""
    def attempt():
        pub.send_multipart([b"topic", payload])
        return sub.poll(20) and sub.recv_multipart() == [b"topic", payload]
    wait_for(attempt, interval=0)


def test_connect_tcp_port(app, zmq_context, sub_socket):
    sub, port = sub_socket
    pub = zmq_context.socket(zmq.PUB)
    assert app._connect_socket(pub, port) == port
    deliver(pub, sub)


def test_connect_tcp_port_zero_binds_a_random_port(app, zmq_context):
    pub = zmq_context.socket(zmq.PUB)
    port = app._connect_socket(pub, 0)
    assert isinstance(port, int) and port > 0
    assert pub.getsockopt_string(zmq.LAST_ENDPOINT) == f"tcp://127.0.0.1:{port}"
    sub = zmq_context.socket(zmq.SUB)
    sub.setsockopt_string(zmq.SUBSCRIBE, "")
    sub.connect(f"tcp://127.0.0.1:{port}")
    deliver(pub, sub)


def test_ipc_port_zero_binds_the_first_free_number(app, zmq_context, tmp_path):
    app.transport = "ipc"
    app.ip = str(tmp_path / "kernel")
    for n in (1, 2):
        (tmp_path / f"kernel-{n}").touch()
    pub = zmq_context.socket(zmq.PUB)
    assert app._connect_socket(pub, 0) == 3
    assert pub.getsockopt_string(zmq.LAST_ENDPOINT) == f"ipc://{tmp_path}/kernel-3"
    assert stat.S_ISSOCK((tmp_path / "kernel-3").stat().st_mode)
    assert all(stat.S_ISREG((tmp_path / f"kernel-{n}").stat().st_mode) for n in (1, 2))


def test_ipc_positive_port_connects(app, zmq_context, tmp_path):
    app.transport = "ipc"
    app.ip = str(tmp_path / "kernel")
    sub = zmq_context.socket(zmq.SUB)
    sub.setsockopt_string(zmq.SUBSCRIBE, "")
    sub.bind(f"ipc://{tmp_path}/kernel-7")
    pub = zmq_context.socket(zmq.PUB)
    assert app._connect_socket(pub, 7) == 7
    deliver(pub, sub)


@pytest.mark.parametrize("port", ["7", 7.0, None, True])
def test_connect_socket_port_must_be_int(app, zmq_context, port):
    with pytest.raises(TypeError):
        app._connect_socket(zmq_context.socket(zmq.PUB), port)


@pytest.mark.parametrize("port", [65536, 2**63, 2**70])
def test_connect_socket_port_out_of_range_is_refused_by_name(app, zmq_context, port):
    with pytest.raises(ValueError, match="port"):
        app._connect_socket(zmq_context.socket(zmq.PUB), port)


@pytest.fixture
def started_iopub(app, zmq_context):
    yield app
    thread = app.iopub_thread
    if thread is not None:
        stop_iopub_thread(thread)


@pytest.mark.parametrize("mode", ["bind", "connect", "neither"])
def test_init_iopub(started_iopub, zmq_context, sub_socket, caplog, mode):
    app = started_iopub
    sub, port = sub_socket
    app._iopub_mode = mode
    app.iopub_port = {"bind": 0, "connect": port, "neither": 5}[mode]
    with caplog.at_level(logging.DEBUG, logger=app.log.name):
        app.init_iopub(zmq_context)
    assert app.iopub_thread.thread.is_alive()
    assert app.iopub_socket is app.iopub_thread.background_socket
    assert app.iopub_thread.socket.linger == 1000
    assert f"iopub PUB Channel on port: {app.iopub_port}" in caplog.messages

    if mode == "neither":
        assert app.iopub_port == 5
        assert app.iopub_thread.socket.getsockopt_string(zmq.LAST_ENDPOINT) == ""
        return
    if mode == "bind":
        assert app.iopub_port > 0
        sub.connect(f"tcp://127.0.0.1:{app.iopub_port}")
    else:
        assert app.iopub_port == port
    deliver(app.iopub_socket, sub)


@pytest.mark.parametrize("connection_file,connection_dir,tail", [
    ("kernel-1.json", "/run/k", "kernel-1.json"),
    ("/run/k/kernel-1.json", "/run/k", "kernel-1.json"),
    ("/run/k/kernel-1.json", "/run/k/", "/run/k/kernel-1.json"),
])
@pytest.mark.parametrize("log_level,parent_handle,printed", [
    (10, 0, True), (20, 0, True), (30, 0, False), (10, 3, False)])
def test_log_connection_info(app, capfd, caplog, connection_file, connection_dir, tail,
                             log_level, parent_handle, printed):
    app.connection_file = connection_file
    app.connection_dir = connection_dir
    app.log_level = log_level
    app.parent_handle = parent_handle
    app.shell_port, app.iopub_port, app.stdin_port, app.hb_port, app.control_port = 1, 2, 3, 4, 5
    lines = [CONNECT_LINE, "    --existing " + tail]
    with caplog.at_level(logging.DEBUG, logger=app.log.name):
        app.log_connection_info()
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.INFO] == lines
    out = capfd.readouterr().out
    if printed:
        assert out.startswith(CTRL_C_HINT)
        assert out.endswith("\n" + "\n".join(lines) + "\n")
    else:
        assert out == ""
    assert list(app._ports.items()) == [
        ("shell", 1), ("iopub", 2), ("stdin", 3), ("hb", 4), ("control", 5)]


@pytest.mark.parametrize("argv", ["--iopub=1", ("--iopub=1",), ["--iopub=1", 1]])
def test_initialize_refuses_a_wrong_argv(app, argv):
    with pytest.raises(TypeError):
        app.initialize(argv=argv, iopub_mode="connect")
    assert "_iopub_mode" not in app.__dict__
    assert app._iopub_mode == "bind"
    assert app.context is None

"""A real HTTP server on 127.0.0.1 that records the raw bytes of every request."""

import socket
import threading
import time

import pytest


class RawRequest:
    def __init__(self, raw: bytes):
        self.raw = raw
        head, _, self.body = raw.partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        self.method, self.target, self.version = lines[0].split(b" ", 2)
        # In arrival order, duplicates kept.
        self.headers = [tuple(line.split(b": ", 1)) for line in lines[1:]]

    def values(self, name: bytes):
        return [v for k, v in self.headers if k.lower() == name.lower()]


class RecordingServer:
    """Answers each request with `reply` (raw bytes), or not at all when it is None."""

    def __init__(self, reply=b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"):
        self.reply = reply
        self.requests = []
        self._stop = threading.Event()
        self._held = []
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(16)
        self._sock.settimeout(0.05)
        self.port = self._sock.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _read_request(self, conn):
        data = b""
        deadline = time.monotonic() + 5
        while b"\r\n\r\n" not in data and time.monotonic() < deadline:
            chunk = conn.recv(65536)
            if not chunk:
                return data
            data += chunk
        head = data.split(b"\r\n\r\n", 1)[0]
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b": ")
            if name.lower() == b"content-length":
                length = int(value)
        while len(data) - len(head) - 4 < length and time.monotonic() < deadline:
            chunk = conn.recv(65536)
            if not chunk:
                break
            data += chunk
        return data

    def _serve(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            conn.settimeout(5)
            try:
                raw = self._read_request(conn)
            except OSError:
                conn.close()
                continue
            if raw:
                self.requests.append(RawRequest(raw))
            if self.reply is None:
                self._held.append(conn)  # accepted, never answered
                continue
            try:
                conn.sendall(self.reply)
            except OSError:
                pass
            conn.close()

    def close(self):
        self._stop.set()
        self._thread.join(timeout=5)
        self._sock.close()
        for conn in self._held:
            conn.close()


@pytest.fixture
def make_server():
    servers = []

    def make(*args, **kwargs):
        server = RecordingServer(*args, **kwargs)
        servers.append(server)
        return server

    yield make
    for server in servers:
        server.close()


@pytest.fixture
def server(make_server):
    return make_server()

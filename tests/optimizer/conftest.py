"""A real HTTP server on 127.0.0.1 that records the posted events, a real connector
pointed at it, and optuna's process-wide logging put back after each test."""

import json
import logging
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import optuna
import pytest

from corvel_core.callbacks import CorvelRunHook


class _Recorder(BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length", 0))
        body = self.rfile.read(length)
        self.server.bodies.append(body)
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


class EventServer:
    def __init__(self):
        self._httpd = ThreadingHTTPServer(("127.0.0.1", 0), _Recorder)
        self._httpd.bodies = []
        self.url = f"http://127.0.0.1:{self._httpd.server_port}/api/pipeline/events"
        self._thread = threading.Thread(
            target=self._httpd.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True
        )
        self._thread.start()

    @property
    def events(self):
        # The connector waits for the answer, so every post is recorded by the time
        # the call that made it returns.
        return [json.loads(body.decode("utf-8")) for body in self._httpd.bodies]

    @property
    def procedures(self):
        return [event["procedure"] for event in self.events]

    def close(self):
        self._httpd.shutdown()
        self._httpd.server_close()
        self._thread.join(timeout=5)


@pytest.fixture
def server():
    srv = EventServer()
    yield srv
    srv.close()


@pytest.fixture
def run_hook(server):
    return CorvelRunHook(server.url)


@pytest.fixture(autouse=True)
def optuna_logging():
    """The optimiser switches optuna's default log handler off for the whole process."""
    level = optuna.logging.get_verbosity()
    optuna.logging.set_verbosity(optuna.logging.ERROR)
    yield
    optuna.logging.set_verbosity(level)
    optuna.logging.enable_default_handler()


class PlainHook:
    """Has a `post` and is callable, but is no CorvelRunHook."""

    def __init__(self):
        self.received = []

    def post(self, data):
        self.received.append(data)

    __call__ = post


@pytest.fixture
def plain_hook():
    return PlainHook()


@pytest.fixture
def sequence():
    """Makes an objective that returns the given values one trial after another;
    each item is a value, a tuple of values (one per objective), or an exception
    to raise."""

    def make(values):
        it = iter(values)

        def objective(trial):
            trial.suggest_float("x", 0.0, 1.0)
            value = next(it)
            if isinstance(value, BaseException):
                raise value
            return value

        return objective

    return make

"""Helpers shared by the tests of every subsystem: waiting with a deadline, and a free
loopback port."""

import socket
import time

DEADLINE = 30.0


def wait_for(predicate, timeout=DEADLINE, interval=0.02,
             message="condition not met before the deadline"):
    """Call predicate() until it returns a true value, and return that value; fail with
    `message` once the deadline has passed."""
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(message)
        time.sleep(interval)


def free_port():
    """A TCP port of 127.0.0.1 that nothing was bound to a moment ago."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]

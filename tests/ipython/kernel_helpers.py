"""Polling and message helpers of the kernel integration tests."""

import asyncio
import json
import threading
import time

from helpers import DEADLINE, wait_for  # noqa: F401  (the kernel tests import them from here)

def parse(frames):
    """(topic, msg_type, content) of a kernel message in the wire format."""
    i = frames.index(b"<IDS|MSG>")
    header = json.loads(frames[i + 2])
    return frames[0].decode(), header["msg_type"], json.loads(frames[i + 5])


def receive_until(socket, predicate, timeout=DEADLINE):
    """Receive messages until one satisfies predicate(topic, msg_type, content)."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if socket.poll(100):
            parsed = parse(socket.recv_multipart())
            if predicate(*parsed):
                return parsed
    raise AssertionError("no matching message before the deadline")


def read_json(path):
    wait_for(path.exists)
    return json.loads(path.read_text())


def stop_iopub_thread(thread):
    """Stop and close an IOPubThread of this process. Its own stop() cancels the
    event-pipe collector task only after the loop has stopped, so the task is never
    finished and asyncio reports it as destroyed while pending when the process exits:
    finish it inside the loop first."""
    if thread.thread.is_alive():
        finished = threading.Event()

        async def finish_collector():
            task = thread._event_pipe_gc_task
            if task is not None:
                task.cancel()
                await asyncio.gather(task, return_exceptions=True)
            finished.set()

        thread.io_loop.add_callback(finish_collector)
        finished.wait(DEADLINE)
    thread.stop()
    thread.close()

"""Writes through a capture context against the same writes done plainly, measured in this run:

- capture.small_writes: 100,000 small writes through a context that withholds output, against
  100,000 uncaptured writes that each also build the record the tap keeps (the record class's
  own constructor) and append it to a list.
- capture.large_write: 20 writes of 10 MB through a context that withholds it, against the same
  records built plainly (a withheld write reaches no stream).
- capture.large_write_passed_on: the same writes passed on, against the same records built and
  the same writes made plainly.
"""

import io
import sys

from common import compare, report_time

from corvel_core.capture import CorvelOutputTap
from corvel_core.misc.models import CorvelCapturedModel

SMALL_WRITES = 100_000
SMALL = "tick\n"
LARGE = "x" * (10 * 1024 * 1024)
LARGE_WRITES = 20
ROUNDS = 7


def sink():
    raw = io.BytesIO()
    raw.name = "<stdout>"
    return io.TextIOWrapper(raw, encoding="utf-8", write_through=True)


def small_writes():
    write = sys.stdout.write
    for _ in range(SMALL_WRITES):
        write(SMALL)


def large_write():
    write = sys.stdout.write
    for _ in range(LARGE_WRITES):
        write(LARGE)


def captured(body, send_to_front=False):
    def run():
        saved = sys.stdout
        sys.stdout = sink()
        try:
            tap = CorvelOutputTap(metadata={"component_id": "c", "component_name": "bench"})
            tap.wrap_methods(captured=[], send_to_front=send_to_front, verbose=False)
            try:
                body()
            finally:
                tap.unwrap_methods()
        finally:
            sys.stdout = saved

    return run


def plain_small_writes():
    saved = sys.stdout
    sys.stdout = sink()
    try:
        records = []
        write, append = sys.stdout.write, records.append
        for _ in range(SMALL_WRITES):
            write(SMALL)
            append(CorvelCapturedModel(type="stream", name="stdout", text=SMALL))
    finally:
        sys.stdout = saved


def plain_large_record():
    return [CorvelCapturedModel(type="stream", name="stdout", text=LARGE)
            for _ in range(LARGE_WRITES)]


def plain_large_write():
    saved = sys.stdout
    sys.stdout = sink()
    try:
        records = []
        for _ in range(LARGE_WRITES):
            records.append(CorvelCapturedModel(type="stream", name="stdout", text=LARGE))
            sys.stdout.write(LARGE)
    finally:
        sys.stdout = saved
    return records


if __name__ == "__main__":
    report_time("capture.small_writes",
                *compare(captured(small_writes), plain_small_writes, rounds=ROUNDS), "ms")
    report_time("capture.large_write",
                *compare(captured(large_write), plain_large_record, rounds=ROUNDS), "ms")
    report_time("capture.large_write_passed_on",
                *compare(captured(large_write, True), plain_large_write, rounds=ROUNDS), "ms")

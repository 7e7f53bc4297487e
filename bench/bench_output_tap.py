"""Writes through a capture context that withholds output (and, for the large write, one
that passes it on), against the same writes to an uncaptured stream with the same sink;
medians of several rounds measured in this run."""

import io
import statistics
import sys
import time

from corvel_core.capture import CorvelOutputTap

SMALL_WRITES = 100_000
LARGE = "x" * (10 * 1024 * 1024)
ROUNDS = 5


def sink():
    raw = io.BytesIO()
    raw.name = "<stdout>"
    return io.TextIOWrapper(raw, encoding="utf-8", write_through=True)


def small_writes():
    write = sys.stdout.write
    for _ in range(SMALL_WRITES):
        write("tick\n")


def large_write():
    sys.stdout.write(LARGE)


def timed(body, captured, send_to_front=False):
    saved = sys.stdout
    sys.stdout = sink()
    try:
        if captured:
            tap = CorvelOutputTap(metadata={"component_id": "c", "component_name": "bench"})
            tap.wrap_methods(captured=[], send_to_front=send_to_front, verbose=False)
        start = time.perf_counter()
        try:
            body()
        finally:
            elapsed = time.perf_counter() - start
            if captured:
                tap.unwrap_methods()
    finally:
        sys.stdout = saved
    return elapsed


def compare(what, body, send_to_front=False):
    base = statistics.median(timed(body, False) for _ in range(ROUNDS))
    tapped = statistics.median(timed(body, True, send_to_front) for _ in range(ROUNDS))
    print(f"{what}: uncaptured {base * 1e3:.3f} ms, captured {tapped * 1e3:.3f} ms, "
          f"ratio {tapped / base:.3g}x", flush=True)


if __name__ == "__main__":
    compare(f"{SMALL_WRITES} small writes", small_writes)
    compare("one 10 MB write", large_write)
    compare("one 10 MB write, passed on", large_write, send_to_front=True)

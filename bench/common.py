"""What every benchmark shares: timing a body, timing ours against its floor in alternating
rounds, and printing the one line format

    bench <label>: <value> <unit>, floor <value> <unit>, ratio <R>

R is our cost divided by the floor's, so higher is always slower; for a rate (messages per
second, say) it is the floor's rate divided by ours. The floor is the same required work
written plainly in Python with the same libraries, measured in the same run.

A benchmark script imports this module from its own directory (bench/ is on sys.path when a
script in it runs), e.g.

    from common import compare, report_time
    ours, floor = compare(lambda: cache.set(k, v), lambda: raw.set(k, v), rounds=200)
    report_time("cache.set", ours, floor, "us")
"""

import statistics
import time

# Seconds -> the unit printed.
TIME_UNITS = {"s": 1.0, "ms": 1e3, "us": 1e6, "ns": 1e9}


def timed(body, number=1):
    """Seconds per call of `body`, over `number` calls in a row."""
    start = time.perf_counter()
    for _ in range(number):
        body()
    return (time.perf_counter() - start) / number


def measure(body, rounds, number=1, warmup=1):
    """Median seconds per call of `body` over `rounds` rounds of `number` calls."""
    for _ in range(warmup):
        body()
    return statistics.median(timed(body, number) for _ in range(rounds))


def compare(ours, floor, rounds, number=1, warmup=1):
    """Median seconds per call of `ours` and of `floor`, timed in alternating rounds so that
    a change of load on the machine hits both sides alike."""
    for _ in range(warmup):
        ours()
        floor()
    ours_times, floor_times = [], []
    for i in range(rounds):
        # Alternate which side goes first: neither always inherits the other's warm caches.
        pair = ((ours, ours_times), (floor, floor_times))
        for body, times in pair if i % 2 == 0 else reversed(pair):
            times.append(timed(body, number))
    return statistics.median(ours_times), statistics.median(floor_times)


def interactive_shell():
    """The benchmarks' IPython shell: a real InteractiveShell that keeps its history in
    memory, so that a run leaves no history file behind."""
    from IPython.core.interactiveshell import InteractiveShell
    from traitlets.config import Config

    config = Config()
    config.HistoryManager.hist_file = ":memory:"
    return InteractiveShell.instance(config=config)


def _number(value):
    if value >= 100:
        return f"{value:,.0f}"
    if value >= 10:
        return f"{value:.1f}"
    return f"{value:.3f}"


def report(label, ours, floor, unit, rate=False):
    """Print one benchmark line. `ours` and `floor` are already in `unit`; `rate` marks
    values where more is better (a throughput)."""
    ratio = floor / ours if rate else ours / floor
    print(f"bench {label}: {_number(ours)} {unit}, floor {_number(floor)} {unit}, "
          f"ratio {ratio:.2f}", flush=True)
    return ratio


def report_time(label, ours_seconds, floor_seconds, unit="ms"):
    """Print one line for two costs given in seconds, shown in `unit` (s, ms, us, ns)."""
    scale = TIME_UNITS[unit]
    return report(label, ours_seconds * scale, floor_seconds * scale, unit)

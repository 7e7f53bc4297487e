"""Fixtures of the pipeline error tests: a real IPython shell whose displayed
tracebacks are recorded."""

import sys

import pytest

sys.path.insert(0, __import__("os").path.dirname(__file__))


@pytest.fixture
def shown(shell, monkeypatch):
    """What the shell displays for an exception: (raw structured traceback, shown lines)."""
    records = []

    def record(etype, value, stb):
        raw = shell.InteractiveTB.structured_traceback(*sys.exc_info())
        records.append((raw, stb))

    monkeypatch.setattr(shell, "_showtraceback", record)
    return records

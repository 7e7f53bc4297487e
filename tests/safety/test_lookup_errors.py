"""A lookup that may fail drops only the error it means to replace: an attribute or an item
that is missing reads as missing, while an interrupt (or any error a plain Python lookup would
let through) met on the way passes on to the caller."""

import sys

import pytest

from corvel_core.capture import CorvelCapturedIO
from corvel_core.ipython import is_zmq_ipython_shell
from corvel_core.misc.models import CorvelCapturedModel


class Raising:
    """Raises `error` from every attribute that the tests read."""

    def __init__(self, error):
        self.error = error

    def __getattr__(self, name):
        if name in ("session", "flush"):
            raise self.error
        raise AttributeError(name)


class Shell:
    """A shell whose display hook fails to give its session."""

    def __init__(self, error):
        self.displayhook = Raising(error)


class CollidingKey(str):
    """A key that the dict compares with "metadata" (same hash), whose comparison fails."""

    error = None

    def __hash__(self):
        return hash("metadata")

    def __eq__(self, other):
        raise self.error


def ask_for_a_kernel_shell(error, monkeypatch):
    return is_zmq_ipython_shell(ipython_shell=Shell(error))


def read_a_record(error, monkeypatch):
    monkeypatch.setattr(CollidingKey, "error", error)
    output = {"output_type": "clear_output", CollidingKey("other"): 1}
    return CorvelCapturedModel.from_ipynb_output(output).metadata


def replay_to_streams(error, monkeypatch):
    monkeypatch.setattr(sys, "stdout", Raising(error))
    return CorvelCapturedIO(captured=[]).show()


@pytest.mark.parametrize("run", [ask_for_a_kernel_shell, read_a_record, replay_to_streams])
def test_an_interrupt_met_by_a_lookup_passes_on(run, monkeypatch):
    with pytest.raises(KeyboardInterrupt):
        run(KeyboardInterrupt(), monkeypatch)


@pytest.mark.parametrize("run,error,expected", [
    # An attribute of the display hook that fails to read counts as missing.
    (ask_for_a_kernel_shell, RuntimeError("broken"), False),
    # As dict.get: a key's failing comparison is the caller's error.
    (read_a_record, ValueError("broken"), ValueError),
    # As hasattr: only an AttributeError means that the stream has no flush.
    (replay_to_streams, AttributeError("flush"), None),
    (replay_to_streams, RuntimeError("broken"), RuntimeError),
])
def test_an_ordinary_error_met_by_a_lookup(run, error, expected, monkeypatch):
    if isinstance(expected, type):
        with pytest.raises(expected, match="broken"):
            run(error, monkeypatch)
    else:
        assert run(error, monkeypatch) is expected

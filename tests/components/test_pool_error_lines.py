"""The error lines of a failure that has no traceback of its own at the head of its chain: a
job that raised in a pool worker (the pool hands back the exception with the worker's
traceback as its cause), and a handled exception whose cause was never raised. The frames
line keeps that head instead of dropping it as if it were the traceback header."""

import pytest

from helpers import poll
from node_helpers import Exploding, phase

JOB_TIMEOUT = 120
RESET = "\033[0m"
LABEL = "\033[0;31mCorvelPipelineError\033[0m: "
HEADER = "Traceback (most recent call last)"
CAUSE = "The above exception was the direct cause of the following exception:"


def test_error_callback_lines_show_the_workers_traceback(make_node, pool):
    node = make_node("y = value", name="exploding")
    job = node.execute_async(pool, non_module_inputs={"value": Exploding()})
    with pytest.raises(RuntimeError):
        job.get(JOB_TIMEOUT)
    assert poll(lambda: node.status == phase("FAILED"), JOB_TIMEOUT)
    frames = node.exception_msg[2]
    assert frames.startswith(RESET) and frames.endswith(RESET)
    # The worker's own traceback, down to the frame that raised, then the chain separator.
    assert HEADER + ":" in frames
    assert "in _explode" in frames and 'raise RuntimeError("cannot rebuild input")' in frames
    assert frames.index("in _explode") < frames.index(CAUSE)
    assert node.exception_msg[3] == LABEL + "cannot rebuild input"


def test_a_cause_that_was_never_raised_keeps_its_line(make_node):
    node = make_node(name="chained")
    try:
        raise ValueError("outer") from KeyError("never raised")
    except ValueError as caught:
        node.handle_error(caught)
    frames = node.exception_msg[2]
    assert frames.startswith(RESET + "KeyError: 'never raised'\n")
    assert CAUSE in frames and HEADER + ":" in frames
    assert "test_a_cause_that_was_never_raised_keeps_its_line" in frames
    assert not frames.rstrip(RESET).endswith("ValueError: outer\n")
    assert node.exception_msg[3] == LABEL + "outer"

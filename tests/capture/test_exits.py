"""Processes that end normally while a capture context is open and its last write is fresh, so
that stream text still waits to be published: each exit is clean (status 0), again and again."""

import subprocess
import sys
import time
from pathlib import Path

import pytest

CHILD = Path(__file__).with_name("exit_child.py")
ROUNDS = 40
AT_ONCE = 8
DEADLINE = 120.0


def run_rounds(args, env, rounds):
    """Runs the child `rounds` times, AT_ONCE at a time; gives the failures as
    (exit status, the end of its standard error)."""
    failures, waiting, running = [], list(range(rounds)), []
    while waiting or running:
        while waiting and len(running) < AT_ONCE:
            waiting.pop()
            running.append((time.monotonic(), subprocess.Popen(
                [sys.executable, str(CHILD), *args], env=env, stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)))
        started, proc = running.pop(0)
        try:
            _, err = proc.communicate(timeout=max(started + DEADLINE - time.monotonic(), 1))
        except subprocess.TimeoutExpired:
            proc.kill()
            _, err = proc.communicate()
        if proc.returncode != 0:
            failures.append((proc.returncode, err.decode(errors="replace")[-2000:]))
    return failures


@pytest.fixture
def env(tmp_path, child_env):
    # The child imports the tests' helpers.
    with child_env(IPYTHONDIR=str(tmp_path / "ipython"),
                   JUPYTER_RUNTIME_DIR=str(tmp_path / "runtime"),
                   PYTHONPATH=str(CHILD.parent.parent)) as environment:
        return environment


@pytest.mark.parametrize("mode", ["thread", "left-open", "component"])
def test_a_process_ends_cleanly_with_a_capture_open(env, mode):
    assert run_rounds([mode], env, ROUNDS) == []


def test_forked_children_end_cleanly_with_sys_exit_and_a_capture_open(env):
    assert run_rounds(["fork", str(ROUNDS)], env, 1) == []

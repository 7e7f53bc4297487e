"""A plain script whose component runs on a daemon thread ends normally while the run is in the
middle of its cell or of its store write: every exit is clean, again and again. The interpreter
ends the daemon thread while it finalises; nothing of the run may touch Python on the way out,
and nothing the run sends to the kernel's IOPub thread may meet that thread's sockets closing."""

import sys
from pathlib import Path

import pytest
from helpers import run_rounds

CHILD = Path(__file__).parent / "daemon_exit_child.py"
ROUNDS = 40


@pytest.mark.parametrize("mode", ["print", "sleep", "capture", "store", "front"])
def test_a_script_ends_cleanly_while_its_component_runs_on_a_daemon_thread(mode, user_env,
                                                                           tmp_path):
    # The child imports the tests' helpers.
    env = dict(user_env, PYTHONPATH=str(CHILD.parent.parent))
    done = run_rounds([sys.executable, str(CHILD), mode, str(tmp_path)], env, ROUNDS,
                      cwd=tmp_path)
    failed = [(d.returncode, d.stderr[-2000:]) for d in done
              if d.returncode != 0 or "Fatal" in d.stderr or "FATAL" in d.stderr]
    assert failed == []

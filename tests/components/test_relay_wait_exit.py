"""A script that ends while a thread waits for the relay's end-of-run mark (the pool's result
thread waits there for up to 5 s) exits cleanly, every time: the wait ends before the
interpreter finalises, also for a relay that is never closed."""

import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

CHILD = Path(__file__).parent / "relay_exit_child.py"
ROUNDS = 40
AT_ONCE = 8


def run_child(mode, env, cwd):
    return subprocess.run([sys.executable, str(CHILD), mode], env=env, cwd=cwd,
                          capture_output=True, text=True, timeout=300)


@pytest.mark.parametrize("mode", ["pool", "thread", "unclosed"])
def test_exit_while_a_thread_waits_for_the_relay(mode, user_env, tmp_path):
    with ThreadPoolExecutor(AT_ONCE) as runner:
        done = list(runner.map(lambda _: run_child(mode, user_env, tmp_path), range(ROUNDS)))
    failed = [(d.returncode, d.stderr[-2000:]) for d in done
              if d.returncode != 0 or d.stdout != "waiting\n"]
    assert failed == []
    # Nothing ended on a fatal error or an unreported one.
    assert [d.stderr for d in done if d.stderr] == []

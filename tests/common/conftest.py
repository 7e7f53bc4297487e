"""Logging tests run in subprocesses: the log directory is fixed from the working
directory when the module is imported, and class loggers live for the process."""

import json
import subprocess
import sys
import textwrap

import pytest


@pytest.fixture
def run_script(tmp_path):
    """Runs `code` in a fresh interpreter with `tmp_path/work` as working directory.
    The script reports through `report(obj)`, which prints one JSON line; returns
    (reported object, stderr text, working directory)."""
    work = tmp_path / "work"
    work.mkdir()

    def run(code, cwd=work):
        prelude = textwrap.dedent(
            """
            import json, logging, logging.handlers, os, sys
            def report(obj):
                sys.stdout.write(json.dumps(obj) + "\\n")
                sys.stdout.flush()
            """
        )
        script = tmp_path / "script.py"
        script.write_text(prelude + textwrap.dedent(code), encoding="utf-8")
        proc = subprocess.run(
            [sys.executable, str(script)], cwd=cwd, capture_output=True, text=True,
            encoding="utf-8", timeout=120,
        )
        assert proc.returncode == 0, proc.stderr
        lines = [line for line in proc.stdout.splitlines() if line]
        return (json.loads(lines[-1]) if lines else None), proc.stderr, work

    return run

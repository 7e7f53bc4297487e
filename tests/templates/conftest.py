"""Fixtures of the export template tests: fresh interpreters, a private temporary
directory, and a copy of the installed package whose template files a test may change."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap

import pytest

import corvel_core

SUBPROCESS_TIMEOUT = 120


def run_python(script_dir, code, *, cwd=None, env=None, args=()):
    """Run `code` in a fresh interpreter; fail with its output unless it exits with 0.
    The code goes through a UTF-8 file: a command line is decoded with the locale's
    encoding, which a test may set to ASCII."""
    script = script_dir / "snippet.py"
    script.write_text(textwrap.dedent(code), encoding="utf-8")
    full_env = dict(os.environ)
    full_env.update(env or {})
    proc = subprocess.run(
        [sys.executable, str(script), *args],
        cwd=cwd,
        env=full_env,
        capture_output=True,
        text=True,
        timeout=SUBPROCESS_TIMEOUT,
    )
    assert proc.returncode == 0, f"exit {proc.returncode}\n{proc.stdout}\n{proc.stderr}"
    return proc.stdout


@pytest.fixture
def fresh_python(tmp_path_factory, child_env):
    directory = tmp_path_factory.mktemp("snippet")

    def run(*args, **kwargs):
        # The interpreter starts without the test runner's variables, as a user's would.
        with child_env():
            return run_python(directory, *args, **kwargs)

    return run


@pytest.fixture
def private_tmp(tmp_path, monkeypatch):
    """Temporary files of the code under test land here, so a test can see every one."""
    path = tmp_path / "tmp"
    path.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(path))
    return path


@pytest.fixture
def package_copy(tmp_path):
    """A copy of the installed package; returns (root for PYTHONPATH, templates directory)."""
    root = tmp_path / "site"
    shutil.copytree(os.path.dirname(corvel_core.__file__), root / "corvel_core",
                    ignore=shutil.ignore_patterns("__pycache__"))
    return root, root / "corvel_core" / "misc" / "templates"


@pytest.fixture
def import_state():
    """What an export must leave as it found it: the module search path, the loaded
    modules and the finder cache."""
    path_before = list(sys.path)
    cache_before = set(sys.path_importer_cache)

    def check(tmp_root):
        assert sys.path == path_before
        assert not [name for name in sys.modules if re.fullmatch("kfp_[0-9a-f]{8}", name)]
        assert not [key for key in set(sys.path_importer_cache) - cache_before
                    if str(key).startswith(str(tmp_root))]
        assert list(tmp_root.iterdir()) == []

    return check

"""Shared fixtures."""

import contextlib
import os

import pytest

# Variables the test runner sets for itself. A child that sees them behaves differently
# from a user's (ipykernel, for one, then leaves the process's descriptors alone).
_RUNNER_PREFIXES = ("PYTEST_", "_PYTEST")


@contextlib.contextmanager
def child_environment(**extra):
    """Start children as users start them: without the test runner's variables.

    Yields the environment for a child that takes one (subprocess.Popen(env=...)) and, until
    the block ends, also hides the runner's variables from os.environ, which children that
    take none (spawned pool workers) inherit. Variables the runner sets again meanwhile keep
    their newer value.
    """
    hidden = {k: os.environ.pop(k) for k in list(os.environ) if k.startswith(_RUNNER_PREFIXES)}
    try:
        yield dict(os.environ, **extra)
    finally:
        for key, value in hidden.items():
            os.environ.setdefault(key, value)


@pytest.fixture(scope="session")
def child_env():
    """The child_environment helper, for fixtures and tests of every scope."""
    return child_environment

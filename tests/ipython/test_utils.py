"""Kernel tests of the shell in this process: a plain interactive shell and no shell
(the kernel case runs in a subprocess, see test_shell_launcher.py)."""

import pytest
from IPython.core.interactiveshell import InteractiveShell
from traitlets.config import Config

from corvel_core.ipython import get_ipython_shell, is_io_redirected, is_zmq_ipython_shell


@pytest.fixture
def plain_shell():
    InteractiveShell.clear_instance()
    assert get_ipython_shell() is None
    config = Config()
    config.HistoryManager.enabled = False
    shell = InteractiveShell.instance(config=config)
    yield shell
    InteractiveShell.clear_instance()


def test_plain_shell_is_found_but_is_no_kernel_shell(plain_shell):
    assert get_ipython_shell() is plain_shell
    assert not is_zmq_ipython_shell(ipython_shell=plain_shell)
    assert not is_io_redirected()


def test_no_shell():
    assert not is_zmq_ipython_shell(ipython_shell=None)
    assert not is_zmq_ipython_shell()

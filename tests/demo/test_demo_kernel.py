"""The demo's kernel driver under a slow kernel start: each reply is the one to its request."""
import importlib.util
from pathlib import Path

import pytest

DEMO = Path(__file__).resolve().parents[2] / "demo" / "pipeline.py"
# A start-up file that keeps the kernel from answering for 3 s, as a loaded machine does:
# meanwhile the client asks for the kernel's info about once a second, and every one of
# those requests is answered once the kernel serves.
SLOW_START = "import time\ntime.sleep(3)\n"


@pytest.fixture(scope="module")
def demo():
    spec = importlib.util.spec_from_file_location("corvel_demo_pipeline", DEMO)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_replies_match_their_requests_after_a_slow_start(demo, tmp_path, capsys):
    startup = tmp_path / "ipython" / "profile_default" / "startup"
    startup.mkdir(parents=True)
    (startup / "00-slow.py").write_text(SLOW_START)
    kernel = demo.Kernel(tmp_path)
    try:
        assert kernel.run("x = 6 * 7\nprint('set')") is None
        assert kernel.run("", "x") == 42
        assert kernel.run("y = x + 1", "y") == 43
    finally:
        kernel.shutdown()
    assert "    set" in capsys.readouterr().out

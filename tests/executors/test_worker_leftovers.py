"""A pool worker's kernel leaves nothing in the user's Jupyter runtime directory, also
when the pool is terminated (its workers then run no exit handlers)."""

import os
import subprocess
import sys
import textwrap

import pytest

SCRIPT = textwrap.dedent(
    """
    import multiprocessing, os, sys
    import cloudpickle
    from corvel_core.executors.node_runner import execute_in_process
    from corvel_core.misc.models import CorvelExecutionRequestModel

    if __name__ == "__main__":
        request = cloudpickle.dumps(CorvelExecutionRequestModel(cell_code="answer = 42"))
        pool = multiprocessing.get_context("spawn").Pool(2)
        for _ in range(2):
            response = cloudpickle.loads(
                pool.apply(execute_in_process, (0, request, False, False, None)))
            assert response.result.non_module_outputs == {"answer": 42}, response
        getattr(pool, sys.argv[1])()
        pool.join()
    """
)


@pytest.mark.parametrize("end", ["close", "terminate"])
def test_worker_kernel_leaves_no_connection_file(tmp_path, child_env, end):
    runtime = tmp_path / "runtime"
    runtime.mkdir()
    script = tmp_path / "pool_user.py"
    script.write_text(SCRIPT, encoding="utf-8")
    with child_env(JUPYTER_RUNTIME_DIR=str(runtime), IPYTHONDIR=str(tmp_path / "ipython")) as env:
        proc = subprocess.run([sys.executable, str(script), end], env=env, cwd=tmp_path,
                              capture_output=True, text=True, timeout=180)
    assert proc.returncode == 0, proc.stderr
    assert sorted(os.listdir(runtime)) == []

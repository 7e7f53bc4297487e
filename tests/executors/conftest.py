"""Fixtures of the execution tests: celery workers started on demand (the shell, the Redis
server and the module-wide worker are the shared ones)."""

import pytest

from helpers import Worker


@pytest.fixture
def start_worker(redis_url, kernel_env, tmp_path, child_env):
    """Starts workers on a given Redis database; every one is stopped after the test."""
    workers = []

    def start(db, setup="redirected", wait=True):
        with child_env(**kernel_env) as env:
            worker = Worker(f"{redis_url}/{db}", env, tmp_path / f"worker-{len(workers)}", setup)
        workers.append(worker)
        if wait:
            worker.wait_ready()
        return worker

    yield start
    for worker in workers:
        worker.stop()

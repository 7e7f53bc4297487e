"""Fixtures of the execution tests: celery workers started on demand (the shell, the Redis
server and the module-wide worker are the shared ones)."""

import pytest

from helpers import Worker


@pytest.fixture
def start_worker(redis_url, kernel_env, tmp_path, child_env):
    """Starts workers on a given Redis database; every one is stopped after the test."""
    workers = []

    def start(db, setup="redirected", wait=True, url=None, backend=None, **options):
        """A worker on database `db` of the shared Redis server, or of the server at `url`
        (broker and result backend, unless `backend` names another)."""
        with child_env(**kernel_env) as env:
            worker = Worker(f"{url or redis_url}/{db}", env, tmp_path / f"worker-{len(workers)}",
                            setup, backend=backend and f"{backend}/{db}", **options)
        workers.append(worker)
        if wait:
            worker.wait_ready()
        return worker

    yield start
    for worker in workers:
        worker.stop()

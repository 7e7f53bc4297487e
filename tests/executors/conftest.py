"""Fixtures of the execution tests: celery workers started on demand (the shell, the Redis
server and the module-wide worker are the shared ones)."""

import pytest

from helpers import Worker


@pytest.fixture(scope="module", autouse=True)
def close_broker_pools():
    """Closes the broker connections that the module's runners left in kombu's process-wide
    pools. A pooled connection keeps a BRPOP in flight after a ping; a process forked later
    (the component's disk-cache writer) runs kombu's after-fork clean-up, which reads that
    one reply off the socket it shares with this process, so only the first such child gets
    it and every later one waits for ever. The tests that come after start from clean pools."""
    yield
    import kombu.pools

    kombu.pools.reset()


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

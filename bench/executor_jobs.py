"""Pool jobs of the executor benchmarks, in a module of their own: a spawned worker imports
them by name, whatever the benchmark's shell has done to __main__."""

import cloudpickle

_worker_shell = None


def plain_job(request):
    """The floor's pool job: load the request, run it in the worker's shell, dump."""
    global _worker_shell
    from corvel_core.executors.node_runner import execute_in_shell

    if _worker_shell is None:
        from corvel_core.ipython import CorvelIPShellLauncher

        _worker_shell = CorvelIPShellLauncher.instance().shell
    response = execute_in_shell(ipython_shell=_worker_shell, request=cloudpickle.loads(request),
                                send_to_front=False, verbose=False, metadata={})
    return cloudpickle.dumps(response)

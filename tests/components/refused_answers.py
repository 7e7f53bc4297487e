"""Execution answers of the wrong kind, as a pool job or the shell's execution could send them:
records do not validate assignment, so a response can carry a result that no run would give."""

import http

import cloudpickle


def wrong_answer(kind):
    """A response whose result says `x = 1` was run, but whose captured list is an int ("cache"),
    or a plain dict in place of a response ("response")."""
    from corvel_core.misc.models import CorvelCacheModel, CorvelExecutionResponseModel

    cache = CorvelCacheModel(non_module_outputs={"x": 1}, last_output=1)
    if kind == "response":
        return {"status": 200, "result": cache}
    cache.captured = 5
    return CorvelExecutionResponseModel(status=http.HTTPStatus.OK, result=cache)


def job_with_a_wrong_cache(iopub_port, request, send_to_front, verbose, metadata):
    """Stands in for execute_in_process in a pool worker."""
    return cloudpickle.dumps(wrong_answer("cache"))


def job_with_no_response(iopub_port, request, send_to_front, verbose, metadata):
    """Stands in for execute_in_process in a pool worker."""
    return cloudpickle.dumps(wrong_answer("response"))

"""A small stand-in for the pipeline layer: it runs a cell inside a generated wrapper
function with code cell markers, through a few frames of execution machinery, and
raises the pipeline error from the component's own exception."""

import linecache
import textwrap
import uuid

from corvel_core.misc import CorvelPipelineError


class StandInComponent:
    """Offers what the pipeline error reads of a component."""

    def __init__(self, last_expr=None):
        self.last_expr = last_expr
        self._exception_msg = None


def make_wrapper(cell_code, cell_id=None):
    cell_id = cell_id or str(uuid.uuid4())
    source = (
        "def corvel_cell_wrapper():\n"
        "    parent_value = 1\n"
        # The markers trail statements so that IPython shows them as context lines.
        f"    _corvel_begin = None  # BEGIN code cell on {cell_id}\n"
        + textwrap.indent(cell_code, "    ")
        + "\n"
        f"    _corvel_end = None  # END code cell on {cell_id}\n"
        "    return locals()\n"
    )
    filename = f"/corvel/cells/{cell_id}.py"
    linecache.cache[filename] = (len(source), None, source.splitlines(True), filename)
    namespace = {}
    exec(compile(source, filename, "exec"), namespace)
    return namespace["corvel_cell_wrapper"]


def _machinery_1(run):
    return _machinery_2(run)


def _machinery_2(run):
    return _machinery_3(run)


def _machinery_3(run):
    return _machinery_4(run)


def _machinery_4(run):
    return _machinery_5(run)


def _machinery_5(run):
    return run()


def _last_expr_machinery_1(expr, namespace):
    return _last_expr_machinery_2(expr, namespace)


def _last_expr_machinery_2(expr, namespace):
    return _last_expr_machinery_3(expr, namespace)


def _last_expr_machinery_3(expr, namespace):
    return _last_expr_machinery_4(expr, namespace)


def _last_expr_machinery_4(expr, namespace):
    exec(compile(expr, "<string>", "exec"), namespace)


def run_cell(node, shell, cell_code, message="component failed"):
    """Usual road: five machinery frames below this one, then the user's wrapper."""
    wrapper = make_wrapper(cell_code)
    try:
        _machinery_1(wrapper)
    except Exception as exc:
        raise CorvelPipelineError(message, failed_node=node, ipython_shell=shell) from exc


def run_last_expr(node, shell, expr, namespace):
    """Last-expression road: the cell's last expression runs as a "<string>" module."""
    try:
        _last_expr_machinery_1(expr, namespace)
    except Exception as exc:
        raise CorvelPipelineError("component failed", failed_node=node, ipython_shell=shell) from exc


def run_compile(node, shell, cell_code, message="component failed"):
    """The cell does not compile."""
    try:
        compile(cell_code, "<cell>", "exec")
    except SyntaxError as exc:
        raise CorvelPipelineError(message, failed_node=node, ipython_shell=shell) from exc


def run_clash(node, shell, message, cell_code):
    """A clash of two components' outputs, found while the cell's frame is live."""
    wrapper = make_wrapper(cell_code)
    try:
        _machinery_1(wrapper)
    except Exception as exc:
        raise CorvelPipelineError(message, failed_node=node, ipython_shell=shell) from exc

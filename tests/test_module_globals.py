"""A module's dependencies are attributes of its module object, read when its code runs:
setting one changes what the code calls, and putting it back restores the behaviour."""

import importlib
import io
import sys

import pytest


def write_through_a_tap():
    from corvel_core.capture import CorvelOutputTap

    captured = []
    tap = CorvelOutputTap()
    tap.wrap_methods(captured=captured, send_to_front=False, verbose=False)
    try:
        sys.stdout.write("x")
    finally:
        tap.unwrap_methods()
    return captured


def render_a_script():
    from corvel_core.misc.templates import ScriptExport

    return ScriptExport().render(pipeline_name="p")


def choose_a_sampler():
    from corvel_core.parameters_optimizer.optimizers import CorvelHPOptimizer

    sampler = CorvelHPOptimizer(opt_method="RandomSearch", directions=[True])._sampler
    return type(sampler).__name__


def split_a_cell():
    from corvel_core.executors.utils import parse_last_expr_from_code

    return parse_last_expr_from_code("x = 1\nx")


def ask_for_redirection():
    from corvel_core.ipython import is_io_redirected

    return is_io_redirected()


class PatchedSampler:
    """Stands in for optuna's RandomSampler."""


class OneExpression:
    """Stands in for IPython's TransformerManager: every cell becomes one expression."""

    def transform_cell(self, code):
        return "1 + 1\n"


CASES = [
    # (module, global, stand-in, what runs, its result while the stand-in is in place)
    ("corvel_core.capture.output_tap", "CorvelCapturedModel", lambda **fields: fields,
     write_through_a_tap, [{"type": "stream", "name": "stdout", "text": "x"}]),
    ("corvel_core.misc.templates.render_core", "format_with_isort", lambda code: "patched\n",
     render_a_script, "patched\n"),
    ("corvel_core.parameters_optimizer.optimizers.tuning_engine", "RandomSampler",
     PatchedSampler, choose_a_sampler, "PatchedSampler"),
    ("corvel_core.executors.utils", "TransformerManager", OneExpression, split_a_cell,
     ("1 + 1", "")),
    ("corvel_core.ipython.utils", "OutStream", io.StringIO, ask_for_redirection, True),
]


@pytest.mark.parametrize("module,name,stand_in,run,patched", CASES,
                         ids=[f"{case[0]}.{case[1]}" for case in CASES])
def test_a_patched_module_global_changes_what_the_code_calls(monkeypatch, module, name,
                                                             stand_in, run, patched):
    monkeypatch.setattr(sys, "stdout", io.StringIO())
    target = importlib.import_module(module)
    before = run()
    assert before != patched
    with monkeypatch.context() as patch:
        patch.setattr(target, name, stand_in)
        assert run() == patched
    assert run() == before

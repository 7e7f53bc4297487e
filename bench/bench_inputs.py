"""Inputs that used to cost far more than the work they ask for, each against its floor
measured in this run: the last expression of a cell holding one long literal line (floor:
IPython's own transform and ast.parse of the cell, cut at the expression's offset), and the
refusal of a text where the Kubeflow export wants a list of components (floor: a plain
isinstance test that raises)."""

import ast

from common import compare, report_time


def bench_last_expression():
    from IPython.core.inputtransformer2 import TransformerManager

    from corvel_core.executors.utils import parse_last_expr_from_code

    def floor(code):
        source = TransformerManager().transform_cell(code)
        last = ast.parse(source).body[-1]
        data = source.encode()
        lines = data.split(b"\n")
        cut = sum(len(piece) + 1 for piece in lines[:last.lineno - 1]) + last.col_offset
        end = sum(len(piece) + 1 for piece in lines[:last.end_lineno - 1]) + last.end_col_offset
        return data[cut:end].decode(), data[:cut].decode().rstrip()

    for size in (200_000, 1_000_000):
        code = "x = 1\ns = '" + "a" * size + "'\ns"
        assert parse_last_expr_from_code(code) == floor(code)
        ours, base = compare(lambda: parse_last_expr_from_code(code), lambda: floor(code), 7)
        report_time(f"last expression of a cell with a {size // 1000} kB line", ours, base, "ms")


def bench_wrong_components():
    from corvel_core.misc.templates import KubeflowExportPipeline

    export = KubeflowExportPipeline()
    text = "x" * 1000

    def ours():
        try:
            export.compile_to_yaml(components=text)
        except TypeError:
            return
        raise SystemExit("a text of components was not refused")

    def refuse(components):
        if not isinstance(components, (list, tuple)):
            raise TypeError("components must be a list of mappings or None")

    def floor():
        try:
            refuse(text)
        except TypeError:
            return

    value, base = compare(ours, floor, rounds=21, number=100)
    report_time("compile_to_yaml refusing a text of components", value, base, "us")


if __name__ == "__main__":
    bench_last_expression()
    bench_wrong_components()

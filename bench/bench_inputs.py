"""Inputs that used to cost far more than the work they ask for, each against its floor
measured in this run: the last expression of a cell holding one long literal line (floor:
IPython's own transform and ast.parse of the cell, cut at the expression's offset), and the
refusal of a text where the Kubeflow export wants a list of components (floor: a plain
isinstance test that raises)."""

import ast
import statistics
import time


def median_seconds(body, rounds):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        body()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def line(label, value, floor, unit, scale):
    print(f"bench {label}: {value * scale:.3f} {unit}, floor {floor * scale:.3f} {unit}, "
          f"ratio {value / floor:.2f}", flush=True)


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
        ours = median_seconds(lambda: parse_last_expr_from_code(code), 7)
        base = median_seconds(lambda: floor(code), 7)
        line(f"last expression of a cell with a {size // 1000} kB line", ours, base, "ms", 1e3)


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

    rounds = 2001
    value = median_seconds(lambda: [ours() for _ in range(100)], rounds // 100) / 100
    base = median_seconds(lambda: [floor() for _ in range(100)], rounds // 100) / 100
    line("compile_to_yaml refusing a text of components", value, base, "us", 1e6)


if __name__ == "__main__":
    bench_last_expression()
    bench_wrong_components()

"""Hostile but legal Python objects handed to public callables: each case runs in a fresh
interpreter, which must end with a normal result or a Python exception, never a signal
(a crash would take the user's kernel with it) and never a hang."""
import re
import subprocess
import sys
import textwrap

import pytest

TIMEOUT = 300

# Each case changes or frees what the code is reading from inside a call back into
# Python (str(), ==, float(), a method, a stream write), recurses without a Python frame,
# or replays into the very list being captured.
CASES = {
    "error_lying_len": """
        import types
        from corvel_core.misc import CorvelPipelineError
        class L(list):
            def __len__(self): return 10**9
        tb = types.SimpleNamespace(structured_traceback=lambda *a: L(
            ["\\nThe above exception was the direct cause of the following exception:\\n"]))
        try:
            raise ValueError("x")
        except ValueError:
            CorvelPipelineError(ipython_shell=types.SimpleNamespace(InteractiveTB=tb))._render_traceback_()
    """,
    "error_eq_clears": """
        import types
        from corvel_core.misc import CorvelPipelineError
        stb = ["\\nThe above exception was the direct cause of the following exception:\\n", "a"]
        class Entry:
            def __eq__(self, other): stb.clear(); return False
        stb.append(Entry())
        tb = types.SimpleNamespace(structured_traceback=lambda *a: stb)
        try:
            raise ValueError("x")
        except ValueError:
            CorvelPipelineError(ipython_shell=types.SimpleNamespace(InteractiveTB=tb))._render_traceback_()
    """,
    "convert_modules_str_clears": """
        import types
        from corvel_core.common import convert_modules_to_statements
        outputs = {}
        class Name:
            def __str__(self): outputs.clear(); return "m"
        outputs[Name()] = types.ModuleType("m")
        convert_modules_to_statements(outputs)
    """,
    "import_code_str_clears": """
        import types
        from IPython.core.interactiveshell import InteractiveShell
        from corvel_core.executors.node_runner import execute_in_shell
        statements = {}
        class Name:
            def __str__(self): statements.clear(); return "m"
        statements[Name()] = "".join(["__import__", "('os')"])
        request = types.SimpleNamespace(cell_code="1", module_statements=statements,
                                        non_module_inputs=None, parameters=None, credentials=None)
        execute_in_shell(InteractiveShell.instance(), request)
    """,
    "search_space_float_frees": """
        from corvel_core.parameters_optimizer.optimizers import get_search_space
        params, junk = {}, []
        class Step:
            def __float__(self):
                params.clear()
                junk.extend(bytes([65]) * n for n in range(1, 300) for _ in range(50))
                return 0.5
        class Range(dict): pass
        params["x"] = Range(interval=Step(), low=0, high=1)
        get_search_space(params)
    """,
    "show_while_capturing": """
        from corvel_core.capture import CorvelCapturedIO, CorvelOutputTap
        from corvel_core.misc.models import CorvelCapturedModel
        records = [CorvelCapturedModel(type="stream", name="stdout", text="x")] * 100_000
        tap = CorvelOutputTap()
        tap.wrap_methods(captured=records, send_to_front=False, verbose=False)
        CorvelCapturedIO(records).show()
    """,
    "log_lines_radd_clears": """
        from corvel_core.capture import CorvelOutputTap
        pieces, junk = [], []
        class Piece(str):
            def __radd__(self, prefix):
                pieces.clear(); junk.extend(bytearray(b"A" * 799) for _ in range(50)); return prefix
        class Message(str):
            def split(self, sep=None, maxsplit=-1):
                pieces[:] = [Piece("p")] * 100; return pieces
        tap = CorvelOutputTap()
        tap.wrap_methods(captured=[], send_to_front=False, verbose=False)
        tap.logger.info(Message("hello"))
    """,
    "parse_pairs_strip_clears": """
        from corvel_core.callbacks import CorvelRunHook
        pairs, junk = [], []
        class Pair(str):
            def strip(self, chars=None):
                pairs.clear(); junk.extend(bytearray(b"A" * 799) for _ in range(50)); return "a=1"
        class Header(str):
            def split(self, sep=None, maxsplit=-1):
                pairs[:] = [Pair("a=1")] * 100; return pairs
        CorvelRunHook("http://127.0.0.1:9/", header=Header("a=1"))
    """,
    "tap_reinit_while_installed": """
        import sys
        from corvel_core.capture import CorvelOutputTap
        sys.setrecursionlimit(10_000)
        tap = CorvelOutputTap()
        tap.wrap_methods(captured=[], send_to_front=True, verbose=False)
        tap.__init__()
        print("x")
    """,
    # Found by the review of the other modules.
    "taps_saving_each_other": """
        import sys
        from corvel_core.capture import CorvelOutputTap
        sys.setrecursionlimit(50_000)
        a, b = CorvelOutputTap(), CorvelOutputTap()
        a.wrap_methods(captured=[], send_to_front=True, verbose=False)
        b.__init__()
        b.wrap_methods(captured=[], send_to_front=True, verbose=False)
        a.__init__()
        print("x")
    """,
    "show_write_clears": """
        import sys
        from corvel_core.capture import CorvelCapturedIO
        from corvel_core.misc.models import CorvelCapturedModel
        records = [CorvelCapturedModel(type="stream", name="stdout", text=str(i)) for i in range(200)]
        junk = []
        class Out:
            def write(self, text):
                records.clear(); junk.extend(bytearray(b"A" * 799) for _ in range(50))
            def flush(self): pass
        sys.stdout = Out()
        CorvelCapturedIO(records).show()
    """,
    "header_pairs_str_clears": """
        from corvel_core.callbacks import CorvelRunHook
        hook, junk = None, []
        class Text(str):
            def __str__(self):
                if hook is not None:
                    hook._headers.clear()
                    junk.extend(bytes([65]) * n for n in range(1, 300) for _ in range(20))
                return "t"
            __hash__ = str.__hash__
        class Pair(str):
            def strip(self, chars=None): return self
            def partition(self, sep): return (Text("k%d" % id(self)), "=", Text("v" * 50))
        class Header(str):
            def split(self, sep=None, maxsplit=-1): return [Pair("k=v%d" % i) for i in range(50)]
        hook = CorvelRunHook("http://127.0.0.1:9/", header=Header("k=v"))
        hook.header
    """,
    "module_name_str_clears": """
        import types
        from corvel_core.common import convert_modules_to_statements
        outputs, junk = {}, []
        class Name(str):
            def __str__(self):
                outputs.clear()
                junk.extend(bytes([65]) * n for n in range(1, 300) for _ in range(20))
                return "a.b"
            __hash__ = str.__hash__
        for i in range(50):
            outputs[Name("n%d" % i * 20)] = types.ModuleType("m%d" % i)
        statements = convert_modules_to_statements(outputs)
        # Every name read before anything was freed, each with the text its str() gave.
        assert sorted(statements) == sorted("n%d" % i * 20 for i in range(50)), statements
        assert set(statements.values()) == {"import a.b"}, statements
    """,
    "records_text_split_clears": """
        from corvel_core.misc.models import CorvelCapturedModel
        record = CorvelCapturedModel(type="stream", name="stdout", text="a\\nb")
        pieces, junk = [], []
        class Piece(str):
            def __add__(self, other):
                pieces.clear(); junk.extend(bytearray(b"A" * 799) for _ in range(50)); return "p\\n"
        class Text(str):
            def split(self, sep=None, maxsplit=-1):
                pieces[:] = [Piece("p")] * 100; return pieces
        object.__setattr__(record, "__dict__", {**record.__dict__, "text": Text("a")})
        record.to_ipynb_output()
    """,
}

# A Python exception named in what the interpreter printed on its way out (a case that
# breaks sys.stderr leaves only the interpreter's own fallback report).
EXCEPTION_NAME = re.compile(r"\b[A-Za-z_][\w.]*(Error|Exception)\b")


@pytest.mark.parametrize("case", sorted(CASES))
def test_hostile_input_ends_cleanly(case, tmp_path, child_env):
    script = tmp_path / f"{case}.py"
    script.write_text(textwrap.dedent(CASES[case]), encoding="utf-8")
    # Sanitizer settings (LD_PRELOAD, ASAN_OPTIONS) pass through to the child.
    with child_env(IPYTHONDIR=str(tmp_path / "ipython")) as env:
        proc = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=env,
                              capture_output=True, text=True, timeout=TIMEOUT,
                              stdin=subprocess.DEVNULL)
    detail = f"exit {proc.returncode}\n{proc.stdout[-2000:]}\n{proc.stderr[-4000:]}"
    assert proc.returncode >= 0, "killed by a signal: " + detail
    assert proc.returncode in (0, 1), detail
    if proc.returncode == 1:
        assert EXCEPTION_NAME.search(proc.stderr), detail
    # A sanitizer reports through stderr and may be told not to stop the process.
    assert "Sanitizer" not in proc.stderr and "runtime error:" not in proc.stderr, detail

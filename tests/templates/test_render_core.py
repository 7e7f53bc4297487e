"""The singleton metaclass and the template base, each case in a fresh interpreter so
that no instance registered by another test is seen."""
import black
import isort
import jinja2
import pytest

from corvel_core.misc.templates import RenderCore

NO_TEMPLATE = "No Jinja2 templates loaded."
SINGLETON_DOC = "Singleton base class."


def test_metaclass_and_base_shape(fresh_python):
    fresh_python(f"""
        from corvel_core.misc.templates.render_core import RenderCore, SingletonInstance
        from corvel_core.misc.templates import (
            KubeflowExportBase, KubeflowExportComponent, KubeflowExportPipeline, ScriptExport)

        assert issubclass(SingletonInstance, type)
        assert SingletonInstance.__doc__ == {SINGLETON_DOC!r}
        assert SingletonInstance._instances == {{}}
        assert RenderCore.__bases__ == (object,) and type(RenderCore) is SingletonInstance
        for cls in (RenderCore, KubeflowExportBase, KubeflowExportComponent,
                    KubeflowExportPipeline, ScriptExport):
            assert cls.__doc__ is None, cls
            # One table for the process, reached through each class.
            assert cls._instances is SingletonInstance._instances
    """)


def test_one_instance_per_class_and_template_read_once(fresh_python):
    fresh_python("""
        import jinja2
        reads = []
        original = jinja2.FileSystemLoader.get_source
        def counting(self, environment, template):
            reads.append(template)
            return original(self, environment, template)
        jinja2.FileSystemLoader.get_source = counting

        from corvel_core.misc.templates import (
            KubeflowExportBase, KubeflowExportComponent, KubeflowExportPipeline, RenderCore,
            ScriptExport)
        from corvel_core.misc.templates.render_core import SingletonInstance

        first = ScriptExport()
        assert ScriptExport() is first
        first.render(pipeline_name="p")
        assert ScriptExport() is first
        assert reads.count("script_export_pipeline.jinja2") == 1, reads
        assert first._template is ScriptExport()._template

        instances = [cls() for cls in (ScriptExport, KubeflowExportComponent,
                                       KubeflowExportPipeline, KubeflowExportBase, RenderCore)]
        assert len({id(instance) for instance in instances}) == 5
        # A subclass and its base have separate entries, keyed by the class called.
        assert set(SingletonInstance._instances) == {
            ScriptExport, KubeflowExportComponent, KubeflowExportPipeline, KubeflowExportBase,
            RenderCore}
        for cls, instance in zip((ScriptExport, KubeflowExportComponent, KubeflowExportPipeline),
                                 instances):
            assert type(instance) is cls
            assert isinstance(instance._template, jinja2.Template)
            assert isinstance(instance._template_env, jinja2.Environment)
            assert isinstance(instance._template_env.loader, jinja2.FileSystemLoader)
    """)


def test_arguments_reach_only_the_first_construction(fresh_python):
    fresh_python("""
        from corvel_core.misc.templates import ScriptExport, KubeflowExportPipeline

        # First call: the arguments reach the constructor, which takes none.
        for args, kwargs in [((1,), {}), ((), {"cls": 1}), ((), {"template": "x"})]:
            try:
                ScriptExport(*args, **kwargs)
            except TypeError:
                pass
            else:
                raise AssertionError("constructor accepted arguments")
            assert ScriptExport not in ScriptExport._instances

        instance = ScriptExport()
        # Later calls do not look at their arguments.
        assert ScriptExport(1, 2, template="x") is instance

        pipeline = KubeflowExportPipeline()
        assert KubeflowExportPipeline("anything") is pipeline
    """)


def test_failed_construction_registers_nothing(fresh_python):
    fresh_python("""
        from corvel_core.misc.templates import RenderCore

        attempts = []

        class Flaky(RenderCore):
            def __init__(self):
                super().__init__()
                attempts.append(self)
                if len(attempts) == 1:
                    raise OSError("first construction fails")

        try:
            Flaky()
        except OSError as error:
            assert str(error) == "first construction fails"
        else:
            raise AssertionError("no error")
        assert Flaky not in Flaky._instances
        second = Flaky()
        assert second is attempts[1] and Flaky() is second
    """)


def test_overlapping_first_calls_construct_once(fresh_python):
    fresh_python("""
        import threading
        from corvel_core.misc.templates import RenderCore

        THREADS = 6
        start = threading.Barrier(THREADS)
        inside = threading.Barrier(THREADS, timeout=0.5)
        built = []

        class Slow(RenderCore):
            def __init__(self):
                super().__init__()
                built.append(self)
                # Without a guard every thread is in here at once and the barrier opens;
                # with it the first constructor waits alone until the time-out.
                try:
                    inside.wait()
                except threading.BrokenBarrierError:
                    pass

        results = []
        def call():
            start.wait()
            results.append(Slow())

        threads = [threading.Thread(target=call) for _ in range(THREADS)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(30)
        assert len(built) == 1, len(built)
        assert len(results) == THREADS and all(r is built[0] for r in results)
    """)


def test_template_base_without_template(fresh_python, tmp_path):
    fresh_python(f"""
        import os, sys, tempfile
        from corvel_core.misc.templates import RenderCore, KubeflowExportBase

        tempfile.tempdir = sys.argv[1]
        base = RenderCore()
        assert base._template is None
        directory = os.path.dirname(__import__(
            "corvel_core.misc.templates.render_core", fromlist=["x"]).__file__)
        assert base._template_env.loader.searchpath == [os.path.abspath(directory)]
        for call in (base.render, lambda: base.render(x=1),
                     KubeflowExportBase().compile_to_yaml):
            try:
                call()
            except RuntimeError as error:
                assert str(error) == {NO_TEMPLATE!r}, str(error)
            else:
                raise AssertionError("no error")
        # The Kubeflow base failed before creating any directory.
        assert os.listdir(tempfile.tempdir) == []
        # Positional arguments are refused.
        try:
            base.render("x")
        except TypeError:
            pass
        else:
            raise AssertionError("positional argument accepted")
    """, args=(str(tmp_path),))


class _Inline(RenderCore):
    """A template class whose template comes from a string set by the test."""

    def __init__(self):
        super().__init__()
        self._template = None


@pytest.fixture
def inline():
    instance = _Inline()
    yield instance
    instance._template = None


# isort and black wrap a long from-import differently, so the order of the two shows.
LONG_IMPORT = ("from os.path import join, exists, dirname, basename, abspath, splitext, "
               "isdir, isfile, getsize, realpath\nimport sys,os\n{{ name }}=1\n")


def test_render_runs_black_then_isort(inline):
    inline._template = inline._template_env.from_string(LONG_IMPORT)
    rendered = LONG_IMPORT.replace("{{ name }}", "value")
    mode = black.Mode()
    expected = isort.code(black.format_str(rendered, mode=mode))
    assert expected != black.format_str(isort.code(rendered), mode=mode)
    assert inline.render(name="value") == expected


def test_render_without_variables_still_formats(inline):
    inline._template = inline._template_env.from_string("x=[1,2]\n{{ missing }}")
    assert inline.render() == "x = [1, 2]\n"


@pytest.mark.parametrize("source,variables,error", [
    ("{{ undefined_function() }}", {}, jinja2.UndefinedError),
    ("{{ 1 // value }}", {"value": 0}, ZeroDivisionError),
    ("def broken(:\n", {}, black.InvalidInput),
])
def test_render_errors_propagate(inline, source, variables, error):
    inline._template = inline._template_env.from_string(source)
    with pytest.raises(error):
        inline.render(**variables)


def test_template_syntax_error_fails_the_first_construction(package_copy, fresh_python):
    root, templates = package_copy
    (templates / "script_export_pipeline.jinja2").write_text("{% if %}", encoding="utf-8")
    fresh_python("""
        import jinja2
        import corvel_core
        assert corvel_core.__file__.startswith(%r)
        from corvel_core.misc.templates import ScriptExport
        try:
            ScriptExport()
        except jinja2.TemplateSyntaxError:
            pass
        else:
            raise AssertionError("no error")
        assert ScriptExport not in ScriptExport._instances
    """ % str(root), env={"PYTHONPATH": str(root)}, cwd=str(root))


def test_constructor_may_create_another_singleton(fresh_python):
    fresh_python("""
        from corvel_core.misc.templates import RenderCore, ScriptExport

        class Outer(RenderCore):
            def __init__(self):
                super().__init__()
                self.script = ScriptExport()

        outer = Outer()
        assert outer.script is ScriptExport() and Outer() is outer
    """)

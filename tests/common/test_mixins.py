"""The logging mixin, each case in its own interpreter with a temporary working directory."""

import os
import re
import textwrap

import pytest

APP = "corvel"
LOG_DIR = "." + APP + "-logs"
MAX_BYTES = 10485760
STAMP = r"\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\]"


def line_re(logger, func, level, message):
    return re.compile(
        "^" + STAMP + " " + re.escape(f"{logger}.{func}() {level}: {message}") + "$", re.M
    )


def test_application_name_is_a_plain_word():
    from corvel_core.common.info import APP_NAME

    assert APP_NAME == APP
    assert APP_NAME.isidentifier() and "." not in APP_NAME and os.sep not in APP_NAME


def test_class_loggers_console_and_process_file(run_script):
    out, err, work = run_script(
        """
        from corvel_core.common import LoggingMixin
        from corvel_core.common.mixins import FILE_LOGS_DIR, ROOT_LOGGER_NAME

        imported_dir_exists = os.path.exists(FILE_LOGS_DIR)

        class Worker(LoggingMixin):
            def work(self):
                self.logger.debug("quiet détail")
                self.logger.info("hello")
                self.logger.error("bad")

        class Other(LoggingMixin):
            def work(self):
                self.logger.info("other")

        class Outer:
            class Inner(LoggingMixin):
                pass

        class Child(Worker):
            pass

        w1 = Worker()
        w1.logger.setLevel(logging.WARNING)
        handlers_before = list(w1.logger.handlers)
        w2 = Worker()
        w1.work(); Other().work(); Child().work()
        inner = Outer.Inner()
        def describe(logger):
            return {
                "handlers": [(type(h).__name__, h.level) for h in logger.handlers],
                "propagate": logger.propagate,
                "level": logger.level,
            }
        file_handlers = {id(h) for cls in (w1, Other(), inner, Child())
                         for h in cls.logger.handlers
                         if isinstance(h, logging.handlers.RotatingFileHandler)}
        fh = w1.logger.handlers[1]
        report({
            "imported_dir_exists": imported_dir_exists,
            "root": ROOT_LOGGER_NAME,
            "dir": FILE_LOGS_DIR,
            "pid": os.getpid(),
            "names": [w1.logger.name, inner.logger.name, Child().logger.name],
            "same_logger": w1.logger is w2.logger and w1.logger is logging.getLogger("corvel.Worker"),
            "unchanged_handlers": handlers_before == w2.logger.handlers,
            "worker": describe(w1.logger),
            "file_handlers": len(file_handlers),
            "file": [fh.baseFilename, fh.maxBytes, fh.backupCount, fh.encoding, fh.mode],
            "console_stream_is_stderr": w1.logger.handlers[0].stream is sys.stderr,
        })
        """
    )
    assert out["imported_dir_exists"] is False
    assert out["root"] == APP
    assert out["dir"] == str(work / LOG_DIR)
    assert out["names"] == ["corvel.Worker", "corvel.Outer.Inner", "corvel.Child"]
    assert out["same_logger"] and out["unchanged_handlers"]
    # The second construction set the level back to DEBUG.
    assert out["worker"] == {
        "handlers": [["StreamHandler", 20], ["RotatingFileHandler", 10]],
        "propagate": False,
        "level": 10,
    }
    # One rotating handler per process, shared by every class logger.
    assert out["file_handlers"] == 1
    log_file = work / LOG_DIR / f"{APP}-{out['pid']}.log"
    assert out["file"] == [str(log_file), MAX_BYTES, 10, "utf-8", "a"]
    assert out["console_stream_is_stderr"]

    text = log_file.read_text(encoding="utf-8")
    for logger, func, level, message in [
        ("corvel.Worker", "work", "DEBUG", "quiet détail"),
        ("corvel.Worker", "work", "INFO", "hello"),
        ("corvel.Worker", "work", "ERROR", "bad"),
        ("corvel.Other", "work", "INFO", "other"),
        ("corvel.Child", "work", "INFO", "hello"),
    ]:
        assert line_re(logger, func, level, message).search(text), (logger, message)
    assert line_re("corvel.Worker", "work", "INFO", "hello").search(err)
    assert line_re("corvel.Other", "work", "INFO", "other").search(err)
    assert "quiet" not in err
    assert os.listdir(work / LOG_DIR) == [log_file.name]


def test_logger_with_foreign_handler_is_left_alone(run_script):
    out, _, work = run_script(
        """
        from corvel_core.common import LoggingMixin
        class Quiet(LoggingMixin):
            pass
        foreign = logging.NullHandler()
        logging.getLogger("corvel.Quiet").addHandler(foreign)
        q = Quiet()
        report({"handlers": q.logger.handlers == [foreign], "propagate": q.logger.propagate,
                "level": q.logger.level})
        """
    )
    assert out == {"handlers": True, "propagate": True, "level": 10}
    assert not (work / LOG_DIR).exists()


def test_constructor_arguments_pass_through_the_chain(run_script):
    out, _, work = run_script(
        """
        from corvel_core.common import LoggingMixin
        class Base:
            def __init__(self, x, y=0):
                self.x, self.y = x, y
        class Both(LoggingMixin, Base):
            pass
        class Plain(LoggingMixin):
            pass
        class Failing(LoggingMixin, Base):
            pass
        b = Both(1, y=2)
        errors = []
        for make in (lambda: Plain(1), lambda: Plain(z=1), lambda: Failing()):
            try:
                make()
            except TypeError as e:
                errors.append(type(e).__name__)
        report({"xy": [b.x, b.y], "errors": errors,
                "failing_handlers": len(logging.getLogger("corvel.Failing").handlers),
                "plain_handlers": len(logging.getLogger("corvel.Plain").handlers)})
        """
    )
    assert out["xy"] == [1, 2]
    assert out["errors"] == ["TypeError"] * 3
    # The next constructor failed before any logging set-up.
    assert out["failing_handlers"] == 0 and out["plain_handlers"] == 0


def test_log_directory_is_fixed_at_import(run_script, tmp_path):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    out, _, work = run_script(
        f"""
        import corvel_core.common.mixins as mixins
        os.chdir({str(elsewhere)!r})
        class Late(mixins.LoggingMixin):
            pass
        Late().logger.info("after chdir")
        report({{"pid": os.getpid()}})
        """
    )
    assert "after chdir" in (work / LOG_DIR / f"{APP}-{out['pid']}.log").read_text()
    assert not (elsewhere / LOG_DIR).exists()


def test_log_directory_that_cannot_be_made_fails_the_first_construction(run_script):
    out, _, work = run_script(
        f"""
        open({LOG_DIR!r}, "w").close()   # a file where the directory should go
        from corvel_core.common import LoggingMixin
        class Broken(LoggingMixin):
            pass
        errors = []
        for _ in range(2):
            try:
                Broken()
                errors.append(None)
            except OSError as e:
                errors.append(type(e).__name__)
        logger = logging.getLogger("corvel.Broken")
        report({{"errors": errors, "handlers": [type(h).__name__ for h in logger.handlers],
                 "propagate": logger.propagate}})
        """
    )
    # The console handler stays, so the second construction does not retry.
    assert out == {"errors": ["NotADirectoryError", None], "handlers": ["StreamHandler"],
                   "propagate": True}


def test_rotation_keeps_every_record_of_two_classes(run_script):
    out, _, work = run_script(
        """
        from corvel_core.common import LoggingMixin
        class First(LoggingMixin):
            pass
        class Second(LoggingMixin):
            pass
        first, second = First(), Second()
        for h in first.logger.handlers + second.logger.handlers:
            if type(h) is logging.StreamHandler:
                h.setLevel(logging.CRITICAL)   # keep the console quiet
        payload = "x" * 1000
        n = 11000
        for i in range(n):
            (first if i % 2 else second).logger.debug("record %06d %s", i, payload)
        report({"pid": os.getpid(), "n": n})
        """
    )
    base = work / LOG_DIR / f"{APP}-{out['pid']}.log"
    files = sorted(os.listdir(work / LOG_DIR))
    assert files == [base.name, base.name + ".1"]
    assert os.path.getsize(str(base) + ".1") <= MAX_BYTES
    numbers = []
    for path in (str(base) + ".1", base):
        for line in open(path, encoding="utf-8"):
            numbers.append(int(re.search(r"record (\d{6}) ", line).group(1)))
    assert numbers == list(range(out["n"]))


def test_forked_child_logs_to_its_own_file(run_script):
    out, _, work = run_script(
        """
        from corvel_core.common import LoggingMixin
        class Parent(LoggingMixin):
            pass
        class BornInChild(LoggingMixin):
            pass
        p = Parent()
        p.logger.info("parent before")
        children = []
        for logs in (True, False):
            pid = os.fork()
            if pid == 0:
                if logs:
                    p.logger.info("child record")
                    BornInChild().logger.debug("child class")
                logging.shutdown()
                os._exit(0)
            os.waitpid(pid, 0)
            children.append(pid)
        p.logger.info("parent after")
        report({"pid": os.getpid(), "children": children})
        """
    )
    logs = work / LOG_DIR
    parent = (logs / f"{APP}-{out['pid']}.log").read_text()
    logging_child, silent_child = out["children"]
    child = (logs / f"{APP}-{logging_child}.log").read_text()
    assert "parent before" in parent and "parent after" in parent
    assert "child" not in parent
    assert line_re("corvel.Parent", "<module>", "INFO", "child record").search(child)
    assert line_re("corvel.BornInChild", "<module>", "DEBUG", "child class").search(child)
    assert "parent" not in child
    # A child that never logs leaves no file behind.
    assert not (logs / f"{APP}-{silent_child}.log").exists()


def test_set_root_logging_level_changes_the_first_handler_only(run_script):
    out, _, _ = run_script(
        """
        from corvel_core.common import LoggingMixin
        root = logging.getLogger("corvel")
        root.setLevel(logging.INFO)
        first, second = logging.StreamHandler(sys.stdout), logging.NullHandler()
        errors = []
        for bad in ("10", True, 10.0):
            try:
                LoggingMixin.set_root_logging_level(bad)
            except TypeError:
                errors.append("TypeError")
        try:
            LoggingMixin.set_root_logging_level(logging.ERROR)
        except IndexError:
            errors.append("IndexError")
        root.addHandler(first); root.addHandler(second)
        class Quiet(LoggingMixin):
            pass
        q = Quiet()
        before = [h.level for h in q.logger.handlers]
        LoggingMixin.set_root_logging_level(logging.WARNING)
        report({"errors": errors, "levels": [first.level, second.level, root.level],
                "class_handlers": before == [h.level for h in q.logger.handlers]})
        """
    )
    assert out == {"errors": ["TypeError"] * 3 + ["IndexError"],
                   "levels": [30, 0, 20], "class_handlers": True}


# A root logger with one rotating file handler on "<logs>/start.log" and a console
# handler before it.
ROOT_WITH_FILE = """
from corvel_core.common import LoggingMixin
from corvel_core.common.mixins import FILE_LOGS_DIR
os.makedirs(FILE_LOGS_DIR)
root = logging.getLogger("corvel")
root.setLevel(logging.DEBUG)
console = logging.StreamHandler(sys.stderr)
root.addHandler(console)
fmt = logging.Formatter("%(levelname)s|%(message)s")
def rotating(name, level=logging.INFO):
    h = logging.handlers.RotatingFileHandler(os.path.join(FILE_LOGS_DIR, name), maxBytes=500,
                                             backupCount=2, encoding="utf-8")
    h.setFormatter(fmt)
    h.setLevel(level)
    root.addHandler(h)
    return h
def read(name):
    with open(os.path.join(FILE_LOGS_DIR, name), encoding="utf-8") as f:
        return f.read()
"""


def with_root(code):
    return ROOT_WITH_FILE + textwrap.dedent(code)


@pytest.mark.parametrize("target", ["start", "./start", "sub/../start", ".//start"])
def test_set_logging_filename_to_the_current_file_changes_nothing(run_script, target):
    out, _, _ = run_script(
        with_root(f"""
        h = rotating("start.log")
        root.info("one")
        LoggingMixin.set_logging_filename({target!r})
        LoggingMixin.set_logging_filename({target!r})
        root.info("two")
        report({{"same": root.handlers == [console, h], "text": read("start.log")}})
        """)
    )
    assert out == {"same": True, "text": "INFO|one\nINFO|two\n"}


def test_set_logging_filename_renames_the_file(run_script):
    out, _, work = run_script(
        with_root("""
        h = rotating("start.log", logging.WARNING)
        root.warning("one")
        open(os.path.join(FILE_LOGS_DIR, "start.log.1"), "w").close()  # a rotated backup
        LoggingMixin.set_logging_filename("pipeline-é")
        moved = root.handlers[-1]
        root.warning("two")
        report({
            "console_first": root.handlers[0] is console,
            "count": len(root.handlers),
            "moved": [type(moved).__name__, moved.baseFilename, moved.maxBytes,
                      moved.backupCount, moved.encoding, moved.level,
                      moved.formatter is fmt, moved is h],
            "old_closed": h.stream is None,
            "text": read("pipeline-é.log"),
            "files": sorted(os.listdir(FILE_LOGS_DIR)),
        })
        """)
    )
    logs = work / LOG_DIR
    assert out["console_first"] and out["count"] == 2
    assert out["moved"] == ["RotatingFileHandler", str(logs / "pipeline-é.log"), MAX_BYTES, 10,
                            "utf-8", 30, True, False]
    assert out["old_closed"]
    assert out["text"] == "WARNING|one\nWARNING|two\n"
    # Only the current file moves; the backup stays.
    assert out["files"] == ["pipeline-é.log", "start.log.1"]


def test_set_logging_filename_merges_into_an_existing_file(run_script):
    out, _, _ = run_script(
        with_root("""
        with open(os.path.join(FILE_LOGS_DIR, "merged.log"), "w", encoding="utf-8") as f:
            f.write("earlier\\r\\n")
        h = rotating("start.log")
        root.info("one ☃")
        LoggingMixin.set_logging_filename("merged")
        root.info("two")
        report({"text": open(os.path.join(FILE_LOGS_DIR, "merged.log"), "rb").read().decode(),
                "files": sorted(os.listdir(FILE_LOGS_DIR))})
        """)
    )
    assert out == {"text": "earlier\r\nINFO|one ☃\nINFO|two\n", "files": ["merged.log"]}


def test_set_logging_filename_moves_two_files_into_one(run_script):
    out, _, _ = run_script(
        with_root("""
        a = rotating("a.log")
        b = rotating("b.log", logging.ERROR)
        plain = logging.FileHandler(os.path.join(FILE_LOGS_DIR, "plain.log"))
        root.addHandler(plain)
        root.error("both")
        LoggingMixin.set_logging_filename("joined")
        root.error("after")
        report({"text": read("joined.log"),
                "files": sorted(os.listdir(FILE_LOGS_DIR)),
                "handlers": [type(h).__name__ for h in root.handlers],
                "levels": [h.level for h in root.handlers],
                "plain_kept": root.handlers[1] is plain})
        """)
    )
    assert out["files"] == ["joined.log", "plain.log"]
    assert out["handlers"] == ["StreamHandler", "FileHandler", "RotatingFileHandler",
                               "RotatingFileHandler"]
    assert out["levels"][2:] == [20, 40]
    assert out["plain_kept"]
    # a.log renamed, b.log appended to it; both new handlers write "after".
    assert out["text"] == "ERROR|both\nERROR|both\nERROR|after\nERROR|after\n"


@pytest.mark.parametrize("handlers", ["none", "console only"])
def test_set_logging_filename_without_rotating_handlers_does_nothing(run_script, handlers):
    out, _, _ = run_script(
        f"""
        from corvel_core.common import LoggingMixin
        root = logging.getLogger("corvel")
        if {handlers!r} == "console only":
            root.addHandler(logging.StreamHandler())
        before = list(root.handlers)
        LoggingMixin.set_logging_filename("anything")
        errors = []
        try:
            LoggingMixin.set_logging_filename(b"anything")
        except TypeError:
            errors.append("TypeError")
        report({{"same": before == root.handlers, "errors": errors}})
        """
    )
    assert out == {"same": True, "errors": ["TypeError"]}


def test_a_failed_switch_keeps_the_handler_that_was_there(run_script):
    out, _, _ = run_script(
        with_root("""
        h = rotating("start.log")
        root.info("one")
        errors = []
        try:
            LoggingMixin.set_logging_filename("no_such_dir/x")
        except OSError as e:
            errors.append(type(e).__name__)
        root.info("two")
        report({"errors": errors, "same": root.handlers == [console, h],
                "text": read("start.log"), "files": sorted(os.listdir(FILE_LOGS_DIR))})
        """)
    )
    assert out == {"errors": ["FileNotFoundError"], "same": True, "text": "INFO|one\nINFO|two\n",
                   "files": ["start.log"]}

"""The output tap in this process: a real InteractiveShell, real text streams, real threads."""

import io
import logging
import sys
import threading

import pytest

from corvel_core.capture import CorvelOutputTap

from tap_helpers import TAP_LOGGER, make_sink, sink_text

META = {"component_id": "c1", "component_name": "N"}

DOC = (
    "Wrapper manager for display-pub Session's send method.\n"
    "\n"
    "    We wrap the following methods to capture text/display output and control "
    "socket-send in Jupyter notebook.\n"
    "    - sys.stdout.write(), sys.stderr.write()\n"
    "    - shell.display_pub.publish(), shell.display_pub.clear_output()\n"
    "\n"
    "    Note that text and display output is transfered through following call chains:\n"
    "    - Text: print() -> sys.stdout.write() -> sys.stdout.session.send()\n"
    "    - Display: display() -> shell.display_pub.publish() -> "
    "shell.display_pub.session.send()\n"
    "\n"
    "    Also, note in Windows system, sometimes sys.stdout gets instance of "
    "colorama.ansitowin32.StreamWrapper\n"
    "    instead of nominal instance of ipykernel.iostream.OutStream.\n"
    "    "
)

DEFAULTS = {"type": None, "wait": False, "data": None, "metadata": None, "transient": None,
            "update": False, "name": None, "text": None}


def stream(name, text):
    return dict(DEFAULTS, type="stream", name=name, text=text)


def printed(text, name="stdout"):
    """The two records that print(text) leaves."""
    return [stream(name, text), stream(name, "\n")]


def dump(records):
    return [r.to_corvel_dict() for r in records]


def originals():
    logger = logging.getLogger(TAP_LOGGER)
    return (sys.stdout.write, sys.stderr.write, logger.info, logger.error)


# --- construction, properties, arguments -------------------------------------------------

def test_construction_saves_the_methods_and_starts_idle(sinks, shell):
    before = originals()
    tap = CorvelOutputTap(metadata=META, ipython_shell=shell)
    assert tap.__doc__ == DOC
    assert type(tap).__mro__ == (CorvelOutputTap, object)
    assert tap.metadata is META
    assert tap.logger is logging.getLogger(TAP_LOGGER)
    assert (tap._stdout_write, tap._stderr_write, tap._logging_info, tap._logging_error) == before
    # a plain shell is no kernel shell: its publisher is left alone
    assert tap._display_publish is None and tap._clear_output is None
    assert tap.is_unwrapped and not tap.has_remaining_context
    for name in ("captured", "send_to_front", "verbose"):
        with pytest.raises(IndexError):
            getattr(tap, name)
    assert CorvelOutputTap().metadata is None


@pytest.mark.parametrize("call", [
    lambda: CorvelOutputTap(metadata=[("component_id", "c1")]),
    lambda: CorvelOutputTap(metadata="c1"),
    lambda: CorvelOutputTap().wrap_methods(captured=()),
    lambda: CorvelOutputTap().wrap_methods(captured=None),
    lambda: CorvelOutputTap().wrap_methods(captured=[], send_to_front=1),
    lambda: CorvelOutputTap().wrap_methods(captured=[], verbose="yes"),
    lambda: CorvelOutputTap().store_context(captured="records"),
    lambda: CorvelOutputTap().store_context(captured=[], send_to_front=None),
], ids=["metadata-list", "metadata-str", "captured-tuple", "captured-none", "send-int",
        "verbose-str", "store-captured-str", "store-send-none"])
def test_wrong_argument_types_raise_type_error_and_change_nothing(sinks, call):
    before = originals()
    with pytest.raises(TypeError):
        call()
    assert originals() == before


def test_flag_defaults_of_store_context_and_wrap_methods(sinks):
    tap = CorvelOutputTap()
    tap.store_context([])
    assert (tap.send_to_front, tap.verbose) == (True, False)
    tap.remove_context()
    records = []
    tap.wrap_methods(records)
    assert (tap.send_to_front, tap.verbose) == (True, True)
    assert tap.captured is records
    tap.unwrap_methods()
    assert tap.is_unwrapped


def test_closing_an_idle_tap_raises_and_restores_nothing(sinks):
    tap = CorvelOutputTap()
    other = CorvelOutputTap()
    other.wrap_methods(captured=[], send_to_front=False, verbose=False)
    replaced = originals()
    for close in (tap.unwrap_methods, tap.remove_context):
        with pytest.raises(IndexError, match="pop from empty list"):
            close()
    assert originals() == replaced
    other.unwrap_methods()


# --- stream writes -----------------------------------------------------------------------

def test_print_in_a_shell_is_recorded_and_withheld(sinks, shell):
    before = originals()
    tap = CorvelOutputTap(metadata=META, ipython_shell=shell)
    records = []
    tap.wrap_methods(captured=records, send_to_front=False, verbose=False)
    assert not tap.is_unwrapped
    shell.run_cell("print('hi')", store_history=False)
    tap.unwrap_methods()
    assert dump(records) == printed("hi")
    assert sinks.out_text() == "" and sinks.err_text() == ""
    assert originals() == before
    assert tap.is_unwrapped and not tap.has_remaining_context


@pytest.mark.parametrize("which", ["stdout", "stderr"])
def test_passed_on_writes_reach_the_real_stream_without_a_kernel_shell(sinks, shell, which):
    tap = CorvelOutputTap(metadata=META, ipython_shell=shell)
    records = []
    tap.wrap_methods(captured=records, send_to_front=True, verbose=False)
    returned = getattr(sys, which).write("T\u00e9\n")
    tap.unwrap_methods()
    assert returned == 3
    assert dump(records) == [stream(which, "T\u00e9\n")]
    assert (sinks.out_text(), sinks.err_text()) == (
        ("T\u00e9\n", "") if which == "stdout" else ("", "T\u00e9\n"))
    assert "publish" not in vars(shell.display_pub)


class NamedStringIO(io.StringIO):
    name = "<stderr>"


def _unnamed():
    return io.TextIOWrapper(io.BytesIO(), encoding="utf-8", write_through=True)


def _read(stream):
    return stream.getvalue() if isinstance(stream, io.StringIO) else sink_text(stream)


@pytest.mark.parametrize("make,expected", [
    (lambda: make_sink("<stderr>"), "stderr"),
    (lambda: make_sink("/var/log/job.stderr"), "stderr"),
    (lambda: make_sink("<stdout>"), "stdout"),
    (_unnamed, "stdout"),        # a text stream without a name is not an error
    (NamedStringIO, "stdout"),   # only the standard stream types name themselves
], ids=["textio-stderr", "textio-path", "textio-stdout", "textio-unnamed", "other-type"])
def test_stream_name_follows_the_stream_object(sinks, make, expected):
    target = make()
    sys.stdout = target
    tap = CorvelOutputTap()
    records = []
    tap.wrap_methods(captured=records, send_to_front=True, verbose=False)
    sys.stdout.write("x")
    tap.unwrap_methods()
    assert dump(records) == [stream(expected, "x")]
    # passed on through the saved write of the stream it was recorded for
    if expected == "stderr":
        assert (_read(target), sinks.err_text()) == ("", "x")
    else:
        assert (_read(target), sinks.err_text()) == ("x", "")


def test_verbose_echoes_prefixed_lines_through_the_real_stdout(sinks):
    tap = CorvelOutputTap(metadata=META)
    records = []
    tap.wrap_methods(captured=records, send_to_front=False, verbose=True)
    returned = [sys.stdout.write("a\nb\n"), sys.stdout.write("\n"), sys.stdout.write("")]
    tap.unwrap_methods()
    assert returned == [4, 1, 0]
    assert sinks.out_text() == (
        "[CorvelComponentName=N] a\n"
        "[CorvelComponentName=N] b\n"
        "[CorvelComponentName=N] \n"
        "[CorvelComponentName=N] \n"
    )
    assert dump(records) == [stream("stdout", "a\nb\n"), stream("stdout", "\n"),
                             stream("stdout", "")]
    assert sinks.err_text() == ""


@pytest.mark.parametrize("metadata,method,text,out,err", [
    (META, "error", "one\ntwo\nthree", "",
     "[CorvelComponentName=N] one\n[CorvelComponentName=N] two\n[CorvelComponentName=N] three\n"),
    (None, "info", "x", "[CorvelComponentName=None] x\n", ""),
    ({"component_id": "c1"}, "info", "x\n", "[CorvelComponentName=None] x\n"
     "[CorvelComponentName=None] \n", ""),
    ({"component_name": None}, "error", "\n", "", ""),
], ids=["error-three-lines", "no-metadata", "no-name", "lone-newline"])
def test_logger_lines_go_to_the_real_streams_unrecorded(sinks, metadata, method, text, out, err):
    tap = CorvelOutputTap(metadata=metadata)
    records = []
    tap.wrap_methods(captured=records, send_to_front=False, verbose=False)
    assert getattr(tap.logger, method)(text) is None
    tap.unwrap_methods()
    assert (sinks.out_text(), sinks.err_text()) == (out, err)
    assert records == []


@pytest.mark.parametrize("call", [
    lambda tap: sys.stdout.write(b"bytes"),
    lambda tap: sys.stderr.write(None),
    lambda tap: tap.logger.info(3),
    lambda tap: tap.logger.error("text"),   # the component name is not text
], ids=["write-bytes", "write-none", "log-int", "log-bad-name"])
def test_wrong_types_inside_a_context_raise_before_anything_happens(sinks, call):
    tap = CorvelOutputTap(metadata={"component_id": "c1", "component_name": 5})
    records = []
    tap.wrap_methods(captured=records, send_to_front=True, verbose=False)
    try:
        with pytest.raises(TypeError):
            call(tap)
    finally:
        tap.unwrap_methods()
    assert records == []
    assert (sinks.out_text(), sinks.err_text()) == ("", "")


def test_display_in_a_plain_shell_is_recorded_as_its_text(sinks, shell):
    tap = CorvelOutputTap(metadata=META, ipython_shell=shell)
    records = []
    tap.wrap_methods(captured=records, send_to_front=False, verbose=False)
    shell.run_cell("from IPython.display import display\ndisplay('x')", store_history=False)
    tap.unwrap_methods()
    assert dump(records) == printed("'x'")
    assert "publish" not in vars(shell.display_pub)


def test_writes_from_other_threads_are_recorded_in_order(sinks):
    tap = CorvelOutputTap()
    records = []
    tap.wrap_methods(captured=records, send_to_front=False, verbose=False)
    try:
        def worker(i):
            for k in range(200):
                sys.stdout.write(f"{i}:{k}")
        threads = [threading.Thread(target=worker, args=(i,)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=30)
        assert not any(t.is_alive() for t in threads)
    finally:
        tap.unwrap_methods()
    assert len(records) == 800
    for i in range(4):
        mine = [r.text for r in records if r.text.startswith(f"{i}:")]
        assert mine == [f"{i}:{k}" for k in range(200)]
    assert sinks.out_text() == ""


# --- nesting and restoring ---------------------------------------------------------------

def test_nested_contexts_of_one_tap(sinks):
    before = originals()
    tap = CorvelOutputTap()
    outer, inner = [], []
    tap.wrap_methods(captured=outer, send_to_front=True, verbose=False)
    replacement = sys.stdout.write
    tap.wrap_methods(captured=inner, send_to_front=False, verbose=False)
    assert sys.stdout.write is replacement
    print("inner")
    tap.unwrap_methods()
    assert tap.has_remaining_context and not tap.is_unwrapped
    assert tap.captured is outer
    print("outer")
    tap.unwrap_methods()
    assert dump(inner) == printed("inner")
    assert dump(outer) == printed("outer")
    assert sinks.out_text() == "outer\n"
    assert originals() == before


@pytest.mark.parametrize("inner_sends", [True, False])
def test_a_tap_made_inside_another_chains_onto_it(sinks, inner_sends):
    before = originals()
    outer_tap = CorvelOutputTap(metadata=META)
    outer = []
    outer_tap.wrap_methods(captured=outer, send_to_front=True, verbose=False)
    outer_members = originals()
    inner_tap = CorvelOutputTap(metadata={"component_id": "c2", "component_name": "M"})
    inner = []
    inner_tap.wrap_methods(captured=inner, send_to_front=inner_sends, verbose=False)
    print("x")
    inner_tap.unwrap_methods()
    assert originals() == outer_members
    print("y")
    outer_tap.unwrap_methods()
    assert dump(inner) == printed("x")
    assert dump(outer) == (printed("x") if inner_sends else []) + printed("y")
    assert sinks.out_text() == ("x\n" if inner_sends else "") + "y\n"
    assert originals() == before


@pytest.mark.parametrize("inner_verbose,out,outer_records", [
    (False, "[CorvelComponentName=N] x\nx\n", printed("x")),
    # the inner echo is passed on to the outer tap, which records and echoes it in turn
    (True, "[CorvelComponentName=N] [CorvelComponentName=M] x\n[CorvelComponentName=N] \n"
           "[CorvelComponentName=M] x\n[CorvelComponentName=N] x\nx\n",
     [stream("stdout", "[CorvelComponentName=M] x\n")] + printed("x")),
], ids=["inner-quiet", "inner-verbose"])
def test_a_verbose_tap_around_another_echoes_once_per_write(sinks, inner_verbose, out,
                                                             outer_records):
    before = originals()
    outer_tap = CorvelOutputTap(metadata=META)
    outer = []
    outer_tap.wrap_methods(captured=outer, send_to_front=True, verbose=True)
    inner_tap = CorvelOutputTap(metadata={"component_id": "c2", "component_name": "M"})
    inner = []
    inner_tap.wrap_methods(captured=inner, send_to_front=True, verbose=inner_verbose)
    try:
        print("x")
    finally:
        inner_tap.unwrap_methods()
        outer_tap.unwrap_methods()
    assert dump(inner) == printed("x")
    assert dump(outer) == outer_records
    assert sinks.out_text() == out
    assert originals() == before


@pytest.mark.parametrize("which", ["stdout", "stderr"])
def test_a_write_that_arrives_after_the_close_reaches_the_real_stream(sinks, which):
    tap = CorvelOutputTap()
    records = []
    tap.wrap_methods(captured=records, send_to_front=False, verbose=True)
    # what a thread holds that looked the method up just before the context closed
    late_write = getattr(sys, which).write
    tap.unwrap_methods()
    outcome = []
    worker = threading.Thread(target=lambda: outcome.append(late_write("late\n")))
    worker.start()
    worker.join(timeout=30)
    assert outcome == [5]
    assert records == []
    assert (sinks.out_text(), sinks.err_text()) == (
        ("late\n", "") if which == "stdout" else ("", "late\n"))


def test_a_tap_displaced_before_its_first_context_installs_nothing(sinks):
    before = originals()
    late = CorvelOutputTap()
    first = CorvelOutputTap()
    first_records, late_records = [], []
    first.wrap_methods(captured=first_records, send_to_front=False, verbose=False)
    installed = originals()
    late.wrap_methods(captured=late_records, send_to_front=True, verbose=False)
    assert originals() == installed
    print("z")
    late.unwrap_methods()
    # it still puts its own saved methods back when its context closes
    assert originals() == before
    first.unwrap_methods()
    assert late_records == [] and dump(first_records) == printed("z")
    assert originals() == before


def test_a_stream_rebound_before_the_first_context_is_left_alone(sinks):
    tap = CorvelOutputTap()
    other = make_sink("<stdout>")
    sys.stdout = other
    tap.wrap_methods(captured=[], send_to_front=False, verbose=False)
    tap.unwrap_methods()
    assert "write" not in vars(other)
    assert sinks.out.write == tap._stdout_write
    other.write("free")
    assert sink_text(other) == "free"


@pytest.mark.parametrize("which", ["stdout", "stderr"])
def test_a_cell_that_rebinds_a_stream_does_not_break_either_stream(sinks, shell, which):
    tap = CorvelOutputTap(metadata=META, ipython_shell=shell)
    records = []
    tap.wrap_methods(captured=records, send_to_front=False, verbose=False)
    shell.run_cell(
        f"import io, sys\nsys.{which}.write('kept')\nsys.{which} = io.StringIO()\n"
        f"_ = sys.{which}.write('elsewhere')",
        store_history=False,
    )
    stray = getattr(sys, which)
    tap.unwrap_methods()
    assert dump(records) == [stream(which, "kept")]
    # the object the cell put in place is untouched and kept its own text
    assert "write" not in vars(stray) and stray.getvalue() == "elsewhere"
    # the patched stream has its own method back and works normally
    original = getattr(sinks, which[3:])
    assert original.write == getattr(tap, f"_{which}_write")
    setattr(sys, which, original)
    getattr(sys, which).write("after\n")
    assert sink_text(original) == "after\n"


def test_an_exception_inside_the_context_still_restores(sinks, shell):
    before = originals()
    tap = CorvelOutputTap(metadata=META, ipython_shell=shell)
    records = []
    with pytest.raises(RuntimeError, match="after the cell"):
        tap.wrap_methods(captured=records, send_to_front=False, verbose=False)
        try:
            result = shell.run_cell("print('a')\nraise ValueError('boom')", store_history=False)
            assert isinstance(result.error_in_exec, ValueError)
            raise RuntimeError("after the cell")
        finally:
            tap.unwrap_methods()
    assert dump(records[:2]) == printed("a")
    assert "boom" in "".join(r.text for r in records[2:])
    assert originals() == before
    print("after")
    assert sinks.out_text() == "after\n"


class NoDict:
    __slots__ = ()
    name = "<stderr>"

    def write(self, text):
        return len(text)


def test_a_refused_replacement_undoes_the_ones_already_made(sinks):
    sys.stderr = NoDict()
    before = originals()
    tap = CorvelOutputTap()
    with pytest.raises(AttributeError):
        tap.wrap_methods(captured=[], send_to_front=False, verbose=False)
    assert originals() == before
    assert not tap.has_remaining_context
    print("still works")
    assert sinks.out_text() == "still works\n"


def test_many_nested_taps_pass_a_write_through_every_one(sinks):
    # The replacements bound how deeply they nest; taps nested as deeply as any run
    # nests them stay well inside that bound.
    taps, lists = [], []
    for _ in range(30):
        tap, records = CorvelOutputTap(), []
        tap.wrap_methods(captured=records, send_to_front=True, verbose=False)
        taps.append(tap)
        lists.append(records)
    print("x")
    for tap in reversed(taps):
        tap.unwrap_methods()
    assert all(dump(records) == printed("x") for records in lists)
    assert sinks.out_text() == "x\n"


def test_a_tap_whose_saved_write_is_its_own_replacement_raises_instead_of_crashing(sinks):
    before = originals()
    tap = CorvelOutputTap()
    tap.wrap_methods(captured=[], send_to_front=True, verbose=False)
    tap.__init__()
    try:
        with pytest.raises(RecursionError):
            sys.stdout.write("x")
    finally:
        for stream, write in zip((sys.stdout, sys.stderr), before[:2]):
            stream.write = write
    assert sinks.out_text() == ""


# --- whose output is captured ------------------------------------------------------------

def test_a_thread_running_before_the_context_opened_is_not_captured(sinks):
    """A thread that was there before the run (a thread of an earlier cell) writes as if
    nothing were captured; a thread that the run starts is captured."""
    go, done = threading.Event(), threading.Event()

    def earlier():
        go.wait(30)
        sys.stdout.write("earlier\n")
        done.set()

    before = threading.Thread(target=earlier)
    before.start()
    tap = CorvelOutputTap()
    records = []
    tap.wrap_methods(captured=records, send_to_front=False, verbose=False)
    try:
        go.set()
        assert done.wait(30)
        started = threading.Thread(target=lambda: sys.stdout.write("started\n"))
        started.start()
        started.join(30)
        print("mine")
    finally:
        tap.unwrap_methods()
        before.join(30)
    assert dump(records) == [stream("stdout", "started\n")] + printed("mine")
    assert sinks.out_text() == "earlier\n"


def test_a_thread_made_by_a_thread_that_is_not_the_runs_is_not_captured(sinks):
    """The kernel notes on every thread the thread that made it: one made during the run by
    a thread of an earlier cell is that cell's, one made by a thread of the run is the run's."""
    made, go = [], threading.Event()

    def spawn(text):
        child = threading.Thread(target=lambda: sys.stdout.write(text))
        # what the kernel's thread hook notes on each thread it sees made
        child._ipykernel_parent_thread_ident = threading.get_ident()
        made.append(child)
        child.start()
        child.join(30)

    earlier = threading.Thread(target=lambda: (go.wait(30), spawn("from earlier\n")))
    earlier.start()
    tap = CorvelOutputTap()
    records = []
    tap.wrap_methods(captured=records, send_to_front=False, verbose=False)
    try:
        go.set()
        earlier.join(30)
        mine = threading.Thread(target=lambda: spawn("from mine\n"))
        mine._ipykernel_parent_thread_ident = threading.get_ident()
        mine.start()
        mine.join(30)
    finally:
        tap.unwrap_methods()
    assert len(made) == 2
    assert dump(records) == [stream("stdout", "from mine\n")]
    assert sinks.out_text() == "from earlier\n"


def test_the_records_read_during_a_run_are_all_there(sinks):
    tap = CorvelOutputTap()
    records = []
    tap.wrap_methods(captured=records, send_to_front=False, verbose=False)
    try:
        print("a")
        seen = dump(tap.captured)
        print("b")
    finally:
        tap.unwrap_methods()
    assert seen == printed("a")
    assert dump(records) == printed("a") + printed("b")


@pytest.mark.parametrize("spoil", [
    lambda tap: setattr(tap, "_tap_state", []),
    lambda tap: tap._captured_list.__setitem__(-1, ()),
], ids=["state", "records"])
def test_private_state_of_the_wrong_kind_raises_type_error(sinks, spoil):
    tap = CorvelOutputTap()
    tap.wrap_methods(captured=[], send_to_front=False, verbose=False)
    saved = tap._tap_state
    spoil(tap)
    try:
        with pytest.raises(TypeError):
            sys.stdout.write("x")
    finally:
        tap._tap_state = saved
        tap._captured_list[-1] = []
        tap.unwrap_methods()

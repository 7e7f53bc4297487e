"""Replay of captured records without a front end: the process's own streams."""

import pytest

from corvel_core.capture import CorvelCapturedIO
from corvel_core.misc.models import CorvelCapturedModel


def records():
    return [
        CorvelCapturedModel(type="stream", name="stdout", text="a"),
        CorvelCapturedModel(type="stream", name="<stderr>", text="b\n"),
        CorvelCapturedModel(type="display_data", data={"text/plain": "x", "text/html": "<b>x</b>"},
                            metadata={"k": 1}),
        CorvelCapturedModel(type="display_data", data={"image/png": "..."}),
        CorvelCapturedModel(type="clear_output", wait=True),
        CorvelCapturedModel(type="stream", name="<stdout>", text="c"),
    ]


@pytest.mark.parametrize("use_shell", [False, True], ids=["no-shell", "plain-shell"])
def test_replay_without_a_front_end_writes_the_text_to_the_streams(sinks, request, use_shell):
    shell = request.getfixturevalue("shell") if use_shell else None
    captured = records()
    before = [r.to_corvel_dict() for r in captured]
    assert CorvelCapturedIO(captured=captured, ipython_shell=shell).show(component_id="c1") is None
    assert sinks.out_text() == "ax\nc"
    assert sinks.err_text() == "b\n"
    assert [r.to_corvel_dict() for r in captured] == before


def test_replay_of_nothing_shows_nothing(sinks):
    CorvelCapturedIO(captured=[]).show(component_id="c1")
    assert (sinks.out_text(), sinks.err_text()) == ("", "")


@pytest.mark.parametrize("call", [
    lambda: CorvelCapturedIO(captured=tuple(records())),
    lambda: CorvelCapturedIO(captured=[{"type": "stream", "name": "stdout", "text": "a"}]),
    lambda: CorvelCapturedIO(captured=records()).show(component_id=1),
], ids=["captured-tuple", "captured-dicts", "component-id-int"])
def test_wrong_argument_types_raise_type_error(sinks, call):
    with pytest.raises(TypeError):
        call()
    assert (sinks.out_text(), sinks.err_text()) == ("", "")


def test_replay_into_a_tap_capturing_the_same_list_replays_each_record_once(sinks):
    from corvel_core.capture import CorvelOutputTap

    captured = [CorvelCapturedModel(type="stream", name="stdout", text=str(i)) for i in range(50)]
    tap = CorvelOutputTap()
    tap.wrap_methods(captured=captured, send_to_front=True, verbose=False)
    try:
        CorvelCapturedIO(captured).show()
    finally:
        tap.unwrap_methods()
    # What was there when the replay began, once; the tap recorded each write after it.
    assert sinks.out_text() == "".join(str(i) for i in range(50))
    assert [r.text for r in captured] == [str(i) for i in range(50)] * 2


def test_replay_survives_a_stream_that_changes_the_records(sinks):
    captured = [CorvelCapturedModel(type="stream", name="stdout", text=str(i)) for i in range(5)]
    shown = []

    class Clearing:
        def write(self, text):
            captured.clear()
            shown.append(text)

        def flush(self):
            pass

    import sys
    sys.stdout = Clearing()
    CorvelCapturedIO(captured).show()
    assert shown == ["0", "1", "2", "3", "4"]

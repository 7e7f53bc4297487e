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

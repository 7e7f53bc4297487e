"""Helpers shared by the output-capture tests."""

import io

TAP_LOGGER = "corvel_core.capture.output_tap.CorvelOutputTap"


def make_sink(name):
    """A real text stream over memory, carrying the name a standard stream has."""
    raw = io.BytesIO()
    raw.name = name
    return io.TextIOWrapper(raw, encoding="utf-8", write_through=True)


def sink_text(sink):
    return sink.buffer.getvalue().decode("utf-8")

// The process's standard streams, and how a stream's text travels as display data.
#pragma once

#include <corvel/support/pybind.hpp>

namespace corvel {

// The MIME type of a stream's text in a display message is this prefix followed by the
// stream's name: "application/vnd.jupyter.stdout", "application/vnd.jupyter.stderr".
constexpr const char* kStreamMimePrefix = "application/vnd.jupyter.";

// sys.<name> ("stdout", "stderr") as it is now; RuntimeError "lost sys.<name>" when unset.
py::object sys_stream(const char* name);

// Stream text passed on to the front end leaves in publications of about this many
// characters at most: consecutive writes (or replayed records) of one stream are joined up
// to it, so that the front end gets few messages but never one without bound.
constexpr Py_ssize_t kStreamPublishBound = 1 << 20;

// The stream-as-display bundle {"application/vnd.jupyter.<stdout|stderr>": text}.
py::dict stream_bundle(bool to_stderr, py::handle text);

// The texts joined into one str (every item must be a str).
py::str join_texts(py::handle texts);

// A pool worker that publishes to a relay sends, once a run is over, a message of this topic
// whose content {"mark": <mark>} names the run by its own mark, made for it when it was
// submitted. Being the last thing the worker sent for the run, it tells the relay's owner that
// the relay has passed on all of that run's output.
constexpr const char* kRelayMarkTopic = "corvel_relay_mark";
constexpr const char* kRelayModule = "corvel_core.ipython.iosub_relay";

// A new run's mark: 128 random bits as text, so no two runs share one, whichever process made
// them.
py::str new_relay_mark();

}  // namespace corvel

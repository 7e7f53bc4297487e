// The process's standard streams, and how a stream's text travels as display data.
#pragma once

#include <corvel/support/pybind.hpp>

namespace corvel {

// The MIME type of a stream's text in a display message is this prefix followed by the
// stream's name: "application/vnd.jupyter.stdout", "application/vnd.jupyter.stderr".
constexpr const char* kStreamMimePrefix = "application/vnd.jupyter.";

// sys.<name> ("stdout", "stderr") as it is now; RuntimeError "lost sys.<name>" when unset.
py::object sys_stream(const char* name);

}  // namespace corvel

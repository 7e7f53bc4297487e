// Small tests on Python values shared by the modules.
#pragma once

#include <corvel/support/pybind.hpp>

namespace corvel {

// bool(obj), with the interpreter's error passed on.
bool truthy(py::handle obj);

// obj is a str equal to the ASCII `text`. Never converts to UTF-8, so a text holding a
// lone surrogate (from a JSON escape) compares unequal instead of raising.
bool text_equals(py::handle obj, const char* text);

}  // namespace corvel

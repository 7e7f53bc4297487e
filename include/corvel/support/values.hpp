// Small tests on Python values shared by the modules.
#pragma once

#include <corvel/support/pybind.hpp>

namespace corvel {

// bool(obj), with the interpreter's error passed on.
bool truthy(py::handle obj);

// obj is a str equal to the ASCII `text`. Never converts to UTF-8, so a text holding a
// lone surrogate (from a JSON escape) compares unequal instead of raising.
bool text_equals(py::handle obj, const char* text);

// str(obj) as Python computes it: a str subclass's own __str__ runs too (py::str of an
// object hands a str subclass back unchanged, py::str of a handle does not: easy to mix up).
py::str str_of(py::handle obj);

// The text of `obj` as UTF-8 into `text`; false (and `text` untouched) when obj is no str or
// holds what UTF-8 cannot encode (a lone surrogate, from a JSON escape or a file name). Any other
// error passes on.
bool utf8_text(py::handle obj, std::string& text);

// Whether the str `text` holds a lone surrogate (what os.fsdecode makes of a byte that is no
// UTF-8): only such text cannot be encoded as UTF-8.
bool holds_lone_surrogate(py::handle text);

// str(obj) as UTF-8, for messages: what UTF-8 cannot encode (a lone surrogate) is written
// as a backslash escape instead of failing with pybind11's "Unable to cast".
std::string message_text(py::handle obj);

}  // namespace corvel

// Raising Python exceptions with fixed texts.
#pragma once

#include <corvel/support/pybind.hpp>

#include <functional>
#include <string>

namespace corvel {

// Raises `exc_type(message)`; exc_type may be a class defined in Python.
[[noreturn]] void raise(py::handle exc_type, const std::string& message);

[[noreturn]] void raise_type_error(const std::string& message);
[[noreturn]] void raise_value_error(const std::string& message);
[[noreturn]] void raise_key_error(py::handle key);
[[noreturn]] void raise_assertion_error(const std::string& message);
[[noreturn]] void raise_runtime_error(const std::string& message);

// Raises `exc_type(message)` with `cause` as its __cause__ (a `raise ... from cause`).
[[noreturn]] void raise_from(py::handle exc_type, const std::string& message,
                             py::error_already_set& cause);

// Type test on entry: a TypeError with `message` unless isinstance(obj, type).
void require_type(py::handle obj, py::handle type, const std::string& message);

// Exact-bool test: pybind11's bool caster accepts ints, a flag argument must be a real bool.
void require_bool(py::handle obj, const std::string& message);

// Type tests of arguments, failing with "<argument> must be bytes, not <type>"
// and "<argument> must be a dict or None, not <type>".
void require_exact_bytes(py::handle obj, const char* argument);
// "<argument> must be a list, not <type>" unless obj is a list (subclasses pass).
void require_list(py::handle obj, const char* argument);
void require_dict_or_none(py::handle obj, const char* argument);

// Runs `body` with `error` as the exception being handled (what sys.exc_info() and
// traceback.format_exc() see inside an `except` block), then puts the previous one back.
py::object while_handling(py::error_already_set& error, const std::function<py::object()>& body);

// str(type(obj).__name__), for messages that name a type.
std::string type_name(py::handle obj);

// repr(obj) as a std::string.
std::string repr(py::handle obj);

}  // namespace corvel

// Raising Python exceptions with fixed texts.
#pragma once

#include <corvel/support/pybind.hpp>

#include <functional>
#include <string>

namespace corvel {

// Raises `exc_type(message)`; exc_type may be a class defined in Python.
[[noreturn]] void raise(py::handle exc_type, const std::string& message);
// The same with a message that is Python text (which may hold what UTF-8 cannot encode).
[[noreturn]] void raise(py::handle exc_type, const py::object& message);

[[noreturn]] void raise_type_error(const std::string& message);
[[noreturn]] void raise_value_error(const std::string& message);
[[noreturn]] void raise_key_error(py::handle key);
[[noreturn]] void raise_assertion_error(const std::string& message);
[[noreturn]] void raise_runtime_error(const std::string& message);

// Raises `exc_type(message)` with `cause` as its __cause__ (a `raise ... from cause`).
[[noreturn]] void raise_from(py::handle exc_type, const std::string& message,
                             py::error_already_set& cause);
// The same with a message that is Python text (which may hold what UTF-8 cannot encode).
[[noreturn]] void raise_from(py::handle exc_type, const py::object& message,
                             py::error_already_set& cause);

// isinstance(obj, type), with the interpreter's error passed on.
bool is_instance(py::handle obj, py::handle type);

// Type test on entry: a TypeError with `message` unless isinstance(obj, type).
void require_type(py::handle obj, py::handle type, const std::string& message);

// Exact-bool test: pybind11's bool caster accepts ints, a flag argument must be a real bool.
void require_bool(py::handle obj, const std::string& message);

// Type tests of arguments, failing with "<argument> must be bytes, not <type>"
// and "<argument> must be a dict or None, not <type>".
void require_exact_bytes(py::handle obj, const char* argument);
// "<argument> must be a list, not <type>" unless obj is a list (subclasses pass).
void require_list(py::handle obj, const char* argument);
// "<argument> must be a str, not <type>" unless obj is a str (subclasses pass); with
// `none_ok`, None passes too and the text says "a str or None".
void require_str(py::handle obj, const char* argument, bool none_ok = false);
// "<argument> must be a dict or None, not <type>" unless obj is None or a dict (a dict
// subclass passes only when `subclasses` is true).
void require_dict_or_none(py::handle obj, const std::string& argument, bool subclasses = false);

// "<argument> must be an int, not <type>" unless obj is an int; a bool is refused too.
void require_int(py::handle obj, const char* argument);

// A text argument as UTF-8: "<argument> must be a str, not <type>" (TypeError) unless obj
// is a str, and a ValueError naming the argument when it holds a lone surrogate, which
// UTF-8 cannot encode. pybind11's own std::string conversion reports neither by name.
std::string require_text(py::handle obj, const char* argument);

// An int argument within [low, high]: "<argument> must be an int, not <type>" (bools are
// refused too), else "<argument> must be between <low> and <high>, not <value>" for any
// int outside, however large, where pybind11 would fail with "Unable to cast". With
// low == LONG_MIN the text says "must be at most <high>".
long require_int_between(py::handle obj, const char* argument, long low, long high);

// A timeout in seconds: an int or float (not a bool) greater than 0, finite and no longer
// than the longest wait that threading accepts (threading.TIMEOUT_MAX), so a value that
// every later wait would refuse with an OverflowError is refused here, by name.
double require_seconds(py::handle obj, const char* argument);

// The caught exception itself, to hand on as a value. A caught error keeps its traceback beside
// the exception object (where the interpreter leaves it while the error unwinds), so it is put
// on the object as its __traceback__ here: whatever formats the value later shows its frames.
py::object exception_of(py::error_already_set& error);

// Runs `body` with `error` as the exception being handled (what sys.exc_info() and
// traceback.format_exc() see inside an `except` block), then puts the previous one back.
py::object while_handling(py::error_already_set& error, const std::function<py::object()>& body);

// str(type(obj).__name__), for messages that name a type.
std::string type_name(py::handle obj);

// repr(obj) as a std::string.
std::string repr(py::handle obj);

}  // namespace corvel

// Context managers used from C++ the way a `with` statement uses them.
#pragma once

#include <corvel/support/pybind.hpp>

#include <functional>

namespace corvel {

// `with manager as value: return body(value)`. __exit__ runs on every way out: with the
// exception that `body` raised (while that exception counts as being handled, so an
// error raised by __exit__ chains to it), or with three Nones. When __exit__ swallows
// the exception, the result is None.
py::object with_context(py::handle manager, const std::function<py::object(py::object)>& body);

}  // namespace corvel

// New containers made from Python values, where a copy is meant. py::dict(x) and
// py::list(x) hand back x itself when it already is a dict or a list, so they never copy.
#pragma once

#include <corvel/support/pybind.hpp>

namespace corvel {

// A new dict with the items of `mapping` (dict(mapping)).
py::dict copy_dict(py::handle mapping);

// A new list with the items of `iterable` (list(iterable)).
py::list copy_list(py::handle iterable);

}  // namespace corvel

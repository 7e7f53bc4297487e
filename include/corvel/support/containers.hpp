// New containers made from Python values, where a copy is meant. py::dict(x) and
// py::list(x) hand back x itself when it already is a dict or a list, so they never copy.
#pragma once

#include <corvel/support/pybind.hpp>

namespace corvel {

// A new dict with the items of `mapping` (dict(mapping)).
py::dict copy_dict(py::handle mapping);

// A new list with the items of `iterable` (list(iterable)).
py::list copy_list(py::handle iterable);

// dict.get(key) of a dict: the item, or None when there is none. An error of a key's own
// comparison passes on (PyDict_GetItemString would drop it, an interrupt included).
py::object item_or_none(py::handle dict, const char* key);

}  // namespace corvel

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
py::object item_or_none(py::handle dict, py::handle key);

// Takes `key` out of `dict` on a way out (a destructor, a clean-up): a key that is gone already
// is no failure, and any other failure is reported as unraisable, as a destructor cannot raise
// it; nothing is raised, and an error that is on its way out stays as it is.
void forget_key(py::handle dict, py::handle key);

}  // namespace corvel

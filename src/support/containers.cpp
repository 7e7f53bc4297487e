/*
 * Small dict and list helpers on the C API that turn its error returns into py::error_already_set.
 * The exception is forget_key, which reports failures as unraisable and leaves any pending
 * exception as it found it.
 */
#include <corvel/support/pybind.hpp>

#include <corvel/support/containers.hpp>
#include <corvel/support/names.hpp>

namespace corvel {

py::dict copy_dict(py::handle mapping) {
    py::dict copy;
    // As dict(x): a mapping by its keys, anything else as a sequence of pairs.
    const bool has_keys = PyDict_CheckExact(mapping.ptr()) || has_attr(mapping, "keys");
    // The final 1 lets later keys overwrite earlier ones, e.g. pairs [("a", 1), ("a", 2)] give
    // {"a": 2}.
    const int failed = has_keys ? PyDict_Merge(copy.ptr(), mapping.ptr(), 1)
                                : PyDict_MergeFromSeq2(copy.ptr(), mapping.ptr(), 1);
    if (failed != 0) throw py::error_already_set();
    return copy;
}

py::list copy_list(py::handle iterable) {
    PyObject* copy = PySequence_List(iterable.ptr());
    if (copy == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(copy);
}

py::object item_or_none(py::handle dict, const char* key) {
    return item_or_none(dict, py::str(key));
}

py::object item_or_none(py::handle dict, py::handle key) {
    // A lookup error such as an unhashable key raises; a missing key gives None, so a stored None
    // and an absent key look the same.
    PyObject* item = PyDict_GetItemWithError(dict.ptr(), key.ptr());  // borrowed
    if (item != nullptr) return py::reinterpret_borrow<py::object>(item);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::none();
}

void forget_key(py::handle dict, py::handle key) {
    PyObject *type, *value, *tb;
    // The pending exception is saved so deletion can run during error handling; a missing key is
    // ignored, other failures are reported as unraisable, and the saved exception is put back.
    PyErr_Fetch(&type, &value, &tb);
    if (PyDict_DelItem(dict.ptr(), key.ptr()) != 0) {
        if (PyErr_ExceptionMatches(PyExc_KeyError)) {
            PyErr_Clear();
        } else {
            PyErr_WriteUnraisable(dict.ptr());
        }
    }
    PyErr_Restore(type, value, tb);
}

}  // namespace corvel

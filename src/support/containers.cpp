#include <corvel/support/pybind.hpp>

#include <corvel/support/containers.hpp>

namespace corvel {

py::dict copy_dict(py::handle mapping) {
    py::dict copy;
    // As dict(x): a mapping by its keys, anything else as a sequence of pairs.
    bool has_keys = PyDict_CheckExact(mapping.ptr());
    if (!has_keys) {
        PyObject* keys = PyObject_GetAttrString(mapping.ptr(), "keys");
        if (keys == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
        }
        has_keys = keys != nullptr;
        Py_XDECREF(keys);
    }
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

}  // namespace corvel

#include <corvel/support/pybind.hpp>

#include <corvel/support/containers.hpp>

namespace corvel {

py::dict copy_dict(py::handle mapping) {
    py::dict copy;
    if (PyDict_Merge(copy.ptr(), mapping.ptr(), 1) != 0) throw py::error_already_set();
    return copy;
}

py::list copy_list(py::handle iterable) {
    PyObject* copy = PySequence_List(iterable.ptr());
    if (copy == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(copy);
}

}  // namespace corvel

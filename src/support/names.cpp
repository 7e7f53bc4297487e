#include <corvel/support/pybind.hpp>

#include <corvel/support/names.hpp>

namespace corvel {

PyObject* Name::intern() const {
    // Made under the GIL, which nothing below gives up: no other thread sees it half made.
    PyObject* made = PyUnicode_InternFromString(text_);
    if (made == nullptr) throw py::error_already_set();
    interned_ = made;
    return made;
}

py::object attr_get(py::handle obj, const Name& name) {
    PyObject* value = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

void attr_set(py::handle obj, const Name& name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

namespace {

// getattr(obj, name) as a new reference, or null when it raises AttributeError.
PyObject* lookup_attr(py::handle obj, const char* name) {
    py::str key(name);
    PyObject* value = nullptr;
    if (_PyObject_LookupAttr(obj.ptr(), key.ptr(), &value) < 0) throw py::error_already_set();
    return value;
}

}  // namespace

bool has_attr(py::handle obj, const char* name) {
    PyObject* value = lookup_attr(obj, name);
    const bool found = value != nullptr;
    Py_XDECREF(value);
    return found;
}

py::object attr_or(py::handle obj, const char* name, py::handle fallback) {
    PyObject* value = lookup_attr(obj, name);
    if (value == nullptr) return py::reinterpret_borrow<py::object>(fallback);
    return py::reinterpret_steal<py::object>(value);
}

}  // namespace corvel

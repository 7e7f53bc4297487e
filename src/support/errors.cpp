#include <corvel/support/pybind.hpp>

#include <corvel/support/errors.hpp>

namespace corvel {

void raise(py::handle exc_type, const std::string& message) {
    py::set_error(exc_type, message.c_str());
    throw py::error_already_set();
}

void raise_type_error(const std::string& message) { raise(PyExc_TypeError, message); }
void raise_value_error(const std::string& message) { raise(PyExc_ValueError, message); }
void raise_assertion_error(const std::string& message) { raise(PyExc_AssertionError, message); }
void raise_runtime_error(const std::string& message) { raise(PyExc_RuntimeError, message); }

void raise_key_error(py::handle key) {
    py::set_error(PyExc_KeyError, key);
    throw py::error_already_set();
}

void raise_from(py::handle exc_type, const std::string& message, py::error_already_set& cause) {
    cause.restore();
    py::raise_from(exc_type.ptr(), message.c_str());
    throw py::error_already_set();
}

void require_type(py::handle obj, py::handle type, const std::string& message) {
    const int ok = PyObject_IsInstance(obj.ptr(), type.ptr());
    if (ok < 0) throw py::error_already_set();
    if (!ok) raise_type_error(message);
}

void require_bool(py::handle obj, const std::string& message) {
    if (!PyBool_Check(obj.ptr())) raise_type_error(message);
}

void require_exact_bytes(py::handle obj, const char* argument) {
    if (!PyBytes_CheckExact(obj.ptr())) {
        raise_type_error(std::string(argument) + " must be bytes, not " + type_name(obj));
    }
}

void require_list(py::handle obj, const char* argument) {
    if (!PyList_Check(obj.ptr())) {
        raise_type_error(std::string(argument) + " must be a list, not " + type_name(obj));
    }
}

void require_dict_or_none(py::handle obj, const char* argument) {
    if (!obj.is_none() && !PyDict_CheckExact(obj.ptr())) {
        raise_type_error(std::string(argument) + " must be a dict or None, not " + type_name(obj));
    }
}

py::object while_handling(py::error_already_set& error, const std::function<py::object()>& body) {
    PyObject* previous = PyErr_GetHandledException();
    PyErr_SetHandledException(error.value().ptr());
    py::object result;
    try {
        result = body();
    } catch (...) {
        PyErr_SetHandledException(previous);
        Py_XDECREF(previous);
        throw;
    }
    PyErr_SetHandledException(previous);
    Py_XDECREF(previous);
    return result;
}

std::string type_name(py::handle obj) {
    return py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>();
}

std::string repr(py::handle obj) { return py::repr(obj).cast<std::string>(); }

}  // namespace corvel

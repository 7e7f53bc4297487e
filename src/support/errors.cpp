/*
 * Raises Python exceptions from C++ by setting the interpreter's error indicator and throwing
 * py::error_already_set. It checks argument types and ranges with messages of the form "x must be
 * ..., not ...". raise_from chains a new exception to a caught one. while_handling makes a caught
 * error the handled exception seen by sys.exc_info() while a body runs, then puts back the
 * previous one.
 */
#include <corvel/support/pybind.hpp>

#include <corvel/support/errors.hpp>
#include <corvel/support/thread_exit.hpp>

#include <climits>

namespace corvel {

void raise(py::handle exc_type, const std::string& message) {
    py::set_error(exc_type, message.c_str());
    // Each raise helper throws, so none of them returns to its caller.
    throw py::error_already_set();
}

void raise(py::handle exc_type, const py::object& message) {
    py::set_error(exc_type, message);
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
    // Restoring the cause makes it the current error, which py::raise_from links to the new
    // exception as both its cause and context.
    cause.restore();
    py::raise_from(exc_type.ptr(), message.c_str());
    throw py::error_already_set();
}

void raise_from(py::handle exc_type, const py::object& message, py::error_already_set& cause) {
    // The message object goes to the constructor unchanged, so text UTF-8 cannot encode still
    // works.
    py::object error = py::reinterpret_borrow<py::object>(exc_type)(message);
    py::object cause_value = exception_of(cause);
    // As `raise error from cause` inside the handler: both the cause and the context.
    PyException_SetCause(error.ptr(), cause_value.inc_ref().ptr());
    PyException_SetContext(error.ptr(), cause_value.inc_ref().ptr());
    PyErr_SetObject(exc_type.ptr(), error.ptr());
    throw py::error_already_set();
}

bool is_instance(py::handle obj, py::handle type) {
    const int ok = PyObject_IsInstance(obj.ptr(), type.ptr());
    if (ok < 0) throw py::error_already_set();
    return ok != 0;
}

void require_type(py::handle obj, py::handle type, const std::string& message) {
    if (!is_instance(obj, type)) raise_type_error(message);
}

void require_bool(py::handle obj, const std::string& message) {
    // Only True and False pass; the ints 0 and 1 are rejected.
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

void require_str(py::handle obj, const char* argument, bool none_ok) {
    if (PyUnicode_Check(obj.ptr()) || (none_ok && obj.is_none())) return;
    raise_type_error(std::string(argument) + " must be a str" + (none_ok ? " or None" : "") +
                     ", not " + type_name(obj));
}

void require_dict_or_none(py::handle obj, const std::string& argument, bool subclasses) {
    if (obj.is_none()) return;
    if (subclasses ? PyDict_Check(obj.ptr()) : PyDict_CheckExact(obj.ptr())) return;
    raise_type_error(argument + " must be a dict or None, not " + type_name(obj));
}

void require_int(py::handle obj, const char* argument) {
    // bool is an int subclass and is refused explicitly, e.g. True gives "x must be an int, not
    // bool".
    if (!PyLong_Check(obj.ptr()) || PyBool_Check(obj.ptr())) {
        raise_type_error(std::string(argument) + " must be an int, not " + type_name(obj));
    }
}

std::string require_text(py::handle obj, const char* argument) {
    if (!PyUnicode_Check(obj.ptr())) {
        raise_type_error(std::string(argument) + " must be a str, not " + type_name(obj));
    }
    Py_ssize_t size = 0;
    // The size is kept so text holding NUL characters is copied whole into the std::string.
    const char* utf8 = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
    if (utf8 == nullptr) {
        // Any failure other than an encoding error propagates unchanged.
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
        PyErr_Clear();
        raise_value_error(std::string(argument) +
                          " must be text that UTF-8 can encode, not one holding a lone surrogate");
    }
    return std::string(utf8, static_cast<size_t>(size));
}

long require_int_between(py::handle obj, const char* argument, long low, long high) {
    require_int(obj, argument);
    int overflow = 0;
    const long value = PyLong_AsLongAndOverflow(obj.ptr(), &overflow);
    // -1 is a valid value; it means failure only when an error is also set.
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || value < low || value > high) {
        // Digits of an int past the range of long are not worth quoting (nor always
        // printable: str() refuses ints of more than 4300 digits).
        const std::string range = low == LONG_MIN ? " must be at most " + std::to_string(high)
                                                  : " must be between " + std::to_string(low) +
                                                        " and " + std::to_string(high);
        // E.g. low 1, high 10 and value 0 give "n must be between 1 and 10, not 0"; 2**70 gives
        // "..., not a larger int".
        raise_value_error(std::string(argument) + range + ", not " +
                          (overflow > 0   ? std::string("a larger int")
                           : overflow < 0 ? std::string("a smaller int")
                                          : std::to_string(value)));
    }
    return value;
}

double require_seconds(py::handle obj, const char* argument) {
    // bool is excluded, so True is not taken as one second.
    if (PyBool_Check(obj.ptr()) || !(PyLong_Check(obj.ptr()) || PyFloat_Check(obj.ptr()))) {
        raise_type_error(std::string(argument) + " must be a number of seconds, not " +
                         type_name(obj));
    }
    // The upper bound is threading.TIMEOUT_MAX, read on each call.
    const double longest = py::module_::import("threading").attr("TIMEOUT_MAX").cast<double>();
    // An int too large for a double is as out of range as infinity.
    const double value =
        PyLong_Check(obj.ptr()) ? PyLong_AsDouble(obj.ptr()) : PyFloat_AS_DOUBLE(obj.ptr());
    std::string shown;
    // Only the int path can fail, with OverflowError for ints too large for a double; zero,
    // negatives and NaN reach the else branch, e.g. 0 is shown as 0.0.
    if (value == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        shown = "an int of that size";
    } else if (value > 0.0 && value <= longest) {
        return value;
    } else {
        shown = py::repr(py::float_(value)).cast<std::string>();
    }
    raise_value_error(std::string(argument) + " must be greater than 0 and at most " +
                      py::repr(py::float_(longest)).cast<std::string>() + " seconds, not " + shown);
}

py::object exception_of(py::error_already_set& error) {
    py::object value = error.value();
    const py::object& trace = error.trace();
    // The stored traceback is attached to the exception object so it travels with the value
    // returned.
    if (trace && PyException_SetTraceback(value.ptr(), trace.ptr()) != 0) {
        throw py::error_already_set();
    }
    return value;
}

py::object while_handling(py::error_already_set& error, const std::function<py::object()>& body) {
    // sys.exc_info() reads the traceback from the exception object.
    py::object handled = exception_of(error);
    // previous is a new reference; restore hands it back as the handled exception and drops that
    // reference.
    PyObject* previous = PyErr_GetHandledException();
    PyErr_SetHandledException(handled.ptr());
    auto restore = [&] {
        PyErr_SetHandledException(previous);
        Py_XDECREF(previous);
    };
    return finally(body, restore);
}

std::string type_name(py::handle obj) {
    // The unqualified name of the object's type, e.g. "int" for 5.
    return py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>();
}

std::string repr(py::handle obj) { return py::repr(obj).cast<std::string>(); }

}  // namespace corvel

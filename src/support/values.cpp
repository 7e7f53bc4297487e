/*
 * Converts Python values to C++ truth values and text, raising the pending Python error as
 * py::error_already_set when a call fails.
 */
#include <corvel/support/pybind.hpp>

#include <corvel/support/values.hpp>

namespace corvel {

bool truthy(py::handle obj) {
    const int truth = PyObject_IsTrue(obj.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth != 0;
}

bool text_equals(py::handle obj, const char* text) {
    // A non-str answers false without raising.
    return PyUnicode_Check(obj.ptr()) && PyUnicode_CompareWithASCIIString(obj.ptr(), text) == 0;
}

py::str str_of(py::handle obj) {
    PyObject* text = PyObject_Str(obj.ptr());
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

// Returns false and leaves text untouched for a non-str, or for a str that UTF-8 cannot encode,
// such as one holding a lone surrogate; other errors propagate.
bool utf8_text(py::handle obj, std::string& text) {
    if (!PyUnicode_Check(obj.ptr())) return false;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
    if (utf8 == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    text.assign(utf8, static_cast<std::size_t>(size));
    return true;
}

// text must be a str, because the macros below read its storage directly.
bool holds_lone_surrogate(py::handle text) {
    PyObject* raw = text.ptr();
    const int kind = PyUnicode_KIND(raw);
    // A one-byte string holds only code points below 0x100, so it cannot reach the surrogate
    // range.
    if (kind == PyUnicode_1BYTE_KIND) return false;
    const void* data = PyUnicode_DATA(raw);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(raw);
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 0xD800 && c <= 0xDFFF) return true;
    }
    return false;
}

std::string message_text(py::handle obj) {
    PyObject* encoded = PyUnicode_AsEncodedString(str_of(obj).ptr(), "utf-8", "backslashreplace");
    if (encoded == nullptr) throw py::error_already_set();
    py::bytes held = py::reinterpret_steal<py::bytes>(encoded);
    return std::string(PyBytes_AS_STRING(held.ptr()),
                       static_cast<size_t>(PyBytes_GET_SIZE(held.ptr())));
}

}  // namespace corvel

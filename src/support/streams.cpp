/*
 * Small helpers for the output streams: reading a sys stream, wrapping text in a one-entry bundle
 * keyed by the stream's MIME name, joining texts, and making a random relay mark.
 */
#include <corvel/support/pybind.hpp>

#include <corvel/support/errors.hpp>
#include <corvel/support/streams.hpp>

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <string>

namespace corvel {

py::object sys_stream(const char* name) {
    PyObject* stream = PySys_GetObject(name);  // borrowed
    // A missing entry raises RuntimeError, for example "lost sys.stdout".
    if (stream == nullptr) raise_runtime_error(std::string("lost sys.") + name);
    return py::reinterpret_borrow<py::object>(stream);
}

py::dict stream_bundle(bool to_stderr, py::handle text) {
    py::dict bundle;
    bundle[py::str(std::string(kStreamMimePrefix) + (to_stderr ? "stderr" : "stdout"))] = text;
    return bundle;
}

py::str join_texts(py::handle texts) {
    PyObject* joined = PyUnicode_Join(py::str("").ptr(), texts.ptr());
    if (joined == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(joined);
}

py::str new_relay_mark() {
    unsigned char bits[16];
    // Up to 256 bytes come whole, unless a signal interrupts the call before any came.
    ssize_t got;
    do {
        got = getrandom(bits, sizeof bits, 0);
    } while (got < 0 && errno == EINTR);
    // Getting anything but all 16 bytes raises OSError from errno.
    if (got != static_cast<ssize_t>(sizeof bits)) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    char text[2 * sizeof bits + 1];
    for (std::size_t i = 0; i < sizeof bits; ++i) {
        // Each byte gives two lowercase hex digits, and size 3 leaves room for the terminator, so
        // 16 bytes fill 32 characters.
        std::snprintf(text + 2 * i, 3, "%02x", static_cast<unsigned>(bits[i]));
    }
    return py::str(text, 2 * sizeof bits);
}

}  // namespace corvel

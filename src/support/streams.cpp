#include <corvel/support/pybind.hpp>

#include <corvel/support/errors.hpp>
#include <corvel/support/streams.hpp>

#include <cstdint>
#include <cstdio>
#include <string>

namespace corvel {

py::object sys_stream(const char* name) {
    PyObject* stream = PySys_GetObject(name);  // borrowed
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

py::str relay_mark(py::handle request_bytes) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(request_bytes.ptr(), &data, &size) != 0)
        throw py::error_already_set();
    // FNV-1a over the bytes, then their length: a name for matching, not a secret.
    std::uint64_t hash = 14695981039346656037ULL;
    for (Py_ssize_t i = 0; i < size; ++i) {
        hash ^= static_cast<unsigned char>(data[i]);
        hash *= 1099511628211ULL;
    }
    char text[40];
    std::snprintf(text, sizeof text, "%016llx-%llx", static_cast<unsigned long long>(hash),
                  static_cast<unsigned long long>(size));
    return py::str(text);
}

}  // namespace corvel

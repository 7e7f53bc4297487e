#include <corvel/support/pybind.hpp>

#include <corvel/support/errors.hpp>
#include <corvel/support/streams.hpp>

#include <string>

namespace corvel {

py::object sys_stream(const char* name) {
    PyObject* stream = PySys_GetObject(name);  // borrowed
    if (stream == nullptr) raise_runtime_error(std::string("lost sys.") + name);
    return py::reinterpret_borrow<py::object>(stream);
}

}  // namespace corvel

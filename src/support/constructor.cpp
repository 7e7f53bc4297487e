#include <corvel/support/pybind.hpp>

#include <corvel/support/constructor.hpp>

#include <cstdlib>
#include <cstring>
#include <new>

namespace corvel {

void rename_function(py::handle fn, const char* name) {
    py::handle func = py::detail::get_function(fn);
    if (!func || !PyCFunction_Check(func.ptr())) {
        throw py::type_error("rename_function: not a function made by pybind11");
    }
    py::detail::function_record* rec =
        py::detail::function_record_ptr_from_PyObject(PyCFunction_GET_SELF(func.ptr()));
    if (rec == nullptr) throw py::type_error("rename_function: not a function made by pybind11");
    // pybind11 frees the record's name with std::free, and the method table entry
    // reads it in place.
    char* renamed = strdup(name);
    if (renamed == nullptr) throw std::bad_alloc();
    std::free(rec->name);
    rec->name = renamed;
    rec->def->ml_name = renamed;
}

}  // namespace corvel

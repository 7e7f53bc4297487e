// `__init__` of a class built with new_class, as a C++ callable.
#pragma once

#include <corvel/support/classes.hpp>
#include <corvel/support/pybind.hpp>

#include <string>
#include <utility>

namespace corvel {

// Gives a function made by pybind11 another name (its __name__ and the name in
// error texts). Exists for init_method below.
void rename_function(py::handle fn, const char* name);

// Like method(), but named "__init__". pybind11 takes every function called
// "__init__" for the constructor of a pybind11-bound type and refuses instances of
// ordinary classes, so the function is built under another name and renamed.
// `sig` should start with "self".
template <typename F, typename... Extra>
py::object init_method(const char* sig, const char* doc, F&& f, const Extra&... extra) {
    py::options opts;
    opts.disable_function_signatures();
    const std::string d = signature_doc("__init__", sig, doc);
    py::cpp_function fn(std::forward<F>(f), py::name("__corvel_init__"), py::doc(d.c_str()),
                        py::is_method(py::none()), extra...);
    rename_function(fn, "__init__");
    return std::move(fn);
}

}  // namespace corvel

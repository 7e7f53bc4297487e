// `__init__` of a class built with new_class, as a C++ callable.
#pragma once

#include <corvel/support/classes.hpp>
#include <corvel/support/pybind.hpp>

#include <utility>

namespace corvel {

// Like method(), but named "__init__". pybind11 takes every callable it builds under the
// name "__init__" for the constructor of a pybind11-bound type and refuses instances of
// ordinary classes, so the pybind11 callable carries another name and only the function
// around it is called "__init__". `sig` should start with "self".
template <typename F, typename... Extra>
py::object init_method(const char* sig, const char* doc, F&& f, const Extra&... extra) {
    py::options opts;
    opts.disable_function_signatures();
    py::cpp_function callable(std::forward<F>(f), py::name("__corvel_init__"),
                              py::is_method(py::none()), extra...);
    return wrap_function(callable, "__init__", sig, doc);
}

template <typename F, typename... Extra>
py::object init_method(FromArgs, const char* doc, F&& f, const Extra&... extra) {
    return init_method(signature_of("self", extra...).c_str(), doc, std::forward<F>(f), extra...);
}

}  // namespace corvel

// Binding *args/**kwargs to named parameters without quoting the values.
#pragma once

#include <corvel/support/pybind.hpp>

#include <initializer_list>
#include <vector>

namespace corvel {

// One positional-or-keyword parameter; a null default (py::object()) makes it required.
struct Param {
    const char* name;
    py::object default_value;
};

// Binds `args` and `kwargs` to `params` as a `def f(p1, p2=..., ...)` would and returns
// the values in parameter order. pybind11's own errors repeat every argument's repr;
// these TypeErrors name the function and the parameter only, so a callable that is
// handed credentials can take its arguments through here.
std::vector<py::object> bind_arguments(const char* function, const py::args& args,
                                       const py::kwargs& kwargs,
                                       std::initializer_list<Param> params);

}  // namespace corvel

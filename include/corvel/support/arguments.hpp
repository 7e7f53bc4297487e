// Binding *args/**kwargs to named parameters without quoting the values.
#pragma once

#include <corvel/support/classes.hpp>
#include <corvel/support/constructor.hpp>
#include <corvel/support/pybind.hpp>

#include <initializer_list>
#include <string>
#include <utility>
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
std::vector<py::object> bind_arguments(const char* function, const py::args& args,
                                       const py::kwargs& kwargs, const std::vector<Param>& params);

// The parameter list of `params` as a def writes it ("a, b=1": a name, with "=" and the repr
// of its default when it has one), after `first` ("self"; null for none).
std::string signature_of(const std::vector<Param>& params, const char* first = nullptr);

// A module function (as corvel::def makes it) whose arguments go through bind_arguments:
// for functions handed a cell's code, a request or credentials, which pybind11's refusal of
// an argument list ("incompatible function arguments") would quote in full. `f` takes the
// bound values in parameter order; the text signature is made from `params`.
template <typename F>
void def_bound(py::module_& m, const char* name, const char* doc, std::vector<Param> params,
               F&& f) {
    const std::string sig = signature_of(params);
    def(m, name, sig.c_str(), doc,
        [name, params = std::move(params), f = std::forward<F>(f)](py::args args,
                                                                   py::kwargs kwargs) {
            return f(bind_arguments(name, args, kwargs, params));
        });
}

// The same for a method (as corvel::method makes it): `f` takes the instance and the bound
// values of the parameters after it.
template <typename F>
py::object method_bound(const char* name, const char* doc, std::vector<Param> params, F&& f) {
    const std::string sig = signature_of(params, "self");
    return method(name, sig.c_str(), doc,
                  [name, params = std::move(params), f = std::forward<F>(f)](
                      py::object self, py::args args, py::kwargs kwargs) {
                      return f(self, bind_arguments(name, args, kwargs, params));
                  });
}

// The same for __init__ (as corvel::init_method makes it).
template <typename F>
py::object init_method_bound(const char* doc, std::vector<Param> params, F&& f) {
    const std::string sig = signature_of(params, "self");
    return init_method(sig.c_str(), doc,
                       [params = std::move(params), f = std::forward<F>(f)](
                           py::object self, py::args args, py::kwargs kwargs) {
                           return f(self, bind_arguments("__init__", args, kwargs, params));
                       });
}

}  // namespace corvel

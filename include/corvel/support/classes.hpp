// Real Python classes built by Python's own machinery, with C++ callables as members.
#pragma once

#include <corvel/support/pybind.hpp>

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>

namespace corvel {

// Every function and method below is a corvel_function (function_type.hpp) around the
// pybind11 callable: it reports its own __name__, __qualname__ and __module__, binds like
// `def` when stored on a class and pickles by reference. `sig` is the parameter list as
// written in a def ("a, b=1"; null: none known), which inspect, IPython and pydantic read.
// A method gets __module__ and __qualname__ ("Class.name") when new_class or attach puts
// it on its class; a module function gets them from def().
py::object wrap_function(const py::cpp_function& callable, const char* name, const char* sig,
                         const char* doc, py::handle module_name = py::none());

// A plain callable (module function, staticmethod body, property accessor).
template <typename F, typename... Extra>
py::object function(const char* name, const char* sig, const char* doc, F&& f,
                    const Extra&... extra) {
    py::options opts;
    opts.disable_function_signatures();
    py::cpp_function callable(std::forward<F>(f), py::name(name), extra...);
    return wrap_function(callable, name, sig, doc);
}

// A module-level function, stored on the module as `name`.
template <typename F, typename... Extra>
void def(py::module_& m, const char* name, const char* sig, const char* doc, F&& f,
         const Extra&... extra) {
    py::options opts;
    opts.disable_function_signatures();
    py::cpp_function callable(std::forward<F>(f), py::name(name), extra...);
    m.attr(name) = wrap_function(callable, name, sig, doc, m.attr("__name__"));
}

// A method: the first C++ parameter receives the instance. `sig` should start with
// "self". py::arg extras name the parameters after self; is_method goes first so
// pybind11 counts the self argument before them.
template <typename F, typename... Extra>
py::object method(const char* name, const char* sig, const char* doc, F&& f,
                  const Extra&... extra) {
    py::options opts;
    opts.disable_function_signatures();
    py::cpp_function callable(std::forward<F>(f), py::name(name), py::is_method(py::none()),
                              extra...);
    return wrap_function(callable, name, sig, doc);
}

// Marks a callable made by `function` or `method` abstract (the __isabstractmethod__
// that ABCMeta reads) and returns it. `sig` should start with "self".
py::object abstract_method(py::object fn);

template <typename F, typename... Extra>
py::object abstract_method(const char* name, const char* sig, const char* doc, F&& f,
                           const Extra&... extra) {
    return abstract_method(function(name, sig, doc, std::forward<F>(f), extra...));
}

// builtins.<name>, e.g. builtin("str") for a field annotation.
py::object builtin(const char* name);

// super(cls, self): the parent of the class that defines the calling method, never of
// type(self), so a subclass does not run the same parent twice.
py::object super_of(py::handle cls, py::handle self);

// builtins.property / classmethod / staticmethod around C++ callables.
py::object property(py::handle fget, py::handle fset = py::none(), const char* doc = nullptr);

template <typename F, typename... Extra>
py::object classmethod(const char* name, const char* sig, const char* doc, F&& f,
                       const Extra&... extra) {
    auto fn = function(name, sig, doc, std::forward<F>(f), extra...);
    return py::module_::import("builtins").attr("classmethod")(fn);
}

template <typename F, typename... Extra>
py::object staticmethod(const char* name, const char* sig, const char* doc, F&& f,
                        const Extra&... extra) {
    auto fn = function(name, sig, doc, std::forward<F>(f), extra...);
    return py::module_::import("builtins").attr("staticmethod")(fn);
}

// The namespace that a class body fills. Entries go in one at a time, so an
// Enum or pydantic namespace sees each of them as a `class` statement would.
using Body = std::function<void(py::object ns)>;

// types.new_class(name, bases, kwds, exec_body): metaclasses run as for a class
// statement. __module__ (the module's __name__), __qualname__ (`qualname`, or the
// name) and __doc__ are put in first, then `body` fills the rest. The functions the
// class ends up holding (also inside properties, classmethods, staticmethods and
// functools.wraps decorators) are then named as its methods.
py::object new_class(py::handle module, const char* name, py::tuple bases, const char* doc,
                     const Body& body = {}, py::dict kwds = py::dict(),
                     const char* qualname = nullptr);

// setattr(cls, name, value) for members attached after the class exists; a function in
// `value` is named as the class's method, as in new_class. (On an instance, a plain setattr.)
void attach(py::handle cls, const char* name, py::handle value);

// `class Name(str, Enum)` / `class Name(int, Enum)` with members in the given
// order; the class is also stored on the module.
py::object str_enum(py::module_& module, const char* name, const char* doc,
                    std::initializer_list<std::pair<const char*, const char*>> members);
py::object int_enum(py::module_& module, const char* name, const char* doc,
                    std::initializer_list<std::pair<const char*, long>> members);

}  // namespace corvel

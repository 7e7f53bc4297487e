// Real Python classes built by Python's own machinery, with C++ callables as members.
#pragma once

#include <corvel/support/pybind.hpp>

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>

namespace corvel {

// "name(sig)\n--\n\n" + doc: CPython reads the first part as __text_signature__,
// so inspect, IPython and pydantic see the real parameters. `sig` may be null.
std::string signature_doc(const char* name, const char* sig, const char* doc);

// A plain callable (module function, staticmethod body, property accessor).
template <typename F, typename... Extra>
py::cpp_function function(const char* name, const char* sig, const char* doc, F&& f,
                          const Extra&... extra) {
    py::options opts;
    opts.disable_function_signatures();
    const std::string d = signature_doc(name, sig, doc);
    return py::cpp_function(std::forward<F>(f), py::name(name), py::doc(d.c_str()), extra...);
}

// A module-level function: m.def with a text signature. pybind11 module functions
// pickle by reference (module and name), so they can be shipped to pool workers.
template <typename F, typename... Extra>
void def(py::module_& m, const char* name, const char* sig, const char* doc, F&& f,
         const Extra&... extra) {
    py::options opts;
    opts.disable_function_signatures();
    const std::string d = signature_doc(name, sig, doc);
    m.def(name, std::forward<F>(f), d.c_str(), extra...);
}

// A callable that binds like `def` when stored on a class (an instancemethod).
// `sig` should start with "self". py::arg extras name the parameters after self;
// is_method goes first so pybind11 inserts the self argument before them.
template <typename F, typename... Extra>
py::object method(const char* name, const char* sig, const char* doc, F&& f,
                  const Extra&... extra) {
    py::options opts;
    opts.disable_function_signatures();
    const std::string d = signature_doc(name, sig, doc);
    return py::cpp_function(std::forward<F>(f), py::name(name), py::is_method(py::none()),
                            py::doc(d.c_str()), extra...);
}

// Marks a plain callable (made with `function`) abstract and makes it bind like
// `def`: ABCMeta reads `__isabstractmethod__`, which a built-in function cannot
// carry, so it goes onto a functools.partial of the callable that an
// instancemethod then wraps. `sig` should start with "self".
py::object abstract_method(py::object fn);

template <typename F, typename... Extra>
py::object abstract_method(const char* name, const char* sig, const char* doc, F&& f,
                           const Extra&... extra) {
    return abstract_method(function(name, sig, doc, std::forward<F>(f), extra...));
}

// builtins.<name>, e.g. builtin("str") for a field annotation.
py::object builtin(const char* name);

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
// name) and __doc__ are put in first, then `body` fills the rest.
py::object new_class(py::handle module, const char* name, py::tuple bases, const char* doc,
                     const Body& body = {}, py::dict kwds = py::dict(),
                     const char* qualname = nullptr);

// setattr(cls, name, value) for members attached after the class exists.
void attach(py::handle cls, const char* name, py::handle value);

// `class Name(str, Enum)` / `class Name(int, Enum)` with members in the given
// order; the class is also stored on the module.
py::object str_enum(py::module_& module, const char* name, const char* doc,
                    std::initializer_list<std::pair<const char*, const char*>> members);
py::object int_enum(py::module_& module, const char* name, const char* doc,
                    std::initializer_list<std::pair<const char*, long>> members);

}  // namespace corvel

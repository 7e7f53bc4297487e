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

// Given in place of `sig` to any of the helpers below: the parameter list is made from the
// py::arg list that follows, so the text that inspect reads and the parameters that pybind11
// binds are written once. Each parameter is its name, with "=" and the repr of its default
// when it has one; a method's (and __init__'s) list starts with "self".
struct FromArgs {};
constexpr FromArgs from_args{};

// The parameter list of the py::arg extras `extra` as a def writes it ("a, b=1"), after
// `first` ("self"; null for none). Extras that name no parameter add nothing.
inline void add_parameter(std::string& text, const char* piece) {
    if (!text.empty()) text += ", ";
    text += piece;
}
inline void add_parameter(std::string& text, const py::arg& arg) { add_parameter(text, arg.name); }
inline void add_parameter(std::string& text, const py::arg_v& arg) {
    add_parameter(text, arg.name);
    if (arg.value) text += "=" + py::repr(arg.value).cast<std::string>();
}
inline void add_parameter(std::string& text, const py::kw_only&) { add_parameter(text, "*"); }
inline void add_parameter(std::string& text, const py::pos_only&) { add_parameter(text, "/"); }
template <typename Extra>
void add_parameter(std::string&, const Extra&) {}

template <typename... Extra>
std::string signature_of(const char* first, const Extra&... extra) {
    std::string text;
    if (first != nullptr) add_parameter(text, first);
    (add_parameter(text, extra), ...);
    return text;
}

// A plain callable (module function, staticmethod body, property accessor).
template <typename F, typename... Extra>
py::object function(const char* name, const char* sig, const char* doc, F&& f,
                    const Extra&... extra) {
    py::options opts;
    opts.disable_function_signatures();
    py::cpp_function callable(std::forward<F>(f), py::name(name), extra...);
    return wrap_function(callable, name, sig, doc);
}

template <typename F, typename... Extra>
py::object function(const char* name, FromArgs, const char* doc, F&& f, const Extra&... extra) {
    return function(name, signature_of(nullptr, extra...).c_str(), doc, std::forward<F>(f),
                    extra...);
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

template <typename F, typename... Extra>
void def(py::module_& m, const char* name, FromArgs, const char* doc, F&& f,
         const Extra&... extra) {
    def(m, name, signature_of(nullptr, extra...).c_str(), doc, std::forward<F>(f), extra...);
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

template <typename F, typename... Extra>
py::object method(const char* name, FromArgs, const char* doc, F&& f, const Extra&... extra) {
    return method(name, signature_of("self", extra...).c_str(), doc, std::forward<F>(f), extra...);
}

// Marks a callable made by `function` or `method` abstract (the __isabstractmethod__
// that ABCMeta reads) and returns it. `sig` should start with "self".
py::object abstract_method(py::object fn);

template <typename F, typename... Extra>
py::object abstract_method(const char* name, const char* sig, const char* doc, F&& f,
                           const Extra&... extra) {
    return abstract_method(function(name, sig, doc, std::forward<F>(f), extra...));
}

template <typename F, typename... Extra>
py::object abstract_method(const char* name, FromArgs, const char* doc, F&& f,
                           const Extra&... extra) {
    return abstract_method(function(name, from_args, doc, std::forward<F>(f), extra...));
}

// builtins.<name>, e.g. builtin("str") for a field annotation.
py::object builtin(const char* name);

// super(cls, self): the parent of the class that defines the calling method, never of
// type(self), so a subclass does not run the same parent twice.
py::object super_of(py::handle cls, py::handle self);

// builtins.property / classmethod / staticmethod around C++ callables.
py::object property(py::handle fget, py::handle fset = py::none(), const char* doc = nullptr);

// A read-only property whose getter `f` takes the instance; the getter is a function named
// `name`, and the property and its getter share the docstring `doc`.
template <typename F>
py::object read_only_property(const char* name, const char* doc, F&& f) {
    return property(function(name, "self", doc, std::forward<F>(f)), py::none(), doc);
}

// `Sig` is a parameter list as text or from_args; a classmethod's py::arg list names `cls`.
template <typename Sig, typename F, typename... Extra>
py::object classmethod(const char* name, Sig sig, const char* doc, F&& f, const Extra&... extra) {
    auto fn = function(name, sig, doc, std::forward<F>(f), extra...);
    return py::module_::import("builtins").attr("classmethod")(fn);
}

template <typename Sig, typename F, typename... Extra>
py::object staticmethod(const char* name, Sig sig, const char* doc, F&& f, const Extra&... extra) {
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

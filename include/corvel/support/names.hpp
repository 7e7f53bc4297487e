// Names that code looks up on every call (a module's name, a dependency's name, an
// attribute of an instance), made into Python text once instead of at each lookup.
#pragma once

#include <corvel/support/pybind.hpp>

namespace corvel {

// A str interned on first use and then kept for the life of the process. It is never
// released, so nothing of it runs at exit after the interpreter has gone, and a str refers
// to no other object, so it hides nothing from the garbage collector. Declare a Name with
// static storage (a namespace-scope const next to the module's other constants): one made
// per call would keep one more reference to its text each time.
class Name {
  public:
    constexpr explicit Name(const char* text) : text_(text) {}
    Name(const Name&) = delete;
    Name& operator=(const Name&) = delete;

    // The interned str, borrowed: it lives as long as the process.
    PyObject* ptr() const { return interned_ != nullptr ? interned_ : intern(); }
    py::handle handle() const { return ptr(); }
    const char* text() const { return text_; }

  private:
    PyObject* intern() const;

    const char* text_;
    mutable PyObject* interned_ = nullptr;
};

// getattr(obj, name) and setattr(obj, name, value) with a name made once.
py::object attr_get(py::handle obj, const Name& name);
void attr_set(py::handle obj, const Name& name, py::handle value);

// hasattr(obj, name) and getattr(obj, name, fallback) as Python has them: only an
// AttributeError means "missing"; any other error of the lookup (a KeyboardInterrupt
// included) passes on. pybind11's hasattr and three-argument getattr drop every error.
bool has_attr(py::handle obj, const char* name);
py::object attr_or(py::handle obj, const char* name, py::handle fallback);

}  // namespace corvel

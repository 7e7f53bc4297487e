// State that only C++ reads, held in a C++ type: one object of type T behind a capsule that is an
// attribute of its owner, a module (made by the module's initialisation and read through the
// module's globals like every other module-wide state) or an instance (made by its constructor).
// It lives and goes with its owner (never a static, so nothing of it runs after the interpreter),
// a forked child has its own copy, and since T holds C++ values only (no Python object), it hides
// nothing from the garbage collector. Read and changed with the GIL held, unless T says
// otherwise (a mutex of its own).
#pragma once

#include <corvel/support/modules.hpp>
#include <corvel/support/names.hpp>
#include <corvel/support/pybind.hpp>

namespace corvel {

// Sets owner.<name> to a capsule that owns a new T (value-initialised).
template <typename T>
void init_state(py::handle owner, const Name& name) {
    T* state = new T();
    // The capsule's name is the attribute's (a Name's text has static storage); a capsule of
    // another state put in its place is refused when it is read.
    PyObject* capsule = PyCapsule_New(state, name.text(), [](PyObject* capsule) {
        delete static_cast<T*>(PyCapsule_GetPointer(capsule, PyCapsule_GetName(capsule)));
    });
    if (capsule == nullptr) {
        delete state;
        throw py::error_already_set();
    }
    attr_set(owner, name, py::reinterpret_steal<py::object>(capsule));
}

// The T inside `capsule`, a capsule made by init_state under `name`. The reference stays valid
// as long as the capsule lives: hold the capsule to keep it across calls back into Python.
template <typename T>
T& state_in(py::handle capsule, const Name& name) {
    void* state = PyCapsule_GetPointer(capsule.ptr(), name.text());
    if (state == nullptr) throw py::error_already_set();
    return *static_cast<T*>(state);
}

// Sets module.<name> to a capsule that owns a new T (value-initialised).
template <typename T>
void init_module_state(py::module_& m, const Name& name) {
    init_state<T>(m, name);
}

// The T of module.<name>, as set by init_module_state. The reference stays valid as long as the
// module keeps that attribute: use it within one call, without calling back into Python code
// that could replace it.
template <typename T>
T& module_state(const Name& module, const Name& name) {
    return state_in<T>(module_global(module, name), name);
}

}  // namespace corvel

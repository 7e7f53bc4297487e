#include <corvel/support/pybind.hpp>

#include <corvel/support/modules.hpp>

namespace corvel {

namespace {

// sys.modules[module_name] as a new reference; the module is imported when it is not
// loaded yet.
py::object loaded(PyObject* module_name) {
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    PyObject* found = nullptr;
    if (PyDict_CheckExact(modules)) {
        found = PyDict_GetItemWithError(modules, module_name);  // borrowed
        if (found != nullptr) return py::reinterpret_borrow<py::object>(found);
        if (PyErr_Occurred()) throw py::error_already_set();
    } else {
        found = PyImport_GetModule(module_name);  // new reference
        if (found != nullptr) return py::reinterpret_steal<py::object>(found);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    // Importing a loaded module would take the import lock on every call: only on a miss.
    PyObject* imported = PyImport_Import(module_name);
    if (imported == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(imported);
}

py::object global_of(PyObject* module_name, PyObject* name) {
    // Held strongly: a key's comparison in the dict below could run code that drops it.
    py::object module = loaded(module_name);
    if (PyModule_CheckExact(module.ptr())) {
        PyObject* dict = PyModule_GetDict(module.ptr());  // borrowed, lives with the module
        PyObject* value = PyDict_GetItemWithError(dict, name);
        if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    // Not in the dict (a module __getattr__ may still answer), or a stand-in object that
    // someone put into sys.modules: the ordinary attribute lookup and its error.
    PyObject* value = PyObject_GetAttr(module.ptr(), name);
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

}  // namespace

py::module_ loaded_module(const Name& name) {
    return py::reinterpret_borrow<py::module_>(loaded(name.ptr()));
}

py::module_ loaded_module(const char* name) {
    return py::reinterpret_borrow<py::module_>(loaded(py::str(name).ptr()));
}

py::object module_global(const Name& module, const Name& name) {
    return global_of(module.ptr(), name.ptr());
}

py::object module_global(const Name& module, const char* name) {
    return global_of(module.ptr(), py::str(name).ptr());
}

py::object module_global(const char* module, const char* name) {
    return global_of(py::str(module).ptr(), py::str(name).ptr());
}

py::object import_on_first_use(const Name& module, const char* global, const char* name) {
    py::object m = loaded(module.ptr());
    if (has_attr(m, global)) return m.attr(global);
    py::object imported = py::module_::import(name);
    m.attr(global) = imported;
    return imported;
}

}  // namespace corvel

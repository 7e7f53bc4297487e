#include <corvel/support/pybind.hpp>

#include <corvel/support/modules.hpp>

namespace corvel {

py::module_ loaded_module(const char* name) {
    // sys.modules first: importing a loaded module takes the import lock on every call.
    PyObject* loaded = PyImport_GetModule(py::str(name).ptr());
    if (loaded == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::module_::import(name);
    }
    return py::reinterpret_steal<py::module_>(loaded);
}

py::object module_global(const char* module, const char* name) {
    return loaded_module(module).attr(name);
}

py::object import_on_first_use(const char* module, const char* global, const char* name) {
    py::module_ m = loaded_module(module);
    if (py::hasattr(m, global)) return m.attr(global);
    py::object imported = py::module_::import(name);
    m.attr(global) = imported;
    return imported;
}

}  // namespace corvel

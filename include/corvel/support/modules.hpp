// A module's own globals: the dependencies it imported once and keeps on its module object.
#pragma once

#include <corvel/support/pybind.hpp>

namespace corvel {

// sys.modules[name]; the module is imported first only when it is not loaded yet.
py::module_ loaded_module(const char* name);

// getattr(loaded_module(module), name), as Python code reads a global of its module.
py::object module_global(const char* module, const char* name);

// The global `global` of `module`; on first use, the module `name` is imported and kept
// there. For a dependency too slow to import with the package.
py::object import_on_first_use(const char* module, const char* global, const char* name);

}  // namespace corvel

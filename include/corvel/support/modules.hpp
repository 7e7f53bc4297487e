// How a module reaches its dependencies. Its initialisation imports each one once and
// sets it as an attribute of the module object (as a plain Python module's imports bind
// its globals); its code reads them from the module's globals at the time of the call,
// through module_global. The attributes are therefore live: setting
// corvel_core.x.y.name (a test's monkeypatch, say) changes what the code of x.y calls
// from then on. Module-wide state (a lock, a shared handler) is kept the same way. No
// C++ copy of a module's Python objects is kept anywhere else, so the garbage collector
// sees every reference, and there is only one place to patch.
#pragma once

#include <corvel/support/names.hpp>
#include <corvel/support/pybind.hpp>

namespace corvel {

// sys.modules[name]; the module is imported first only when it is not loaded yet. For
// setting a module's state; code reads its globals through module_global.
py::module_ loaded_module(const Name& name);
py::module_ loaded_module(const char* name);

// The global `name` of the module `module` as it is now: sys.modules[module].__dict__[name],
// found through the interpreter's module table and the module's dict. A module that is not
// loaded yet is imported; a name the dict lacks is looked up as getattr() would (so a missing
// one raises the AttributeError "module 'x' has no attribute 'y'").
//
// With both names made once (Name), a lookup builds no object at all; it is meant for hot
// paths (every intercepted write, every relayed message). The other forms build the names
// they are given as text on each call: fine where a call does real work anyway.
py::object module_global(const Name& module, const Name& name);
py::object module_global(const Name& module, const char* name);
py::object module_global(const char* module, const char* name);

// The global `global` of `module`; on first use, the module `name` is imported and kept
// there. For a dependency too slow to import with the package.
py::object import_on_first_use(const Name& module, const char* global, const char* name);

}  // namespace corvel

// A module's own globals: the dependencies it imported once and keeps on its module object.
#pragma once

#include <corvel/support/pybind.hpp>

namespace corvel {

// getattr(sys.modules[module], name), as Python code reads a global of its module; the
// module is imported first only when it is not loaded yet.
py::object module_global(const char* module, const char* name);

}  // namespace corvel

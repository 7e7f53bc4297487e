// The type of the functions and methods that the helpers in classes.hpp build.
#pragma once

#include <corvel/support/pybind.hpp>

namespace corvel {

// Where the type lives: one small extension module, so every module's functions share it
// and the helper library itself keeps no state.
constexpr const char* kFunctionTypeModule = "corvel_core._function";
constexpr const char* kFunctionTypeName = "corvel_function";

// Creates the type for `module` (the module above). corvel_function(callable, name,
// qualname=None, module=None, doc=None, text_signature=None) wraps `callable`: calls go
// straight to it, it binds like `def` on a class, pickles by __module__.__qualname__, and
// inspect reads its parameters from text_signature ("(a, b=1)").
py::object make_function_type(py::module_& module);

}  // namespace corvel

// Home of the type that every function and method of the package is made of.
#include <corvel/support/pybind.hpp>

#include <corvel/support/function_type.hpp>

PYBIND11_MODULE(_function, m) { m.attr(corvel::kFunctionTypeName) = corvel::make_function_type(m); }

// The variables of the export templates, checked before anything is rendered.
#pragma once

#include <corvel/support/pybind.hpp>

namespace corvel {

// The export templates read `parameters` and `component` as mappings, `components` as a
// list (or tuple) of mappings and, where `with_parents`, a component's `parents` as a list
// (or tuple); None, or no such variable, is the template's default. Anything else would
// render slowly into something that cannot be right (a text of 80,000 characters is 80,000
// components, a text of parents one input per character), so it is refused with a
// TypeError that names the variable: "components must be a list of mappings or None, not
// str". `mapping` is the type that a mapping must be an instance of (collections.abc.Mapping).
void require_export_variables(const py::kwargs& kwargs, py::handle mapping, bool with_parents);

}  // namespace corvel

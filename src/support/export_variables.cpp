/*
 * Checks the keyword arguments that export templates receive, before they are used. Each of
 * component and parameters may be absent or None, and otherwise must be an instance of the given
 * mapping class. components may be absent, None, or a list or tuple in which every item is such a
 * mapping. With with_parents set, each component mapping that holds a parents key must map it to
 * None, a list or a tuple.
 */
#include <corvel/support/pybind.hpp>

#include <corvel/support/errors.hpp>
#include <corvel/support/export_variables.hpp>
#include <corvel/support/safety.hpp>

#include <string>

namespace corvel {

namespace {

bool is_list_or_tuple(py::handle value) {
    return PyList_Check(value.ptr()) || PyTuple_Check(value.ptr());
}

// The templates read `component.parents`, which a mapping answers by its item.
void require_parents(py::handle component) {
    py::object key = py::str("parents");
    // This is an `in` test, which for a mapping looks at its keys; a result of -1 means the test
    // itself raised.
    const int found = PySequence_Contains(component.ptr(), key.ptr());
    if (found < 0) throw py::error_already_set();
    if (found == 0) return;
    py::object parents = py::reinterpret_borrow<py::object>(component)[key];
    if (parents.is_none() || is_list_or_tuple(parents)) return;
    raise_type_error("parents must be a list or None, not " + type_name(parents));
}

}  // namespace

void require_export_variables(const py::kwargs& kwargs, py::handle mapping, bool with_parents) {
    for (const char* name : {"component", "parameters"}) {
        if (!kwargs.contains(name)) continue;
        py::object value = kwargs[name];
        if (value.is_none()) continue;
        if (!is_instance(value, mapping)) {
            raise_type_error(std::string(name) + " must be a mapping or None, not " +
                             type_name(value));
        }
        if (with_parents && std::string(name) == "component") require_parents(value);
    }
    if (!kwargs.contains("components")) return;
    py::object components = kwargs["components"];
    if (components.is_none()) return;
    if (!is_list_or_tuple(components)) {
        raise_type_error("components must be a list of mappings or None, not " +
                         type_name(components));
    }
    // The loop iterates a copy, so code run by the instance checks cannot change the list under
    // it.
    for (py::handle component : snapshot(components)) {
        if (!is_instance(component, mapping)) {
            raise_type_error("components must be a list of mappings, not a list holding " +
                             type_name(component));
        }
        if (with_parents) require_parents(component);
    }
}

}  // namespace corvel

// The names, enumeration members and small helpers that every file of the component uses.
#include <corvel/support/pybind.hpp>

#include <corvel/support/containers.hpp>
#include <corvel/support/errors.hpp>
#include <corvel/support/names.hpp>
#include <corvel/support/values.hpp>

#include "component.hpp"

namespace corvel_graph_node {

using corvel::attr_get;
using corvel::attr_set;

// Looks the enumeration up through global() at each call, so the module's current binding is the
// one used.
py::object node_phase(const corvel::Name& member) { return attr_get(global(kNodePhase), member); }

py::object spill_phase(const corvel::Name& member) { return attr_get(global(kSpillPhase), member); }

bool status_is(py::handle self, const corvel::Name& member) {
    // Python == compares the field with the member, so the member's own __eq__ decides rather than
    // identity.
    return attr_get(self, kStatus).equal(node_phase(member));
}

bool cached(py::handle self) {
    // Reads the property, not the _spill_phase field, so any check the property makes runs first.
    return attr_get(self, kSpillPhaseProperty).equal(spill_phase(kCached));
}

py::object concat(py::handle a, py::handle b) {
    // Returns null with the error set when either operand is no str; the result is a new
    // reference, hence the steal.
    PyObject* out = PyUnicode_Concat(a.ptr(), b.ptr());
    if (out == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(out);
}

// format(value): the text a value is "formatted as".
py::object format_text(py::handle value) {
    // A null spec means format(value, ""), which calls value.__format__.
    PyObject* out = PyObject_Format(value.ptr(), nullptr);
    if (out == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(out);
}

void set_fields(py::handle self, std::initializer_list<const corvel::Name*> names,
                py::handle value) {
    // Names are set in order: a failing setter leaves the earlier fields already changed.
    for (const corvel::Name* name : names) attr_set(self, *name, value);
}

void require_exact_str(py::handle value, const char* argument) {
    // Exact check: a str subclass is refused too.
    if (!PyUnicode_CheckExact(value.ptr())) {
        corvel::raise_type_error(std::string(argument) + " must be a str, not " +
                                 corvel::type_name(value));
    }
}

py::object outputs_substore_dir(py::handle directory) {
    // On POSIX, "/tmp/c" gives "/tmp/c/non_module_outputs".
    return global(kOs).attr("path").attr("join")(directory, kOutputsSubstore);
}

py::dict component_metadata_map(py::handle self) {
    py::dict meta;
    meta[kComponentId] = attr_get(self, kId);
    meta[kComponentName] = attr_get(self, kName);
    return meta;
}

}  // namespace corvel_graph_node

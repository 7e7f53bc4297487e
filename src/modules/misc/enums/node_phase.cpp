// The status of one component.
#include <corvel/support/pybind.hpp>

#include <corvel/support/classes.hpp>

namespace {

constexpr const char* kDoc = "Data structure for the status of the CorvelComponent.";

void register_node_phase(py::module_& m) {
    // Each pair gives a member's name, then its string value: RUNNING has the value "running".
    corvel::str_enum(m, "CorvelNodePhase", kDoc,
                     {{"INVALID", "invalid"},
                      {"RUNNING", "running"},
                      {"SUCCESSFUL", "successful"},
                      {"FAILED", "failed"}});
}

}  // namespace

// Importing the compiled module node_phase runs this and adds CorvelNodePhase to it.
PYBIND11_MODULE(node_phase, m) { register_node_phase(m); }

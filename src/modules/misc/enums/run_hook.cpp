// Kinds and outcomes of the events posted to the API server.
#include <corvel/support/pybind.hpp>

#include <corvel/support/classes.hpp>

namespace {

constexpr const char* kProcedureDoc = "Data structure for the procedure of the CorvelCallback.";
constexpr const char* kStatusDoc = "Data structure for the status of the CorvelCallback.";

void register_procedure(py::module_& m) {
    // Each pair gives a member's name and its string value; a value puts its subject before the
    // colon and the event after it, as HPO_TRIAL_EXECUTED has "HPO:trial_executed".
    corvel::str_enum(m, "CorvelRunHookProcedure", kProcedureDoc,
                     {{"PIPELINE_UPDATED", "pipeline:updated"},
                      {"PARAMETERS_UPDATED", "parameters:updated"},
                      {"DISKCACHE_UPDATED", "diskcache:updated"},
                      {"HPO_CANCELED", "HPO:canceled"},
                      {"HPO_COMPLETED", "HPO:completed"},
                      {"HPO_EARLY_STOPPED", "HPO:early_stopped"},
                      {"HPO_ERROR", "HPO:error"},
                      {"HPO_INPUT_ERROR", "HPO:input_error"},
                      {"HPO_TARGET_VALUE", "HPO:target_value"},
                      {"HPO_TRIAL_EXECUTED", "HPO:trial_executed"}});
}

void register_status(py::module_& m) {
    // Only two outcomes exist; their values are the same strings that CorvelNodePhase and
    // CorvelRunPhase use for their success and failure members.
    corvel::str_enum(m, "CorvelRunHookStatus", kStatusDoc,
                     {{"SUCCESSFUL", "successful"}, {"FAILED", "failed"}});
}

}  // namespace

// Both enums go into the one run_hook module, procedure first.
PYBIND11_MODULE(run_hook, m) {
    register_procedure(m);
    register_status(m);
}

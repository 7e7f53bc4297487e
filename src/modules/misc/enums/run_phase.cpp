// The status of a pipeline run.
#include <corvel/support/pybind.hpp>

#include <corvel/support/classes.hpp>

namespace {

constexpr const char* kDoc = "Data structure for the status of the CorvelPipeline.";

void register_run_phase(py::module_& m) {
    // The four pairs equal those of CorvelNodePhase, but the two are separate enum classes made by
    // separate calls.
    corvel::str_enum(m, "CorvelRunPhase", kDoc,
                     {{"INVALID", "invalid"},
                      {"RUNNING", "running"},
                      {"SUCCESSFUL", "successful"},
                      {"FAILED", "failed"}});
}

}  // namespace

// Importing run_phase adds CorvelRunPhase to it.
PYBIND11_MODULE(run_phase, m) { register_run_phase(m); }

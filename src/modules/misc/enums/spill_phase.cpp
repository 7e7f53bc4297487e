// The state of a component's disk store; stored in that store, so the values are a file format.
#include <corvel/support/pybind.hpp>

#include <corvel/support/classes.hpp>

namespace {

constexpr const char* kDoc = "Data structure for the state of the CorvelDiskcache.";

void register_spill_phase(py::module_& m) {
    corvel::str_enum(m, "CorvelSpillPhase", kDoc,
                     {{"UNCACHED", "uncached"},
                      {"UPDATING", "updating"},
                      {"CACHED", "cached"},
                      {"FAILED", "failed"}});
}

}  // namespace

PYBIND11_MODULE(spill_phase, m) { register_spill_phase(m); }

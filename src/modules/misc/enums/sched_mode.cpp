// How a pipeline's graph is executed.
#include <corvel/support/pybind.hpp>

#include <corvel/support/classes.hpp>

namespace {

constexpr const char* kDoc = "DAG execution types.";

void register_sched_mode(py::module_& m) {
    // Members take the integers 0 to 3 in the listed order; the numbers, not the names, are the
    // values.
    corvel::int_enum(
        m, "CorvelSchedMode", kDoc,
        {{"SINGLE_THREAD", 0}, {"MULTI_THREAD", 1}, {"MULTI_PROCESS", 2}, {"SERVER_DISPATCH", 3}});
}

}  // namespace

PYBIND11_MODULE(sched_mode, m) { register_sched_mode(m); }

// The result of one execution; crosses process boundaries inside responses.
#include <corvel/support/pybind.hpp>

#include <corvel/support/classes.hpp>
#include <corvel/support/records.hpp>

namespace {

constexpr const char* kDoc = "Result of one execution of a component.";

// The captured and pipeline modules are imported before the record is built, so both must load
// without error for this module to import; their record classes become the types of the captured
// and outputs_summary fields.
void register_cache(py::module_& m) {
    corvel::Typing t;
    py::object str_t = corvel::builtin("str");
    // Every field is given None as its default, whichever of the two shapes a record takes.
    py::object captured =
        py::module_::import("corvel_core.misc.models.captured").attr("CorvelCapturedModel");
    py::object summary = py::module_::import("corvel_core.misc.models.pipeline")
                             .attr("CorvelComponentOutputsSummaryModel");
    // Built with exception_msg alone (a failure) or with the other five (a success).
    m.attr("CorvelCacheModel") =
        corvel::new_record(m, "CorvelCacheModel", kDoc,
                           {{"exception_msg", t.optional(t.list(str_t)), py::none()},
                            {"module_statements", t.optional(t.dict(str_t, str_t)), py::none()},
                            {"non_module_outputs", t.optional(t.dict(str_t, t.any())), py::none()},
                            {"last_output", t.any(), py::none()},
                            {"captured", t.optional(t.list(captured)), py::none()},
                            {"outputs_summary", t.optional(summary), py::none()}});
}

}  // namespace

// Module initialisation only adds CorvelCacheModel to the module.
PYBIND11_MODULE(cache, m) { register_cache(m); }

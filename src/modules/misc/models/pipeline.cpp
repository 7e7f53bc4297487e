// Records of the pipeline layer: component settings, stored form, output summary
// and the body of the events posted to the API server.
#include <corvel/support/pybind.hpp>

#include <corvel/support/classes.hpp>
#include <corvel/support/records.hpp>

namespace {

constexpr const char* kSummaryDoc = "Names of a component's outputs, by kind.";
constexpr const char* kRemoteDoc = "Addresses of the remote worker that runs a component.";
constexpr const char* kMetadataDoc = "Settings of one component.";
constexpr const char* kComponentDoc = "Stored form of one component.";
constexpr const char* kRunHookDataDoc = "Body of one event posted to the API server.";

struct Types {
    corvel::Typing t;
    py::object str_t = corvel::builtin("str");
    py::object bool_t = corvel::builtin("bool");
    py::object list_factory = corvel::builtin("list");
    py::object str_list() const { return t.list(str_t); }
    py::object empty_list() const { return corvel::default_factory(list_factory); }
};

py::object register_summary(py::module_& m, const Types& ty) {
    py::object cls = corvel::new_record(m, "CorvelComponentOutputsSummaryModel", kSummaryDoc,
                                        {{"classes", ty.str_list(), ty.empty_list()},
                                         {"functions", ty.str_list(), ty.empty_list()},
                                         {"objects", ty.str_list(), ty.empty_list()},
                                         {"modules", ty.str_list(), ty.empty_list()}});
    m.attr("CorvelComponentOutputsSummaryModel") = cls;
    return cls;
}

py::object register_remote_config(py::module_& m, const Types& ty) {
    py::object cls = corvel::new_record(
        m, "CorvelComponentRemoteConfigModel", kRemoteDoc,
        {{"backend", ty.str_t, py::object()}, {"broker", ty.str_t, py::object()}});
    m.attr("CorvelComponentRemoteConfigModel") = cls;
    return cls;
}

py::object register_metadata(py::module_& m, const Types& ty, py::handle remote) {
    py::object cls = corvel::new_record(m, "CorvelComponentMetadataModel", kMetadataDoc,
                                        {{"componentType", ty.str_t, py::str("GraphNode")},
                                         {"remoteExecution", ty.t.optional(remote), py::none()},
                                         {"diskcache", ty.bool_t, py::bool_(false)}});
    m.attr("CorvelComponentMetadataModel") = cls;
    return cls;
}

void register_component(py::module_& m, const Types& ty, py::object metadata, py::object summary) {
    py::object node_phase =
        py::module_::import("corvel_core.misc.enums.node_phase").attr("CorvelNodePhase");
    py::object spill_phase =
        py::module_::import("corvel_core.misc.enums.spill_phase").attr("CorvelSpillPhase");
    py::object captured =
        py::module_::import("corvel_core.misc.models.captured").attr("CorvelCapturedModel");
    py::object Union = ty.t.typing.attr("Union");
    // The phases come back as the member or its text; the component upper-cases either.
    py::object cls = corvel::new_record(
        m, "CorvelComponentModel", kComponentDoc,
        {{"identifier", ty.str_t, py::object()},
         {"name", ty.str_t, py::object()},
         {"code", ty.str_t, py::object()},
         {"metadata", ty.t.optional(metadata), py::none()},
         {"execution_status", py::object(Union[py::make_tuple(node_phase, ty.str_t)]),
          py::object()},
         {"parents", ty.t.list(ty.t.dict(ty.str_t, ty.str_t)), ty.empty_list()},
         {"spill_phase", py::object(Union[py::make_tuple(spill_phase, ty.str_t)]), py::object()},
         {"diskcache_dir", ty.t.optional(ty.str_t), py::none()},
         {"imports", ty.str_list(), ty.empty_list()},
         {"inputs", ty.str_list(), ty.empty_list()},
         {"outputs", ty.str_list(), ty.empty_list()},
         {"summary", summary, corvel::default_factory(summary)},
         {"captured", ty.t.list(captured), ty.empty_list()},
         {"last_execution", ty.str_t, py::str("")}});
    m.attr("CorvelComponentModel") = cls;
}

void register_run_hook_data(py::module_& m, const Types& ty) {
    py::module_ run_hook = py::module_::import("corvel_core.misc.enums.run_hook");
    py::object cls = corvel::new_record(
        m, "CorvelRunHookDataModel", kRunHookDataDoc,
        {{"procedure", run_hook.attr("CorvelRunHookProcedure"), py::object()},
         {"status", run_hook.attr("CorvelRunHookStatus"), py::object()},
         {"msg", ty.str_t, py::str("")},
         {"successful", ty.t.optional(ty.t.dict(ty.str_t, ty.t.any())), py::none()}});
    m.attr("CorvelRunHookDataModel") = cls;
}

}  // namespace

PYBIND11_MODULE(pipeline, m) {
    Types ty;
    py::object summary = register_summary(m, ty);
    py::object remote = register_remote_config(m, ty);
    py::object metadata = register_metadata(m, ty, remote);
    register_component(m, ty, metadata, summary);
    register_run_hook_data(m, ty);
}

// The module corvel_core.components.graph_node: the class CorvelComponentGraphNode, its body built
// from the members that the sources of graph_node/ define (graph_node/component.hpp says what
// each is for), the module's imports and its state.
#include <corvel/support/pybind.hpp>

#include <corvel/support/classes.hpp>
#include <corvel/support/constructor.hpp>
#include <corvel/support/modules.hpp>
#include <corvel/support/names.hpp>

#include "graph_node/component.hpp"

namespace corvel_graph_node {

namespace {

// The docstrings handed to the class and its members below, each passed with the getter, setter or
// method it belongs to; the setters' own texts are the k...SetDoc ones.
constexpr const char* kClassDoc =
    "Data structure to represent a code cell in a pipeline (or a graph node.)";
constexpr const char* kIdDoc = "A unique identifier of the component.";
constexpr const char* kNameDoc = "A name of the component.";
constexpr const char* kNameSetDoc = "Name setter of the component.";
constexpr const char* kCellCodeDoc = "Code given from the JupyterLab notebook cell.";
constexpr const char* kCellCodeSetDoc = "Code setter of the component.";
constexpr const char* kLastExprDoc = "Last Expression from cell code";
constexpr const char* kMetadataDoc = "Metadata of the component.";
constexpr const char* kMetadataSetDoc = "Metadata setter of the component.";
constexpr const char* kStatusDoc = "Status of the component.";
constexpr const char* kStatusSetDoc = "Status setter of the component.";
constexpr const char* kParentsDoc = "Identifier and name of parent components.";
constexpr const char* kComponentTypeDoc = "Type of the component.";
constexpr const char* kUseDiskcacheDoc = "Whether diskcache is enabled.";
constexpr const char* kUseDiskcacheSetDoc = "Enable or disable diskcache.";
constexpr const char* kRemoteConfigDoc = "Remote execution config.";
constexpr const char* kRemoteConfigSetDoc = "Remote execution config setter.";
constexpr const char* kDiskcacheDirDoc = "Directory of the diskcache of the component.";
constexpr const char* kSpillPhaseDoc = "Status of the diskcache.";
constexpr const char* kModuleStatementsDoc = "Imported modules from the component.";
constexpr const char* kNonModuleOutputsDoc = "Non-module objects from the component.";
constexpr const char* kOutputsDoc = "Local variables of the component.";
constexpr const char* kCapturedDoc = "Captured info of the component.";
constexpr const char* kExceptionMsgDoc = "Exception messages.";
constexpr const char* kExceptionDoc = "Exception from the component.";
constexpr const char* kAddParentDoc = "Add parent information.";
constexpr const char* kRemoveParentDoc = "Remove parent information.";
constexpr const char* kLoadMemoryCacheDoc = "Load cache from memory.";
constexpr const char* kClearMemoryCacheDoc = "Clear in-memory cache.";
constexpr const char* kLoadDiskcacheDoc = "Load cache from disk.";
constexpr const char* kClearDiskcacheDoc =
    "Disconnect diskcache database and delete diskcache directory.";
constexpr const char* kClearCacheDoc = "Clear in-memory cache and diskcache.";
constexpr const char* kShowLastOutputDoc = "Show last_output of the component.";
constexpr const char* kShowCapturedDoc = "Show captured of the component.";
constexpr const char* kShowExceptionMsgDoc = "Show exception message of the component.";
constexpr const char* kHandleErrorDoc = "Called when an error occurs in asynchronous execution.";
constexpr const char* kExecuteDoc = "Execute synchronously.";
constexpr const char* kFromModelDoc = "Create a CorvelComponentGraphNode from Pydantic model.";
constexpr const char* kToModelDoc = "Convert to Pydantic model.";
constexpr const char* kWriteDiskcacheDoc = "Write cache from disk.";
constexpr const char* kJoinDiskcacheTaskDoc = "Wait until the diskcache task terminates.";
constexpr const char* kCancelDiskcacheTaskDoc = "Cancel the diskcache task.";
constexpr const char* kExecuteAsyncDoc = "Execute asynchronously.";
constexpr const char* kWriteDiskcacheInnerDoc = "Write cache to disk.";
constexpr const char* kExecuteAsyncResultDoc = "Callback when asynchronous execution is complete.";

using corvel::attr_get;
using corvel::attr_set;

using Self = py::object;

// Wraps `f` as a function whose only parameter is self, the shape a property's getter needs;
// `name` and `doc` become its own name and docstring.
template <typename F>
py::object getter(const char* name, const char* doc, F&& f) {
    return corvel::function(name, "self", doc, std::forward<F>(f));
}

// A property with a setter, whose getter carries the property's own docstring (as
// corvel::read_only_property makes a read-only one).
template <typename F>
py::object read_write(const char* name, const char* doc, F&& fget, py::object fset) {
    // The same `doc` goes to the getter and to the property, so help() shows it either way; the
    // setter keeps the docstring it was built with.
    return corvel::property(getter(name, doc, std::forward<F>(fget)), fset, doc);
}

// One getter per instance field, picked at compile time by a Name that must have static storage
// (the header's inline Names) to serve as a template argument; it reads the field from the
// instance __dict__ as self._x would.
template <const corvel::Name& field>
py::object field_of(Self self) {
    return attr_get(self, field);
}

// Builds the class with no bases and fills its namespace in the member order the header lists,
// then publishes it under kClassName.
void register_graph_node(py::module_& m) {
    py::object none = py::none();
    py::object cls = corvel::new_class(m, kClassName, py::tuple(), kClassDoc, [&](py::object ns) {
        // identifier, name and code are required; metadata and ipython_shell default to None, and
        // init sets every instance field in the header's order, so each getter below finds its
        // field.
        ns["__init__"] = corvel::init_method(
            corvel::from_args, nullptr, &init, py::arg("identifier"), py::arg("name"),
            py::arg("code"), py::arg("metadata") = none, py::arg("ipython_shell") = none);
        // finalise runs when the instance is finalised; the header has it clear the disk cache
        // with rmtree=True, which is why a forked disk-cache writer must leave with os._exit
        // rather than let its copy of the component reach here.
        ns["__del__"] = corvel::method("__del__", corvel::from_args, nullptr, &finalise);
        // No setter: the identifier keys the component's store lock and its entries in the
        // module's maps, so it stays as __init__ set it.
        ns["id"] = corvel::read_only_property("id", kIdDoc, &field_of<kIdField>);
        ns["name"] = read_write("name", kNameDoc, &field_of<kNameField>,
                                corvel::function("name", corvel::from_args, kNameSetDoc, &set_name,
                                                 py::arg("self"), py::arg("new_name")));
        // The setter is set_cell_code, so a new code goes through the same checks and status
        // handling as any other change rather than a bare field write.
        ns["cell_code"] =
            read_write("cell_code", kCellCodeDoc, &field_of<kCellCodeField>,
                       corvel::function("cell_code", corvel::from_args, kCellCodeSetDoc,
                                        &set_cell_code, py::arg("self"), py::arg("new_cell_code")));
        // Has no field of its own: it is worked out from the component each time it is read.
        ns["last_expr"] = corvel::read_only_property("last_expr", kLastExprDoc, &last_expr);
        // new_metadata defaults to None, so a direct call of the setter with no value clears the
        // record; None is an accepted kind (kMetadataKind).
        ns["metadata"] = read_write(
            "metadata", kMetadataDoc, &field_of<kMetadataField>,
            corvel::function("metadata", corvel::from_args, kMetadataSetDoc, &set_metadata,
                             py::arg("self"), py::arg("new_metadata") = none));
        // Read through status_view, not the raw field; changes go through set_status, which the
        // header places inside locked() together with the results the status stands for.
        ns["status"] =
            read_write("status", kStatusDoc, &status_view,
                       corvel::function("status", corvel::from_args, kStatusSetDoc, &set_status,
                                        py::arg("self"), py::arg("new_status")));
        // Read-only; the parent list changes only through add_parent and remove_parent.
        ns["parents"] = corvel::read_only_property("parents", kParentsDoc, &parents);
        ns["component_type"] =
            corvel::read_only_property("component_type", kComponentTypeDoc, &component_type);
        // Kept in the metadata record's diskcache flag rather than in a field, so replacing the
        // metadata also changes this value.
        ns["use_diskcache"] = read_write(
            "use_diskcache", kUseDiskcacheDoc,
            [](Self self) { return attr_get(self, kMetadataField).attr("diskcache"); },
            corvel::function("use_diskcache", corvel::from_args, kUseDiskcacheSetDoc,
                             &set_use_diskcache, py::arg("self"), py::arg("value")));
        // Likewise the metadata record's remoteExecution entry; there is no separate field for it.
        ns["remote_config"] = read_write(
            "remote_config", kRemoteConfigDoc,
            [](Self self) { return attr_get(self, kMetadataField).attr("remoteExecution"); },
            corvel::function("remote_config", corvel::from_args, kRemoteConfigSetDoc,
                             &set_remote_config, py::arg("self"), py::arg("value")));
        ns["diskcache_dir"] =
            corvel::read_only_property("diskcache_dir", kDiskcacheDirDoc, &diskcache_dir);
        ns["spill_phase"] =
            corvel::read_only_property("spill_phase", kSpillPhaseDoc, &spill_phase_view);
        ns["module_statements"] = corvel::read_only_property(
            "module_statements", kModuleStatementsDoc, &module_statements_view);
        ns["non_module_outputs"] = corvel::read_only_property(
            "non_module_outputs", kNonModuleOutputsDoc, &non_module_outputs_view);
        ns["outputs"] = corvel::read_only_property("outputs", kOutputsDoc, &outputs_view);
        // Passed with no docstring, unlike the other views.
        ns["last_output"] = corvel::read_only_property("last_output", nullptr, &last_output_view);
        ns["captured"] = corvel::read_only_property("captured", kCapturedDoc, &captured_view);
        ns["exception_msg"] =
            corvel::read_only_property("exception_msg", kExceptionMsgDoc, &exception_msg_view);
        ns["exception"] = corvel::read_only_property("exception", kExceptionDoc, &exception_view);
        ns["add_parent"] = corvel::method("add_parent", corvel::from_args, kAddParentDoc,
                                          &add_parent, py::arg("identifier"), py::arg("name"));
        ns["remove_parent"] = corvel::method("remove_parent", corvel::from_args, kRemoveParentDoc,
                                             &remove_parent, py::arg("identifier"));
        // Takes cls first, as any classmethod does, so a subclass calling from_model is the cls
        // that builds the instance.
        ns["from_model"] = corvel::classmethod("from_model", corvel::from_args, kFromModelDoc,
                                               &from_model, py::arg("cls"), py::arg("model"));
        ns["to_model"] = corvel::method("to_model", corvel::from_args, kToModelDoc, &to_model);
        ns["load_memory_cache"] =
            corvel::method("load_memory_cache", corvel::from_args, kLoadMemoryCacheDoc,
                           &load_memory_cache, py::arg("cache"));
        ns["clear_memory_cache"] = corvel::method("clear_memory_cache", corvel::from_args,
                                                  kClearMemoryCacheDoc, &clear_memory_cache);
        ns["load_diskcache"] =
            corvel::method("load_diskcache", corvel::from_args, kLoadDiskcacheDoc, &load_diskcache,
                           py::arg("cache_dir"));
        // rmtree defaults to False; finalisation is the caller that passes True and removes the
        // directories as well.
        ns["clear_diskcache"] =
            corvel::method("clear_diskcache", corvel::from_args, kClearDiskcacheDoc,
                           &clear_diskcache, py::arg("rmtree") = false);
        // async_true defaults to False, so a plain call writes before returning;
        // join_diskcache_task and cancel_diskcache_task act on the task an asynchronous write
        // leaves in _diskcache_task.
        ns["write_diskcache"] =
            corvel::method("write_diskcache", corvel::from_args, kWriteDiskcacheDoc,
                           &write_diskcache, py::arg("cache_dir"), py::arg("async_true") = false);
        ns["join_diskcache_task"] = corvel::method("join_diskcache_task", corvel::from_args,
                                                   kJoinDiskcacheTaskDoc, &join_diskcache_task);
        ns["cancel_diskcache_task"] =
            corvel::method("cancel_diskcache_task", corvel::from_args, kCancelDiskcacheTaskDoc,
                           &cancel_diskcache_task);
        ns["clear_cache"] =
            corvel::method("clear_cache", corvel::from_args, kClearCacheDoc, &clear_cache);
        ns["show_last_output"] = corvel::method("show_last_output", corvel::from_args,
                                                kShowLastOutputDoc, &show_last_output);
        ns["show_captured"] =
            corvel::method("show_captured", corvel::from_args, kShowCapturedDoc, &show_captured);
        ns["show_exception_msg"] = corvel::method("show_exception_msg", corvel::from_args,
                                                  kShowExceptionMsgDoc, &show_exception_msg);
        // report_error calls this by name with the exception being handled, so an override in a
        // subclass still records a run's failure.
        ns["handle_error"] = corvel::method("handle_error", corvel::from_args, kHandleErrorDoc,
                                            &handle_error, py::arg("exc"));
        // None maps become empty dicts in prepare_run (parameters stay None); send_to_front
        // defaults to True and verbose to False.
        ns["execute"] =
            corvel::method("execute", corvel::from_args, kExecuteDoc, &execute,
                           py::arg("module_statements") = none, py::arg("non_module_inputs") = none,
                           py::arg("parameters") = none, py::arg("send_to_front") = true,
                           py::arg("verbose") = false);
        // process_pool is required; iopub_port defaults to 0, and the three maps are checked and
        // defaulted as for execute.
        ns["execute_async"] =
            corvel::method("execute_async", corvel::from_args, kExecuteAsyncDoc, &execute_async,
                           py::arg("process_pool"), py::arg("iopub_port") = 0,
                           py::arg("module_statements") = none, py::arg("non_module_inputs") = none,
                           py::arg("parameters") = none, py::arg("send_to_front") = true);
        // Reached by name from the store code rather than by users; run_writer does the write for
        // the directory it is given.
        ns["_write_diskcache"] =
            corvel::method("_write_diskcache", corvel::from_args, kWriteDiskcacheInnerDoc,
                           &run_writer, py::arg("cache_dir"));
        // `response` must be a CorvelExecutionResponseModel (response_result refuses anything else
        // with a TypeError naming it).
        ns["_execute_async_result"] =
            corvel::method("_execute_async_result", corvel::from_args, kExecuteAsyncResultDoc,
                           &execute_async_result, py::arg("response"));
    });
    m.attr(kClassName) = cls;
}

// The module's imports and its private state (component.hpp), set on the module once.
void import_names(py::module_& m) {
    // Copies one attribute of `module` onto this module under the same name, the Name giving both
    // the attribute looked up and the global set.
    auto from = [&](const char* module, const corvel::Name& name) {
        corvel::attr_set(m, name, py::module_::import(module).attr(name.handle()));
    };
    // Whole modules, bound under their own names; they must be set before the Process alias below,
    // which reads multiprocessing back from this module.
    for (const corvel::Name* name : {&kCopy, &kMultiprocessing, &kOs, &kPickle, &kShutil, &kSignal,
                                     &kSqlite3, &kSys, &kTraceback, &kCloudpickle}) {
        corvel::attr_set(m, *name, py::module_::import(name->text()));
    }
    // Each global is read when the code runs, so replacing one of these on the module changes what
    // the next call uses.
    from("IPython.core.interactiveshell", kInteractiveShell);
    from("corvel_core.capture", kCapturedIO);
    from("corvel_core.capture.output_tap", kThroughExitGate);
    from("corvel_core.common.utils", kFormatCode);
    from("corvel_core.contrib", kDiskcache);
    from("corvel_core.executors", kRemoteNodeRunner);
    from("corvel_core.executors.node_runner", kExecuteInProcess);
    from("corvel_core.executors.node_runner", kExecuteInShell);
    from("corvel_core.executors.utils", kParseLastExpr);
    for (const corvel::Name* name :
         {&kShellLauncher, &kGetIpythonShell, &kIsIoRedirected, &kIsZmqShell}) {
        from("corvel_core.ipython", *name);
    }
    for (const corvel::Name* name : {&kNodePhase, &kSpillPhase, &kPipelineError}) {
        from("corvel_core.misc", *name);
    }
    for (const corvel::Name* name :
         {&kCacheModel, &kCapturedModel, &kMetadataModel, &kComponentModel, &kSummaryModel,
          &kRequestModel, &kResponseModel}) {
        from("corvel_core.misc.models", *name);
    }
    // Names that only say what the members take and give (annotations): the code reads none
    // of them, so setting them changes nothing.
    m.attr("Process") = m.attr("multiprocessing").attr("Process");
    // Only annotations name these; nothing reads them when the code runs.
    for (const char* name : {"TYPE_CHECKING", "Any", "Dict", "List", "Optional"}) {
        m.attr(name) = py::module_::import("typing").attr(name);
    }
    m.attr("CorvelComponentRemoteConfigModel") =
        py::module_::import("corvel_core.misc.models").attr("CorvelComponentRemoteConfigModel");
    // The module's private state (the state lock and its condition, the store lock, the store
    // lifetime state) is made here once, after every import is set on the module.
    def_state_lock(m);
    def_store_lock(m);
    def_store_lifetime(m);
}

}  // namespace

}  // namespace corvel_graph_node

// Imports and state first, then the constants, the module functions and finally the class, whose
// members find all of these through module_global when they run.
PYBIND11_MODULE(graph_node, m) {
    using namespace corvel_graph_node;
    import_names(m);
    // Module constants taken from component.hpp and published under the names that Python code
    // would read them by.
    m.attr("EXC_LINE_LENGTH") = py::int_(kExcLineLength);
    m.attr("EXC_TRACEBACK") = py::str(kExcTraceback);
    def_store_files(m);
    def_async_road(m);
    register_graph_node(m);
}

// The component's disk-cache writer and its process control, its stored form and its
// asynchronous execution: the members that store_members() hands to the class body.
#include <corvel/support/pybind.hpp>

#include <corvel/support/classes.hpp>
#include <corvel/support/context.hpp>
#include <corvel/support/errors.hpp>

#include "graph_node.hpp"

namespace corvel_graph_node {

namespace {

constexpr const char* kFromModelDoc = "Create a CorvelComponentGraphNode from Pydantic model.";
constexpr const char* kToModelDoc = "Convert to Pydantic model.";
constexpr const char* kWriteDiskcacheDoc = "Write cache from disk.";
constexpr const char* kJoinDiskcacheTaskDoc = "Wait until the diskcache task terminates.";
constexpr const char* kCancelDiskcacheTaskDoc = "Cancel the diskcache task.";
constexpr const char* kExecuteAsyncDoc = "Execute asynchronously.";
constexpr const char* kWriteDiskcacheInnerDoc = "Write cache to disk.";
constexpr const char* kExecuteAsyncResultDoc = "Callback when asynchronous execution is complete.";

[[noreturn]] void not_yet(const char* member) {
    corvel::raise(PyExc_NotImplementedError,
                  std::string(kClassName) + "." + member + " is not available yet");
}

}  // namespace

py::dict store_members(const DepsPtr& deps) {
    (void)deps;
    py::dict members;
    members["from_model"] = corvel::classmethod(
        "from_model", "cls, model", kFromModelDoc,
        [](py::object, py::object) -> py::object { not_yet("from_model"); }, py::arg("cls"),
        py::arg("model"));
    members["to_model"] = corvel::method("to_model", "self", kToModelDoc,
                                         [](py::object) -> py::object { not_yet("to_model"); });
    members["write_diskcache"] = corvel::method(
        "write_diskcache", "self, cache_dir, async_true=False", kWriteDiskcacheDoc,
        [](py::object, py::object, py::object) -> py::object { not_yet("write_diskcache"); },
        py::arg("cache_dir"), py::arg("async_true") = false);
    members["join_diskcache_task"] =
        corvel::method("join_diskcache_task", "self", kJoinDiskcacheTaskDoc,
                       [](py::object) -> py::object { not_yet("join_diskcache_task"); });
    members["cancel_diskcache_task"] =
        corvel::method("cancel_diskcache_task", "self", kCancelDiskcacheTaskDoc,
                       [](py::object) -> py::object { not_yet("cancel_diskcache_task"); });
    members["execute_async"] = corvel::method(
        "execute_async",
        "self, process_pool, iopub_port=0, module_statements=None, non_module_inputs=None, "
        "parameters=None, send_to_front=True",
        kExecuteAsyncDoc,
        [](py::object, py::object, py::object, py::object, py::object, py::object,
           py::object) -> py::object { not_yet("execute_async"); },
        py::arg("process_pool"), py::arg("iopub_port") = 0,
        py::arg("module_statements") = py::none(), py::arg("non_module_inputs") = py::none(),
        py::arg("parameters") = py::none(), py::arg("send_to_front") = true);
    members["_write_diskcache"] = corvel::method(
        "_write_diskcache", "self, cache_dir", kWriteDiskcacheInnerDoc,
        [](py::object, py::object) -> py::object { not_yet("_write_diskcache"); },
        py::arg("cache_dir"));
    members["_execute_async_result"] = corvel::method(
        "_execute_async_result", "self, response", kExecuteAsyncResultDoc,
        [](py::object, py::object) -> py::object { not_yet("_execute_async_result"); },
        py::arg("response"));
    return members;
}

py::object with_store_lock(const Deps& d, py::handle store, py::handle key,
                           const std::function<py::object()>& body) {
    py::object lock = d.diskcache.attr("Lock")(store, key);
    return corvel::with_context(lock, [&](py::object) { return body(); });
}

void clear_locked_store(const Deps&, py::handle store, py::handle) { store.attr("clear")(); }

}  // namespace corvel_graph_node

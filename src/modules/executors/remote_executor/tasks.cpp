// The two tasks that a remote worker runs for the kernel: a ping and one execution.
#include <corvel/support/pybind.hpp>

#include <corvel/support/classes.hpp>
#include <corvel/support/errors.hpp>
#include <corvel/support/modules.hpp>

#include <string>

namespace {

const corvel::Name kModule{"corvel_core.executors.remote_executor.tasks"};

constexpr const char* kPingDoc = "Remote ping task.";
constexpr const char* kPingRunDoc = "Ping to remote workers.";
constexpr const char* kPingAnswer = "Connection succesful.";
constexpr const char* kExecuteDoc = "Remote execution task.";
constexpr const char* kExecuteRunDoc = "The body of the task executed by workers.";

py::tuple ping_run(py::object /*self*/) { return py::make_tuple(true, kPingAnswer); }

// Returns the bytes of execute_in_process, called with iopub_port 0. An Exception raised there
// does not propagate: it becomes pickled response bytes reporting INTERNAL_SERVER_ERROR.
py::bytes execute_run(py::object /*self*/, py::object request, py::object send_to_front,
                      py::object verbose, py::object metadata) {
    corvel::require_exact_bytes(request, "request");
    corvel::require_dict_or_none(metadata, "metadata");
    // Looked up before the try because the error path needs it to serialise the response; a failed
    // lookup here raises to the caller instead of being packed into a response.
    py::object cloudpickle = corvel::module_global(kModule, "cloudpickle");
    try {
        return py::bytes(corvel::module_global(kModule, "execute_in_process")(
            py::arg("iopub_port") = 0, py::arg("request") = request,
            py::arg("send_to_front") = send_to_front, py::arg("verbose") = verbose,
            py::arg("metadata") = metadata));
    } catch (py::error_already_set& e) {
        // Only Exception subclasses become an error response; KeyboardInterrupt, SystemExit and
        // other BaseException errors are rethrown unchanged.
        if (!e.matches(PyExc_Exception)) throw;
        // The worker's own traceback text, as traceback.format_exc() gives it in a handler.
        py::object text = corvel::while_handling(
            e, [] { return corvel::module_global(kModule, "traceback").attr("format_exc")(); });
        // The traceback text is split on newlines into the cache's exception_msg list, e.g.
        // "a\nb\n" gives ["a", "b", ""], while the whole text is kept as the response message.
        py::object cache = corvel::module_global(
            kModule, "CorvelCacheModel")(py::arg("exception_msg") = text.attr("split")("\n"));
        py::object response = corvel::module_global(kModule, "CorvelExecutionResponseModel")(
            py::arg("status") =
                corvel::module_global(kModule, "HTTPStatus").attr("INTERNAL_SERVER_ERROR"),
            py::arg("result") = cache, py::arg("message") = text);
        // Pickled with cloudpickle, so a failed run still hands the caller bytes rather than an
        // exception.
        return py::bytes(cloudpickle.attr("dumps")(response));
    }
}

// Binds each dependency as a module attribute at import time, so a missing package fails the
// import rather than the first task; execute_run reads them back through kModule.
void import_names(py::module_& m) {
    m.attr("traceback") = py::module_::import("traceback");
    m.attr("HTTPStatus") = py::module_::import("http").attr("HTTPStatus");
    py::module_ typing = py::module_::import("typing");
    for (const char* name : {"Dict", "Optional", "Tuple"}) m.attr(name) = typing.attr(name);
    m.attr("cloudpickle") = py::module_::import("cloudpickle");
    m.attr("Task") = py::module_::import("celery").attr("Task");
    m.attr("execute_in_process") =
        py::module_::import("corvel_core.executors.node_runner").attr("execute_in_process");
    py::module_ models = py::module_::import("corvel_core.misc.models");
    m.attr("CorvelCacheModel") = models.attr("CorvelCacheModel");
    m.attr("CorvelExecutionResponseModel") = models.attr("CorvelExecutionResponseModel");
}

void register_ping_task(py::module_& m) {
    // A celery Task subclass whose run ignores its arguments and answers (True, kPingAnswer), so
    // any reply proves a worker took the task.
    m.attr("CorvelRemotePingTask") = corvel::new_class(
        m, "CorvelRemotePingTask", py::make_tuple(m.attr("Task")), kPingDoc,
        [](py::object ns) { ns["run"] = corvel::method("run", "self", kPingRunDoc, &ping_run); });
}

void register_execute_task(py::module_& m) {
    m.attr("CorvelRemoteComponentExecuteTask") =
        corvel::new_class(m, "CorvelRemoteComponentExecuteTask", py::make_tuple(m.attr("Task")),
                          kExecuteDoc, [](py::object ns) {
                              // Defaults are send_to_front True, verbose False and metadata None;
                              // all four values are forwarded to execute_in_process as keywords.
                              ns["run"] = corvel::method(
                                  "run", corvel::from_args, kExecuteRunDoc, &execute_run,
                                  py::arg("request"), py::arg("send_to_front") = true,
                                  py::arg("verbose") = false, py::arg("metadata") = py::none());
                          });
}

}  // namespace

PYBIND11_MODULE(tasks, m) {
    // Must run first: both register functions read m.attr("Task"), which import_names sets.
    import_names(m);
    register_ping_task(m);
    register_execute_task(m);
}

// execute_async: a run queued on a process pool (through the pool road of run_routines, which
// watches the worker that runs it), on this machine or on a remote worker, and the pool's
// callbacks that take its result or its error into the component, under the cell that
// submitted it.
#include <corvel/support/pybind.hpp>

#include <corvel/support/classes.hpp>
#include <corvel/support/containers.hpp>
#include <corvel/support/errors.hpp>
#include <corvel/support/modules.hpp>
#include <corvel/support/names.hpp>
#include <corvel/support/streams.hpp>
#include <corvel/support/values.hpp>

#include "component.hpp"

namespace corvel_graph_node {

namespace {

constexpr const char* kResultCallbackDoc =
    "Take the response of one asynchronous run into its component, unless a newer run or a "
    "change of the component has superseded it.";
constexpr const char* kErrorCallbackDoc =
    "Mark the component of one asynchronous run failed with the job's error, unless a newer run "
    "or a change of the component has superseded it.";
// Whose answer a pool job's response is, in the refusal of one of the wrong kind.
constexpr const char* kJobAnswer = "the pool job's answer";
constexpr const char* kPortNone =
    "iopub_port must be an int, not NoneType: the iosub_port of a relay that is closed is None. "
    "Pass the iosub_port of a running relay, or 0 for none.";
constexpr const char* kPortClosed1 = "iopub_port ";
constexpr const char* kPortClosed2 =
    " is the port of a relay that is closed: nothing would pass the run's output on. Pass the "
    "iosub_port of a running relay, or 0 for none.";

using corvel::attr_get;
using corvel::attr_set;

// Whether the run that started with the import-lines list `lines` and the code `code` is still
// the component's current run. A component without its fields (never initialised) has none.
bool current_run(py::handle self, py::handle lines, py::handle code) {
    py::object current = corvel::attr_or(self, kImportStatementsField.text(), py::none());
    if (!current.is(lines)) return false;
    return attr_get(self, kCellCodeField).equal(code) &&
           attr_get(self, kStatusField).equal(node_phase(kRunning));
}

// Runs one pool callback's `body` for the run started with `lines` and `code`, inside locked():
// nothing when a newer run or a change of the component has superseded it. Whatever fails ends
// the component FAILED with that error's lines: nothing may leave a callback for the pool's
// result thread.
template <typename Body>
void for_current_run(py::handle self, py::handle lines, py::handle code, Body body) {
    try {
        as_python_error([&] {
            locked([&] {
                if (current_run(self, lines, code)) body();
            });
        });
    } catch (py::error_already_set& error) {
        end_failed(self, error, "marking a failed asynchronous run of a component");
    }
}

// The pool's callbacks of one run: module functions, handed to the pool bound to the run by
// functools.partial (component, import lines, code, the parent header of the cell that
// submitted it, and for the result its relay's port and mark and whether it shows a failure), so
// the garbage collector sees what they hold. They run on a thread of the pool after the cell may
// have ended: what they send the front end goes under the submitting cell. A local run's closing
// messages wait until the relay has passed on its output (the pool road's _wait_relayed_run), so
// that none of it arrives after them. A run whose output the relay showed (`show_failure`) and
// that failed shows its error after that output, as a run in the shell does.
void async_result_callback(py::object self, py::object lines, py::object code,
                           py::object relay_port, py::object relay_mark, py::object show_failure,
                           py::object parent, py::object response) {
    try {
        corvel::module_global(kRunRoutines, kWaitRelayedRun)(relay_port, relay_mark);
    } catch (py::error_already_set& error) {
        error.discard_as_unraisable("waiting for the relay of an asynchronous run");
    }
    with_run_parent(self, parent, [&] {
        py::object failure;
        for_current_run(self, lines, code, [&] {
            attr_get(self, kExecuteAsyncResult)(response);
            if (corvel::truthy(show_failure) && status_is(self, kFailed)) {
                failure = attr_get(self, kExceptionMsg);
            }
        });
        if (!failure || !corvel::truthy(failure)) return;
        try {
            show_stderr_item(self, py::str("\n").attr("join")(failure));
        } catch (py::error_already_set& error) {
            error.discard_as_unraisable("showing the error of an asynchronous run");
        }
    });
}

void async_error_callback(py::object self, py::object lines, py::object code, py::object parent,
                          py::object exc) {
    with_run_parent(self, parent, [&] {
        for_current_run(self, lines, code, [&] { attr_get(self, kHandleError)(exc); });
    });
}

// A port that a relay of this process had before it was closed: its runs' output would reach
// nobody, and each run would wait for its relay in vain.
void refuse_closed_relay(py::handle iopub_port) {
    if (!(iopub_port > py::int_(0))) return;
    PyObject* loaded = PyImport_GetModule(py::str(corvel::kRelayModule).ptr());
    if (loaded == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return;
    }
    py::object relay_module = py::reinterpret_steal<py::object>(loaded);
    py::object closed = corvel::attr_or(relay_module, "_closed_ports", py::none());
    if (closed.is_none() || !corvel::truthy(closed.attr("__contains__")(iopub_port))) return;
    corvel::raise(PyExc_ValueError, py::str(std::string(kPortClosed1) +
                                            corvel::message_text(iopub_port) + kPortClosed2));
}

py::object start_async(py::object self, py::object process_pool, py::object iopub_port,
                       py::object module_statements, py::object non_module_inputs,
                       py::object parameters, py::object send_to_front) {
    py::object request, lines, code;
    locked([&] {
        request = prepare_run(self, module_statements, non_module_inputs, parameters);
        lines = attr_get(self, kImportStatementsField);
        code = attr_get(self, kCellCodeField);
    });
    py::object request_bytes = global(kCloudpickle).attr("dumps")(request);
    py::dict metadata = component_metadata_map(self);
    py::object parent = submitting_parent(self);
    py::object func;
    py::tuple args;
    py::object relay_mark = py::none();
    bool show_failure = false;
    py::object remote = attr_get(self, kRemoteConfig);
    if (!remote.is_none()) {
        py::object runner = remote_runner(self, remote);
        auto [answered, message] = ping_answer(runner);
        // On this road a worker that does not answer is raised; the caller makes the component
        // FAILED with this failure's own lines (execute returns none instead).
        if (!answered) raise_unanswered_ping(message);
        func = runner.attr("execute");
        args = py::make_tuple(request_bytes, false, false, metadata);
    } else {
        func = global(kExecuteInProcess);
        if (iopub_port > py::int_(0)) {
            // Through the relay: the run takes its own mark and its cell's header to the worker.
            relay_mark = corvel::new_relay_mark();
            show_failure = corvel::truthy(send_to_front);
            args = py::make_tuple(relay_mark, parent, func, iopub_port, request_bytes,
                                  send_to_front, false, metadata);
            func = corvel::module_global(kRunRoutines, kRelayedJob);
        } else {
            args = py::make_tuple(iopub_port, request_bytes, send_to_front, false, metadata);
        }
    }
    // The pool road (run_routines) queues the job and watches the worker that runs it.
    py::object partial = global(kPartial);
    return corvel::module_global(kRunRoutines, kApplyWatched)(
        process_pool, func, args,
        partial(global(kResultCallback), self, lines, code, iopub_port, relay_mark,
                py::bool_(show_failure), parent),
        partial(global(kErrorCallback), self, lines, code, parent), attr_get(self, kNameField));
}

}  // namespace

py::object execute_async(py::object self, py::object process_pool, py::object iopub_port,
                         py::object module_statements, py::object non_module_inputs,
                         py::object parameters, py::object send_to_front) {
    // A pool that the watch cannot follow is refused before anything changes.
    corvel::module_global(kRunRoutines, kRequireWatchable)(process_pool);
    if (iopub_port.is_none()) corvel::raise_type_error(kPortNone);
    corvel::require_int(iopub_port, "iopub_port");
    refuse_closed_relay(iopub_port);
    check_run_maps(module_statements, non_module_inputs, parameters);
    try {
        return as_python_error([&] {
            return start_async(self, process_pool, iopub_port, module_statements, non_module_inputs,
                               parameters, send_to_front);
        });
    } catch (py::error_already_set& error) {
        // Whatever fails once the run has started (a closed pool, an input that cannot be
        // serialised, a refused request, a failed ping) ends it FAILED with that error's lines
        // instead of leaving it RUNNING with no job to end it; the error still reaches the
        // caller.
        end_failed(self, error, "marking a failed asynchronous run of a component");
        throw;
    }
}

py::object execute_async_result(py::object self, py::object response) {
    corvel::require_exact_bytes(response, "response");
    py::object loaded = global(kCloudpickle).attr("loads")(response);
    take_result(self, response_result(loaded, kJobAnswer));
    return attr_get(self, kLastOutput);
}

void def_async_road(py::module_& m) {
    corvel::attr_set(m, kPartial, py::module_::import("functools").attr(kPartial.handle()));
    corvel::attr_set(m, kRunParents, py::module_::import("threading").attr("local")());
    corvel::def(m, kResultCallback.text(), corvel::from_args, kResultCallbackDoc,
                &async_result_callback, py::arg("component"), py::arg("lines"), py::arg("code"),
                py::arg("relay_port"), py::arg("relay_mark"), py::arg("show_failure"),
                py::arg("parent"), py::arg("response"));
    corvel::def(m, kErrorCallback.text(), corvel::from_args, kErrorCallbackDoc,
                &async_error_callback, py::arg("component"), py::arg("lines"), py::arg("code"),
                py::arg("parent"), py::arg("exc"));
}

}  // namespace corvel_graph_node

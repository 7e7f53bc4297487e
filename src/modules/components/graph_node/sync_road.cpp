// execute: a synchronous run, on the component's own shell or on a remote worker.
#include <corvel/support/pybind.hpp>

#include <corvel/support/containers.hpp>
#include <corvel/support/errors.hpp>
#include <corvel/support/modules.hpp>
#include <corvel/support/names.hpp>
#include <corvel/support/values.hpp>

#include "component.hpp"

namespace corvel_graph_node {

namespace {

constexpr const char* kNestedRunMsg1 = "Component '";
constexpr const char* kNestedRunMsg2 =
    "' was not run: its shell is running another component now (in another thread, or in the "
    "cell code that calls this one), and a shell runs one component at a time.";
// Whose answer an execution response is, in the refusal of one of the wrong kind.
constexpr const char* kShellAnswer = "execute_in_shell's answer";
constexpr const char* kWorkerAnswer = "the remote worker's answer";

// The table of the shells that the module that runs cells is running a cell on, and the set
// of those whose last run an interrupt ended.
const corvel::Name kShellsRunning{"_shells_running"};
const corvel::Name kShellsInterrupted{"_shells_interrupted"};

using corvel::attr_get;
using corvel::attr_set;

// Whether an interrupt ended the run that the shell has just answered, wherever it landed: in
// the cell, in the shell's own steps and hooks (which catch it or even swallow it), or in the
// run's. The answer is taken, so that it speaks of this run only.
bool interrupted_in_shell(py::handle shell) {
    py::object table = corvel::module_global(kRunRoutines, kShellsInterrupted);
    PyObject* key = PyLong_FromVoidPtr(shell.ptr());
    if (key == nullptr) throw py::error_already_set();
    py::object owned = py::reinterpret_steal<py::object>(key);
    const int found = PySet_Discard(table.ptr(), key);
    if (found < 0) throw py::error_already_set();
    return found != 0;
}

py::object run(py::object self, py::object module_statements, py::object non_module_inputs,
               py::object parameters, py::object send_to_front, py::object verbose) {
    py::object request = prepare_run(self, module_statements, non_module_inputs, parameters);
    py::object shell = attr_get(self, kShellField);
    py::object remote = attr_get(self, kRemoteConfig);
    py::object result;
    bool interrupted = false;
    if (!remote.is_none()) {
        py::object runner = remote_runner(self, remote);
        auto [answered, message] = ping_answer(runner);
        if (!answered) {
            // On this road a worker that does not answer ends the run as a failure of the
            // component, and execute returns none; execute_async raises it.
            try {
                raise_unanswered_ping(message);
            } catch (py::error_already_set& error) {
                report_error(self, error);
            }
            // Shown as a failing cell's error is shown.
            if (corvel::truthy(send_to_front)) attr_get(self, kShowExceptionMsg)();
            return py::none();
        }
        py::object cloudpickle = global(kCloudpickle);
        py::object answer =
            runner.attr("execute")(py::arg("request") = cloudpickle.attr("dumps")(request),
                                   py::arg("send_to_front") = false, py::arg("verbose") = false,
                                   py::arg("metadata") = component_metadata_map(self));
        if (!PyBytes_Check(answer.ptr())) {
            corvel::raise_type_error("the remote execution must return bytes, not " +
                                     corvel::type_name(answer));
        }
        result = response_result(cloudpickle.attr("loads")(answer), kWorkerAnswer);
    } else {
        py::object response = global(kExecuteInShell)(
            py::arg("ipython_shell") = shell, py::arg("request") = request,
            py::arg("send_to_front") = send_to_front, py::arg("verbose") = verbose,
            py::arg("metadata") = component_metadata_map(self));
        result = response_result(response, kShellAnswer);
        interrupted = interrupted_in_shell(shell);
    }
    take_result(self, result);
    // An interrupt stops the caller too, as it stops any call: a loop of components, or the
    // cells queued after this one, do not go on. The component records it as an interruption
    // (execute's handler), keeping what the run captured before it.
    if (interrupted) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw py::error_already_set();
    }

    const bool to_front = corvel::truthy(send_to_front);
    if (status_is(self, kFailed)) {
        if (to_front) {
            // What the run wrote before its error comes first, then the error: a shell run
            // has shown its output as it ran, a remote one shows it now.
            if (!remote.is_none()) attr_get(self, kShowCaptured)();
            attr_get(self, kShowExceptionMsg)();
        }
        return py::none();
    }
    if (to_front) {
        if (!remote.is_none()) attr_get(self, kShowCaptured)();
        if (corvel::truthy(global(kIsIoRedirected)())) attr_get(self, kShowLastOutput)();
    }
    if (!shell.is_none()) {
        py::object outputs = attr_get(self, kOutputs);
        if (!outputs.is_none()) shell.attr("push")(outputs);
    }
    return attr_get(self, kLastOutput);
}

// id(obj) as an int: the key of a shell in the table of the shells running a cell.
py::object identity_key(py::handle obj) {
    PyObject* key = PyLong_FromVoidPtr(obj.ptr());
    if (key == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(key);
}

// A cell that runs a component on its own shell: the inner run would empty and refill the
// namespace that the outer run has borrowed and capture into its streams, and the inner result
// would be pushed into that namespace as the outer cell's names. Refused before the component
// changes, so neither run is touched.
void refuse_nested_run(py::object self) {
    py::object shell = attr_get(self, kShellField);
    if (shell.is_none()) return;
    py::object running = corvel::module_global(kRunRoutines, kShellsRunning);
    py::object key = identity_key(shell);
    const int busy = PySequence_Contains(running.ptr(), key.ptr());
    if (busy < 0) throw py::error_already_set();
    if (busy) {
        corvel::raise(PyExc_RuntimeError,
                      concat(concat(py::str(kNestedRunMsg1), py::str(attr_get(self, kNameField))),
                             py::str(kNestedRunMsg2)));
    }
}

}  // namespace

py::object execute(py::object self, py::object module_statements, py::object non_module_inputs,
                   py::object parameters, py::object send_to_front, py::object verbose) {
    check_run_maps(module_statements, non_module_inputs, parameters);
    refuse_nested_run(self);
    try {
        return as_python_error([&] {
            return run(self, module_statements, non_module_inputs, parameters, send_to_front,
                       verbose);
        });
    } catch (py::error_already_set& error) {
        // Whatever step fails, the component ends FAILED with that error's lines, never
        // stuck in RUNNING; the error still reaches the caller.
        end_failed(self, error, "marking a failed execution of a component");
        throw;
    }
}

}  // namespace corvel_graph_node

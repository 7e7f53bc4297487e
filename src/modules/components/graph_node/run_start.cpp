// What both roads of a run share: its start (status RUNNING, the request built), the taking of
// its result, and the remote runner's ping.
#include <corvel/support/pybind.hpp>

#include <corvel/support/containers.hpp>
#include <corvel/support/errors.hpp>
#include <corvel/support/names.hpp>
#include <corvel/support/safety.hpp>
#include <corvel/support/values.hpp>

#include "component.hpp"

namespace corvel_graph_node {

namespace {

constexpr const char* kNotAPairMsg = "ping() must return a pair, not ";

}  // namespace

using corvel::attr_get;
using corvel::attr_set;

// Turns the optional mappings into a run request. None for either mapping becomes an empty dict,
// so the request always gets two mappings.
py::object prepare_run(py::handle self, py::object module_statements, py::object non_module_inputs,
                       py::object parameters) {
    if (module_statements.is_none()) module_statements = py::dict();
    if (non_module_inputs.is_none()) non_module_inputs = py::dict();
    // The status change and the two fields written below happen under one lock, so the new status
    // and the run's recorded inputs are set together.
    locked([&] {
        attr_set(self, kStatus, node_phase(kRunning));
        // A new list per run: the asynchronous road tells a superseded run by this object.
        py::list lines;
        // Example: ("np", "numpy") gives "np = numpy", while a dotted symbol such as ("os.path",
        // "import os.path") keeps only its statement. A dotted symbol cannot be an assignment
        // target, so its statement is used as it stands.
        for (py::handle item : corvel::snapshot_items(module_statements)) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            py::object symbol = format_text(pair[0]);
            py::object statement = format_text(pair[1]);
            const int dotted = PySequence_Contains(symbol.ptr(), py::str(".").ptr());
            if (dotted < 0) throw py::error_already_set();
            if (dotted) {
                lines.append(statement);
            } else {
                lines.append(py::str(symbol) + py::str(" = ") + py::str(statement));
            }
        }
        attr_set(self, kImportStatementsField, lines);
        // Listing a mapping yields its keys, so the input names are the keys of non_module_inputs.
        PyObject* names = PySequence_List(non_module_inputs.ptr());
        if (names == nullptr) throw py::error_already_set();
        attr_set(self, kInputNamesField, py::reinterpret_steal<py::object>(names));
    });
    // Built after the lock is released; the request reads the cell code through its attribute.
    return global(kRequestModel)(py::arg("cell_code") = attr_get(self, kCellCode),
                                 py::arg("module_statements") = module_statements,
                                 py::arg("non_module_inputs") = non_module_inputs,
                                 py::arg("parameters") = parameters);
}

// Under one lock, loads the returned cache into memory and then empties the disk cache. The
// execute_input content is built only when a front-end shell exists.
void take_result(py::handle self, py::object cache) {
    locked([&] {
        attr_get(self, kLoadMemoryCache)(py::arg("cache") = cache);
        attr_get(self, kClearDiskcache)();
        send_front_message(self, "execute_input", [&] {
            py::object shell = attr_get(self, kShellField);
            py::dict metadata;
            metadata[kComponentId] = attr_get(self, kIdField);
            py::dict content;
            content["code"] = attr_get(self, kCellCode);
            content["execution_count"] = shell.attr("execution_count");
            content["metadata"] = metadata;
            return content;
        });
    });
}

// Builds a runner for this component from the remote configuration's backend and broker.
py::object remote_runner(py::handle self, py::handle remote) {
    return global(kRemoteNodeRunner)(
        py::arg("identifier") = attr_get(self, kId), py::arg("name") = attr_get(self, kName),
        py::arg("backend") = remote.attr("backend"), py::arg("broker") = remote.attr("broker"));
}

std::pair<bool, py::object> ping_answer(py::handle runner) {
    py::object answer = runner.attr("ping")();
    auto not_a_pair = [&] { corvel::raise_value_error(kNotAPairMsg + corvel::type_name(answer)); };
    // A non-iterable answer raises ValueError naming its type; any other failure propagates
    // unchanged.
    PyObject* items = PyObject_GetIter(answer.ptr());
    if (items == nullptr) {
        // Only "cannot be iterated" is what the ValueError says in its place.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        not_a_pair();
    }
    py::object iterator = py::reinterpret_steal<py::object>(items);
    // Draining the iterator into a tuple accepts any iterable once. For example, (1, "ok") gives
    // {true, "ok"}, and three items raise ValueError.
    PyObject* pair = PySequence_Tuple(iterator.ptr());
    if (pair == nullptr) throw py::error_already_set();
    py::tuple both = py::reinterpret_steal<py::tuple>(pair);
    if (PyTuple_GET_SIZE(both.ptr()) != 2) not_a_pair();
    return {corvel::truthy(both[0]), both[1]};
}

void raise_unanswered_ping(py::handle message) {
    // Raised as RuntimeError: the fixed message prefix followed by the formatted text of the
    // ping's message.
    corvel::raise(PyExc_RuntimeError, concat(py::str(kRemoteRunnerMsg), format_text(message)));
}

}  // namespace corvel_graph_node

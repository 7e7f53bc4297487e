// The relay wait: a local run's output reaches the front end through the relay, on a road of its
// own, so the component's closing messages of a pool run wait until the relay has passed on all
// of it (its worker's mark): none of it arrives after them.
#include <corvel/support/pybind.hpp>

#include <corvel/support/classes.hpp>
#include <corvel/support/streams.hpp>

#include "pool_road.hpp"

namespace corvel_pool_road {

namespace {

constexpr const char* kWaitRelayedRunDoc =
    "Wait until the relay of this process has passed on the output of the run whose worker "
    "sent mark to port, for a few seconds at most; nothing when mark is None or no relay "
    "was ever made here.";

// A relay that is gone or never comes is waited for no longer than this.
constexpr double kRelayWait = 5.0;

void wait_relayed_run(py::object port, py::object mark) {
    if (mark.is_none()) return;
    PyObject* relay_module = PyImport_GetModule(py::str(corvel::kRelayModule).ptr());
    if (relay_module == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return;  // no relay was ever made in this process
    }
    py::object module = py::reinterpret_steal<py::object>(relay_module);
    module.attr("_wait_relayed")(port, mark, kRelayWait);
}

}  // namespace

void def_relay_wait(py::module_& m) {
    corvel::def(m, "_wait_relayed_run", corvel::from_args, kWaitRelayedRunDoc, &wait_relayed_run,
                py::arg("port"), py::arg("mark"));
}

}  // namespace corvel_pool_road

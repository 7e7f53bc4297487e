// Pipeline events for the API server: a CorvelRunHookDataModel built from names.
#pragma once

#include <corvel/support/pybind.hpp>

namespace corvel {

// CorvelRunHookDataModel(procedure=CorvelRunHookProcedure.<procedure>,
// status=CorvelRunHookStatus.SUCCESSFUL, msg=msg[, successful=successful]), with the three
// classes read from `module`, which imported them once. A null `successful` leaves the
// field at its default.
py::object successful_event(py::handle module, const char* procedure, py::handle msg,
                            py::handle successful = py::handle());

// isinstance(hook, CorvelRunHook) with the class read from `module`; None is no hook.
bool is_run_hook(py::handle module, py::handle hook);

}  // namespace corvel

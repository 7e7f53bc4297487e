// Pipeline events for the API server: a CorvelRunHookDataModel built from names.
#pragma once

#include <corvel/support/names.hpp>
#include <corvel/support/pybind.hpp>

namespace corvel {

// Binds the four globals that the two helpers below read on `m`, in this order:
// CorvelRunHook (from corvel_core.callbacks), CorvelRunHookProcedure and CorvelRunHookStatus
// (from corvel_core.misc) and CorvelRunHookDataModel (from corvel_core.misc.models).
void import_run_hook_names(py::module_& m);

// CorvelRunHookDataModel(procedure=CorvelRunHookProcedure.<procedure>,
// status=CorvelRunHookStatus.SUCCESSFUL, msg=msg[, successful=successful]), with the three
// classes read from the globals of `module`, which imported them once. A null `successful`
// leaves the field at its default.
py::object successful_event(const Name& module, const char* procedure, py::handle msg,
                            py::handle successful = py::handle());

// isinstance(hook, CorvelRunHook) with the class read from the globals of `module`; None is
// no hook.
bool is_run_hook(const Name& module, py::handle hook);

}  // namespace corvel

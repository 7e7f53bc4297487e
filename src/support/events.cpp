/*
 * Publishes the run-hook classes on a module, then builds and checks run-hook values through them.
 * import_run_hook_names copies four classes from corvel_core modules onto a module.
 * successful_event and is_run_hook later fetch those classes from a module given by name, so that
 * module must have had the names set first.
 */
#include <corvel/support/pybind.hpp>

#include <corvel/support/errors.hpp>
#include <corvel/support/events.hpp>
#include <corvel/support/modules.hpp>

namespace corvel {

namespace {

const Name kRunHook{"CorvelRunHook"};
const Name kProcedure{"CorvelRunHookProcedure"};
const Name kStatus{"CorvelRunHookStatus"};
const Name kDataModel{"CorvelRunHookDataModel"};

}  // namespace

void import_run_hook_names(py::module_& m) {
    attr_set(m, kRunHook, py::module_::import("corvel_core.callbacks").attr(kRunHook.handle()));
    py::module_ misc = py::module_::import("corvel_core.misc");
    attr_set(m, kProcedure, misc.attr(kProcedure.handle()));
    attr_set(m, kStatus, misc.attr(kStatus.handle()));
    attr_set(m, kDataModel,
             py::module_::import("corvel_core.misc.models").attr(kDataModel.handle()));
}

// Status is always SUCCESSFUL. A null successful handle, which is not the same as a false Python
// value, leaves the successful keyword out of the call.
py::object successful_event(const Name& module, const char* procedure, py::handle msg,
                            py::handle successful) {
    py::object record = module_global(module, kDataModel);
    py::object which = module_global(module, kProcedure).attr(procedure);
    py::object status = module_global(module, kStatus).attr("SUCCESSFUL");
    if (!successful) {
        return record(py::arg("procedure") = which, py::arg("status") = status,
                      py::arg("msg") = msg);
    }
    return record(py::arg("procedure") = which, py::arg("status") = status, py::arg("msg") = msg,
                  py::arg("successful") = successful);
}

bool is_run_hook(const Name& module, py::handle hook) {
    // None answers false without looking the class up.
    if (hook.is_none()) return false;
    return is_instance(hook, module_global(module, kRunHook));
}

}  // namespace corvel

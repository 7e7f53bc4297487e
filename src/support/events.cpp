#include <corvel/support/pybind.hpp>

#include <corvel/support/errors.hpp>
#include <corvel/support/events.hpp>
#include <corvel/support/modules.hpp>

namespace corvel {

py::object successful_event(const Name& module, const char* procedure, py::handle msg,
                            py::handle successful) {
    py::object record = module_global(module, "CorvelRunHookDataModel");
    py::object which = module_global(module, "CorvelRunHookProcedure").attr(procedure);
    py::object status = module_global(module, "CorvelRunHookStatus").attr("SUCCESSFUL");
    if (!successful) {
        return record(py::arg("procedure") = which, py::arg("status") = status,
                      py::arg("msg") = msg);
    }
    return record(py::arg("procedure") = which, py::arg("status") = status, py::arg("msg") = msg,
                  py::arg("successful") = successful);
}

bool is_run_hook(const Name& module, py::handle hook) {
    if (hook.is_none()) return false;
    return is_instance(hook, module_global(module, "CorvelRunHook"));
}

}  // namespace corvel

#include <corvel/support/pybind.hpp>

#include <corvel/support/events.hpp>

namespace corvel {

py::object successful_event(py::handle module, const char* procedure, py::handle msg,
                            py::handle successful) {
    py::object record = module.attr("CorvelRunHookDataModel");
    py::object which = module.attr("CorvelRunHookProcedure").attr(procedure);
    py::object status = module.attr("CorvelRunHookStatus").attr("SUCCESSFUL");
    if (!successful) {
        return record(py::arg("procedure") = which, py::arg("status") = status,
                      py::arg("msg") = msg);
    }
    return record(py::arg("procedure") = which, py::arg("status") = status, py::arg("msg") = msg,
                  py::arg("successful") = successful);
}

bool is_run_hook(py::handle module, py::handle hook) {
    if (hook.is_none()) return false;
    const int ok = PyObject_IsInstance(hook.ptr(), module.attr("CorvelRunHook").ptr());
    if (ok < 0) throw py::error_already_set();
    return ok == 1;
}

}  // namespace corvel

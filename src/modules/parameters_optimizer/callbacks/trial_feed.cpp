// Reports each finished trial of a study to the API server, and stops the study
// when an objective value diverges.
#include <corvel/support/pybind.hpp>

#include <corvel/support/classes.hpp>
#include <corvel/support/constructor.hpp>
#include <corvel/support/containers.hpp>
#include <corvel/support/events.hpp>
#include <corvel/support/modules.hpp>

#include <cmath>

namespace {

const corvel::Name kModule{"corvel_core.parameters_optimizer.callbacks.trial_feed"};
constexpr const char* kClassName = "CorvelHPOTrialFeedCallback";
constexpr const char* kDoc =
    "Callback that posts every finished trial to the API server and stops the study when an "
    "objective value diverges.";
constexpr const char* kInitDoc = "Keep the server hook and start an empty live log.";
constexpr const char* kCallDoc =
    "Report the study's latest trial, or stop the study when one of its values is infinite.";

constexpr const char* kDivergedMsg = "Optimization failed because the target value diverged";

bool is_infinite(py::handle value) {
    const double d = PyFloat_AsDouble(value.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return std::isinf(d);
}

void init(py::object self, py::object run_hook) {
    corvel::super_of(corvel::module_global(kModule, kClassName), self)
        .attr("__init__")(py::arg("run_hook") = run_hook);
    self.attr("_live_log") = py::dict();
}

py::object call(py::object self, py::object study, py::object /*trial*/) {
    // The study's own records, not its deep copies: copying every trial after each
    // trial would make a run quadratic. What goes into the log is copied below.
    py::object trials = study.attr("get_trials")(py::arg("deepcopy") = false);
    py::object current = trials[py::int_(-1)];
    py::object values = current.attr("values");
    // A failed trial (an error or NaN in the objective, a wrong number of values)
    // has no values: nothing to report, and no reason to end the run.
    if (values.is_none()) return py::none();
    py::object hook = self.attr("_run_hook");
    for (py::handle value : values) {
        if (!is_infinite(value)) continue;
        study.attr("stop")();
        if (corvel::is_run_hook(kModule, hook)) {
            hook.attr("post")(py::arg("data") = corvel::successful_event(kModule, "HPO_ERROR",
                                                                         py::str(kDivergedMsg)));
        }
        return py::none();
    }
    py::object live_log = self.attr("_live_log");
    live_log["trials"] = current.attr("number");
    live_log["parameters"] = corvel::copy_dict(current.attr("params"));
    live_log["values"] = corvel::copy_list(values);
    if (corvel::is_run_hook(kModule, hook)) {
        hook.attr("post")(py::arg("data") = corvel::successful_event(kModule, "HPO_TRIAL_EXECUTED",
                                                                     py::str(""), live_log));
    }
    return py::none();
}

void register_trial_feed(py::module_& m) {
    py::object base = m.attr("ICorvelHPOCallback");
    py::object cls =
        corvel::new_class(m, kClassName, py::make_tuple(base), kDoc, [](py::object ns) {
            ns["__init__"] =
                corvel::init_method(corvel::from_args, kInitDoc, &init, py::arg("run_hook"));
            ns["__call__"] = corvel::method("__call__", corvel::from_args, kCallDoc, &call,
                                            py::arg("study"), py::arg("trial"));
        });
    m.attr(kClassName) = cls;
}

}  // namespace

PYBIND11_MODULE(trial_feed, m) {
    py::module_ typing = py::module_::import("typing");
    py::module_ optuna = py::module_::import("optuna");
    m.attr("math") = py::module_::import("math");
    m.attr("Any") = typing.attr("Any");
    m.attr("Dict") = typing.attr("Dict");
    m.attr("Study") = optuna.attr("Study");
    m.attr("Trial") = optuna.attr("Trial");
    m.attr("FrozenTrial") = py::module_::import("optuna.trial").attr("FrozenTrial");
    corvel::import_run_hook_names(m);
    m.attr("ICorvelHPOCallback") =
        py::module_::import("corvel_core.parameters_optimizer.callbacks.hook_contract")
            .attr("ICorvelHPOCallback");
    register_trial_feed(m);
}

// Ends a single-objective study once its best value has stopped improving for a
// given number of trials, and reports the early stop to the API server.
#include <corvel/support/pybind.hpp>

#include <corvel/support/classes.hpp>
#include <corvel/support/constructor.hpp>
#include <corvel/support/errors.hpp>
#include <corvel/support/events.hpp>
#include <corvel/support/modules.hpp>
#include <corvel/support/values.hpp>

#include <string>

namespace {

// Implements CorvelHPOPatienceGuardCallback, which optuna calls after each trial. The constructor
// picks a strict comparison from the direction and seeds the best score with an infinity that any
// finite value beats. Each call compares the study's best value with that score: an improvement
// resets the miss count and records the new score, and anything else adds one. Once the count
// reaches the round limit, the callback stops the study and, when it holds a run hook, posts an
// HPO_EARLY_STOPPED event.
const corvel::Name kModule{"corvel_core.parameters_optimizer.callbacks.patience_guard"};
constexpr const char* kClassName = "CorvelHPOPatienceGuardCallback";
constexpr const char* kDoc =
    "Callback that stops the study after a number of trials without improvement of its best "
    "value.";
constexpr const char* kInitDoc =
    "Keep the server hook, the number of rounds without improvement that ends the study, and "
    "the direction of the objective.";
constexpr const char* kCallDoc =
    "Count the trials since the best value last improved; stop the study when the limit is "
    "reached.";

constexpr const char* kEarlyStoppedMsg = "The optimizing iteration was early stopped";
constexpr const char* kMinimize = "minimize";

// Exact type: a bool is no round count, and a str subclass is no direction.
void require_exact(py::handle obj, PyTypeObject* type, const char* argument, const char* what) {
    // Example: patience_guard_rounds=True gives the TypeError "patience_guard_rounds must be an
    // int, not bool", since only the exact type matches.
    if (Py_TYPE(obj.ptr()) != type) {
        corvel::raise_type_error(std::string(argument) + " must be " + what + ", not " +
                                 corvel::type_name(obj));
    }
}

// The trials are read without deep copies; only their count is needed.
bool has_completed_trial(py::handle study) {
    py::object complete = corvel::module_global(kModule, "TrialState").attr("COMPLETE");
    py::object done = study.attr("get_trials")(py::arg("deepcopy") = false,
                                               py::arg("states") = py::make_tuple(complete));
    return py::len(done) > 0;
}

void init(py::object self, py::object run_hook, py::object patience_guard_rounds,
          py::object direction) {
    require_exact(patience_guard_rounds, &PyLong_Type, "patience_guard_rounds", "an int");
    require_exact(direction, &PyUnicode_Type, "direction", "a str");
    // The base constructor runs after both checks, so a rejected argument leaves no hook stored.
    corvel::super_of(corvel::module_global(kModule, kClassName), self)
        .attr("__init__")(py::arg("run_hook") = run_hook);
    self.attr("_patience_guard_rounds") = patience_guard_rounds;
    // _iter counts the consecutive trials without improvement.
    self.attr("_iter") = py::int_(0);
    // Compared as Python text: a direction may hold what UTF-8 cannot encode.
    const bool minimize = corvel::text_equals(direction.attr("lower")(), kMinimize);
    py::object op = corvel::module_global(kModule, "operator");
    py::object inf = corvel::module_global(kModule, "math").attr("inf");
    // Direction text other than "minimize" in any letter case counts as maximising. The comparison
    // is strict, so an equal best value is no improvement.
    self.attr("_operator") = op.attr(minimize ? "lt" : "gt");
    // Example with minimize: the first best value 0.5 satisfies lt(0.5, inf), so _iter stays 0 and
    // _score becomes 0.5; a later trial that leaves the best at 0.5 fails lt(0.5, 0.5) and raises
    // _iter to 1.
    self.attr("_score") = minimize ? inf : -inf;
}

py::object call(py::object self, py::object study, py::object /*trial*/) {
    bool improved = false;
    try {
        py::object best = study.attr("best_value");
        // The study's best value is the left operand: it improves when it is lower than (minimize)
        // or higher than (maximize) the remembered score.
        py::object verdict = self.attr("_operator")(best, self.attr("_score"));
        improved = corvel::truthy(verdict);
    } catch (py::error_already_set& e) {
        // While every trial so far has failed there is no best value yet: a round
        // without improvement, not a reason to end the run with an error.
        if (!e.matches(PyExc_ValueError) || has_completed_trial(study)) throw;
    }
    // A failed lookup leaves improved false, so a trial with no best value yet counts as a miss.
    if (improved) {
        self.attr("_iter") = py::int_(0);
        self.attr("_score") = study.attr("best_value");
    } else {
        py::object counted = self.attr("_iter");
        self.attr("_iter") = counted + py::int_(1);
    }
    py::object counted = self.attr("_iter");
    // Example with a limit of 3: three trials in a row without improvement bring _iter to 3 and
    // stop the study. A limit of 0 or less stops after the first trial, even an improving one,
    // because 0 >= 0.
    if (counted >= self.attr("_patience_guard_rounds")) {
        // stop asks optuna's optimize loop to end instead of starting further trials.
        study.attr("stop")();
        py::object hook = self.attr("_run_hook");
        // With no usable run hook the study still stops; only the report is skipped.
        if (corvel::is_run_hook(kModule, hook)) {
            hook.attr("post")(py::arg("data") = corvel::successful_event(
                                  kModule, "HPO_EARLY_STOPPED", py::str(kEarlyStoppedMsg)));
        }
    }
    return py::none();
}

void register_patience_guard(py::module_& m) {
    py::object base = m.attr("ICorvelHPOCallback");
    py::object cls =
        corvel::new_class(m, kClassName, py::make_tuple(base), kDoc, [](py::object ns) {
            // Unlike the base class, run_hook has no default here, so all three arguments are
            // required.
            ns["__init__"] =
                corvel::init_method(corvel::from_args, kInitDoc, &init, py::arg("run_hook"),
                                    py::arg("patience_guard_rounds"), py::arg("direction"));
            ns["__call__"] = corvel::method("__call__", corvel::from_args, kCallDoc, &call,
                                            py::arg("study"), py::arg("trial"));
        });
    m.attr(kClassName) = cls;
}

}  // namespace

// The imported names become module attributes because init and call look them up through
// module_global by name.
PYBIND11_MODULE(patience_guard, m) {
    py::module_ typing = py::module_::import("typing");
    py::module_ optuna = py::module_::import("optuna");
    m.attr("math") = py::module_::import("math");
    m.attr("operator") = py::module_::import("operator");
    m.attr("Any") = typing.attr("Any");
    m.attr("Callable") = typing.attr("Callable");
    m.attr("Optional") = typing.attr("Optional");
    m.attr("Study") = optuna.attr("Study");
    m.attr("Trial") = optuna.attr("Trial");
    m.attr("TrialState") = py::module_::import("optuna.trial").attr("TrialState");
    corvel::import_run_hook_names(m);
    m.attr("ICorvelHPOCallback") =
        py::module_::import("corvel_core.parameters_optimizer.callbacks.hook_contract")
            .attr("ICorvelHPOCallback");
    register_patience_guard(m);
}

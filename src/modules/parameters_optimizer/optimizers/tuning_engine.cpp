// Hyper-parameter search over a whole pipeline: one optuna study with random, TPE
// or grid sampling, its per-trial callbacks, and the completion report.
#include <corvel/support/pybind.hpp>

#include <corvel/support/classes.hpp>
#include <corvel/support/constructor.hpp>
#include <corvel/support/errors.hpp>
#include <corvel/support/events.hpp>
#include <corvel/support/modules.hpp>
#include <corvel/support/safety.hpp>
#include <corvel/support/values.hpp>

#include <cstddef>
#include <string>

namespace {

// Runs hyper-parameter search with optuna through CorvelHPOptimizer. The constructor validates its
// arguments, chooses the sampler, stores the directions as "maximize"/"minimize" text, and builds
// the trial feed callback plus, for a single objective, the patience guard. create_study must run
// before optimize, which reads the stored study. optimize runs the trials with those callbacks,
// records the best trials, and reads a snapshot of all trials. If any trial diverged it stops
// there; otherwise it stores the log, builds a Pareto figure and per-objective importances, and
// calls the run hook with an HPO_COMPLETED event. get_search_space, also exposed at module level,
// turns ranges into grids for grid search.
const corvel::Name kModule{"corvel_core.parameters_optimizer.optimizers.tuning_engine"};
constexpr const char* kClassName = "CorvelHPOptimizer";
constexpr const char* kDoc = "Parameter optimizing manager.";

constexpr const char* kSearchSpaceDoc =
    R"(Turn parameter ranges into the value grids of grid search.

parameters maps each parameter name to {"low": ..., "high": ..., "interval": ...}; each grid
starts at low and steps by interval, stopping before high. A range without one of the three
keys raises ValueError naming the parameter.)";
constexpr const char* kInitDoc =
    R"(Choose the sampler and the objective directions, and create the per-trial callbacks.

opt_method: "RandomSearch", "TPESearch" or "GridSearch".
directions: one item per objective, true (1) to maximise, false (0) to minimise.
parameters: the parameter ranges of grid search (see get_search_space).
patience_guard_rounds: with one objective, stop the study after this many trials without a
    strict improvement.
run_hook: a CorvelRunHook that receives each trial and the completion event.)";
constexpr const char* kCreateStudyDoc = "Create the study; must be called before optimize.";
constexpr const char* kOptimizeDoc =
    R"(Run the trials, keep the best trials and the log, and post the completion event.

target_func is called with one optuna trial and returns one value per objective; n_trials
bounds the number of trials (a callback may stop the study earlier); target_names names the
objectives in the Pareto-front figure. A trial that returned an infinite value ends the call
without a completion event and leaves optimization_log as it was.)";
constexpr const char* kBestParamsDoc = "Parameters of each best trial.";
constexpr const char* kBestValuesDoc = "Objective values of each best trial.";
constexpr const char* kBestTrialsDoc = "Best trials by trial number, with parameters and values.";
constexpr const char* kLogDoc = "Parameters and values of every trial of the study.";

constexpr const char* kBadRangeHead = "The information of parameter '";
constexpr const char* kBadRangeTail = "' to get search space for grid search is not proper.";
constexpr const char* kGridWithoutParameters = "In GridSearch , 'parameters' must not be NoneType.";
constexpr const char* kInvalidMethodHead = "Invalid input: optimization method '";
constexpr const char* kInvalidMethodTail = "'";
constexpr const char* kNoDirections = "Invalid input: no optimization directions";

constexpr const char* kRandomSearch = "RandomSearch";
constexpr const char* kTPESearch = "TPESearch";
constexpr const char* kGridSearch = "GridSearch";
constexpr const char* kMaximize = "maximize";
constexpr const char* kMinimize = "minimize";

// Grid values keep 15 decimals, so 0.1 steps give 0.3 and not 0.30000000000000004.
constexpr int kGridDecimals = 15;

// none_ok lets None through before the type test. Otherwise a mismatch raises with a message such
// as "n_trials must be an int, not str".
void require(py::handle obj, PyTypeObject* type, const char* argument, const char* what,
             bool none_ok = false) {
    if (none_ok && obj.is_none()) return;
    corvel::require_type(
        obj, reinterpret_cast<PyObject*>(type),
        std::string(argument) + " must be " + what + ", not " + corvel::type_name(obj));
}

// One range value, read by key and converted as float() does.
py::object range_value(py::handle name, py::handle range, const char* key) {
    py::object value;
    try {
        value = range[py::str(key)];
    } catch (py::error_already_set& e) {
        // Only a missing key becomes the ValueError naming the parameter, chained to the KeyError;
        // any other lookup error passes through unchanged.
        if (!e.matches(PyExc_KeyError)) throw;
        // Put together as Python text: a name may hold what UTF-8 cannot encode.
        corvel::raise_from(PyExc_ValueError,
                           py::str(kBadRangeHead) + corvel::str_of(name) + py::str(kBadRangeTail),
                           e);
    }
    // PyNumber_Float behaves like float(): the string "0.5" becomes 0.5, and an unconvertible
    // value propagates float's own error.
    PyObject* number = PyNumber_Float(value.ptr());
    if (number == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(number);
}

// Example: {"lr": {"low": 0, "high": 0.5, "interval": 0.1}} gives np.arange(0.0, 0.5, 0.1), which
// contains 0.30000000000000004, and rounding yields {"lr": [0.0, 0.1, 0.2, 0.3, 0.4]}. high itself
// is left out, and low >= high with a positive interval gives an empty list.
py::dict get_search_space(py::object parameters) {
    require(parameters, &PyDict_Type, "parameters", "a dict");
    py::object arange = corvel::module_global(kModule, "np").attr("arange");
    py::object round = corvel::builtin("round");
    py::dict space;
    // float() of a range value runs its own code, which may change or free the ranges.
    for (py::handle item : corvel::snapshot_items(parameters)) {
        py::object name = py::reinterpret_borrow<py::tuple>(item)[0];
        py::object range = py::reinterpret_borrow<py::tuple>(item)[1];
        // All three values are converted before the grid is built, so a bad range fails before its
        // entry is added.
        py::object interval = range_value(name, range, "interval");
        py::object low = range_value(name, range, "low");
        py::object high = range_value(name, range, "high");
        py::list grid;
        for (py::handle value : arange(low, high, interval).attr("tolist")()) {
            // tolist yields Python floats, and Python's round keeps 15 decimals of each.
            grid.append(round(value, kGridDecimals));
        }
        space[name] = grid;
    }
    return space;
}

void init(py::object self, py::object opt_method, py::object directions, py::object parameters,
          py::object patience_guard_rounds, py::object run_hook) {
    // All argument types are checked before any sampler is created.
    require(opt_method, &PyUnicode_Type, "opt_method", "a str");
    require(directions, &PyList_Type, "directions", "a list");
    corvel::require_dict_or_none(parameters, "parameters", true);
    require(patience_guard_rounds, &PyLong_Type, "patience_guard_rounds", "an int or None", true);

    py::object sampler;
    // Method names are compared exactly, so "randomsearch" is rejected as invalid.
    if (corvel::text_equals(opt_method, kRandomSearch)) {
        sampler = corvel::module_global(kModule, "RandomSampler")();
    } else if (corvel::text_equals(opt_method, kTPESearch)) {
        sampler = corvel::module_global(kModule, "TPESampler")();
    } else if (corvel::text_equals(opt_method, kGridSearch)) {
        // parameters is required only for grid search; the random and TPE samplers ignore it.
        if (parameters.is_none()) corvel::raise_value_error(kGridWithoutParameters);
        sampler = corvel::module_global(
            kModule, "GridSampler")(py::arg("search_space") = get_search_space(parameters));
    } else {
        // Python text: the method name may hold what UTF-8 cannot encode.
        corvel::raise(PyExc_ValueError, py::str(kInvalidMethodHead) + py::str(opt_method) +
                                            py::str(kInvalidMethodTail));
    }
    // The method is checked first, so a bad method together with empty directions reports the
    // method.
    if (py::len(directions) == 0) corvel::raise_value_error(kNoDirections);
    py::list directions_text;
    for (py::handle item : directions) {
        // Each item's truth value decides: [1, 0] becomes ["maximize", "minimize"], and None
        // counts as minimize.
        directions_text.append(py::str(corvel::truthy(item) ? kMaximize : kMinimize));
    }

    self.attr("_sampler") = sampler;
    self.attr("_directions") = directions_text;
    // _study stays None until create_study, which optimize depends on.
    self.attr("_study") = py::none();
    self.attr("_best_params") = py::list();
    self.attr("_best_values") = py::list();
    self.attr("_best_trials") = py::dict();
    self.attr("_optimization_log") = py::list();
    self.attr("_run_hook") = run_hook;
    self.attr("_trial_feed_callback") = corvel::module_global(
        kModule, "CorvelHPOTrialFeedCallback")(py::arg("run_hook") = run_hook);
    self.attr("_patience_guard_callback") = py::none();
    // A patience limit only makes sense for one objective; with more it is ignored.
    if (!patience_guard_rounds.is_none() && py::len(directions_text) == 1) {
        self.attr("_patience_guard_callback") =
            corvel::module_global(kModule, "CorvelHPOPatienceGuardCallback")(
                py::arg("run_hook") = run_hook,
                py::arg("patience_guard_rounds") = patience_guard_rounds,
                py::arg("direction") = directions_text[0]);
    }
    // This switches off optuna's default log handler for the whole process, not just for this
    // optimizer.
    corvel::module_global(kModule, "optuna").attr("logging").attr("disable_default_handler")();
}

// Each call replaces the study, dropping the trials of any earlier one.
void create_study(py::object self) {
    self.attr("_study") =
        corvel::module_global(kModule, "optuna")
            .attr("create_study")(py::arg("sampler") = self.attr("_sampler"),
                                  py::arg("directions") = self.attr("_directions"));
}

// optuna's importance evaluator fits only the parameters that every completed
// trial has with one and the same distribution, leaving out those of a single
// value; with none left it answers without a fit.
py::list fitted_params(const py::list& completed) {
    py::list names;
    // With no completed trials there is nothing to fit.
    if (completed.size() == 0) return names;
    // A trial's distributions are its own dict, and comparing them runs their code.
    for (py::handle item : corvel::snapshot_items(completed[0].attr("distributions"))) {
        py::object name = py::reinterpret_borrow<py::tuple>(item)[0];
        py::object distribution = py::reinterpret_borrow<py::tuple>(item)[1];
        // A distribution with a single possible value is skipped, so a fixed parameter is never
        // fitted.
        if (corvel::truthy(distribution.attr("single")())) continue;
        bool shared = true;
        for (py::handle trial : completed) {
            py::dict distributions = trial.attr("distributions");
            // One trial that lacks the parameter or uses a different distribution for it rules the
            // parameter out.
            if (!distributions.contains(name) ||
                !py::object(distributions[name]).equal(distribution)) {
                shared = false;
                break;
            }
        }
        if (shared) names.append(name);
    }
    return names;
}

// Whether the fitted parameters take more than one value over the completed
// trials. Trials that differ only in other parameters give the fit nothing.
bool params_vary(const py::list& completed, const py::list& names) {
    // The caller runs this only with at least two completed trials. With no names it returns
    // false.
    py::object first = completed[0].attr("params");
    for (py::handle name : names) {
        for (py::handle trial : completed) {
            if (!py::object(trial.attr("params")[name]).equal(py::object(first[name]))) return true;
        }
    }
    return false;
}

bool values_vary(const py::list& completed, std::size_t objective) {
    // Called only for an objective whose completed trials all carry values, so the index is in
    // range.
    py::object first = completed[0].attr("values")[py::int_(objective)];
    for (py::handle trial : completed) {
        if (!py::object(trial.attr("values")[py::int_(objective)]).equal(first)) return true;
    }
    return false;
}

// Runs the study's trials with the trial feed and, when there is one, the patience guard;
// returns the study.
py::object run_trials(py::object self, py::object target_func, py::object n_trials) {
    py::list callbacks;
    // optuna calls callbacks in list order, so each trial is reported before the guard may stop
    // the study.
    callbacks.append(self.attr("_trial_feed_callback"));
    py::object guard = self.attr("_patience_guard_callback");
    // A None guard, as with several objectives or no rounds given, is left out.
    if (corvel::truthy(guard)) callbacks.append(guard);
    py::object study = self.attr("_study");
    study.attr("optimize")(target_func, py::arg("n_trials") = n_trials,
                           py::arg("callbacks") = callbacks);
    return study;
}

// best_trials holds the Pareto-optimal trials, which for one objective is the single best trial;
// all three tables are rebuilt from it in the same order.
void record_best(py::object self, py::object study) {
    py::list best_params;
    for (py::handle trial : study.attr("best_trials")) best_params.append(trial.attr("params"));
    self.attr("_best_params") = best_params;
    py::list best_values;
    for (py::handle trial : study.attr("best_trials")) best_values.append(trial.attr("values"));
    self.attr("_best_values") = best_values;
    py::dict best_trials;
    for (py::handle trial : study.attr("best_trials")) {
        py::dict entry;
        entry["parameters"] = trial.attr("params");
        entry["values"] = trial.attr("values");
        // Keyed by trial number, e.g. {3: {"parameters": {"lr": 0.1}, "values": [0.2]}}.
        best_trials[trial.attr("number")] = entry;
    }
    self.attr("_best_trials") = best_trials;
}

// Whether a trial reached an infinite value: such a run was already stopped and reported
// by the trial feed.
bool diverged(const py::list& trials) {
    // The same infinity test the trial feed applies, run over the snapshot of every trial.
    py::object isinf = corvel::module_global(kModule, "math").attr("isinf");
    for (py::handle trial : trials) {
        py::object values = trial.attr("values");
        // A failed trial has no values; it cannot have diverged.
        if (values.is_none()) continue;
        for (py::handle value : values) {
            if (corvel::truthy(isinf(value))) return true;
        }
    }
    return false;
}

// Failed trials are included too, with None as their values.
py::list optimization_log(const py::list& trials) {
    py::list log;
    for (py::handle trial : trials) {
        py::dict entry;
        entry["parameters"] = trial.attr("params");
        entry["values"] = trial.attr("values");
        log.append(entry);
    }
    return log;
}

// The Pareto front as a figure dict for two or three objectives, else None.
py::object pareto_figure(py::object study, py::object target_names, std::size_t objectives) {
    // With one objective, or four or more, the payload carries None as the figure.
    if (objectives != 2 && objectives != 3) return py::none();
    py::object plot = corvel::module_global(kModule, "plot_pareto_front");
    return plot(py::arg("study") = study, py::arg("target_names") = target_names).attr("to_dict")();
}

// One dict of parameter importances per objective.
py::list param_importances(py::object study, const py::list& trials, std::size_t objectives) {
    // Only COMPLETE trials count toward the checks below.
    py::object complete = corvel::module_global(kModule, "TrialState").attr("COMPLETE");
    py::list completed;
    for (py::handle trial : trials) {
        if (py::object(trial.attr("state")).equal(complete)) completed.append(trial);
    }
    // The evaluator refuses fewer than two completed trials, and a fit fails on
    // rows or values that never change (no variance to explain): such an objective
    // is reported with no importances instead of ending the run.
    const py::list fitted = fitted_params(completed);
    // The size test short-circuits, so params_vary never sees a list with fewer than two trials.
    const bool rows_vary = completed.size() >= 2 && params_vary(completed, fitted);
    py::list importances;
    for (std::size_t i = 0; i < objectives; ++i) {
        // Example: three completed trials that all share one fitted parameter value give rows_vary
        // false and an empty dict for each objective. With no fitted parameters at all the
        // evaluator is still called, since it answers without a fit.
        const bool can_rank = completed.size() >= 2 &&
                              (fitted.size() == 0 || (rows_vary && values_vary(completed, i)));
        if (!can_rank) {
            importances.append(py::dict());
            continue;
        }
        // i is captured by value, so each objective's target reads its own position in a trial's
        // values.
        py::cpp_function target([i](py::object trial) { return trial.attr("values")[py::int_(i)]; },
                                py::arg("trial"));
        // The mapping returned by the evaluator is turned into a plain dict.
        importances.append(py::dict(corvel::module_global(kModule, "get_param_importances")(
            study, py::arg("target") = target)));
    }
    return importances;
}

void optimize(py::object self, py::object target_func, py::object n_trials,
              py::object target_names) {
    // The types are checked before any trial runs.
    require(n_trials, &PyLong_Type, "n_trials", "an int");
    require(target_names, &PyList_Type, "target_names", "a list");
    py::object study = run_trials(self, target_func, n_trials);
    // The best trials are recorded before the divergence check, so they are kept even when the
    // call ends early.
    record_best(self, study);

    // The study is any object; its trial list is read from a copy.
    py::list trials = corvel::snapshot(study.attr("trials"));
    // The trial feed has already stopped the study and posted HPO_ERROR, so the log and completion
    // event are skipped.
    if (diverged(trials)) return;
    self.attr("_optimization_log") = optimization_log(trials);

    // The objective count comes from the stored directions, not from the study.
    const std::size_t objectives = py::len(self.attr("_directions"));
    py::object figure = pareto_figure(study, target_names, objectives);
    py::list importances = param_importances(study, trials, objectives);

    py::dict payload;
    // Read through the property, so the payload holds a copy of the best-trial table rather than
    // the field itself.
    payload["best_trials"] = self.attr("best_trials");
    payload["pareto_front_plot"] = figure;
    payload["parameter_importance"] = importances;

    py::object hook = self.attr("_run_hook");
    // The hook is called with the event directly, unlike the callbacks, which go through post; a
    // None hook skips the report.
    if (corvel::truthy(hook)) {
        hook(corvel::successful_event(kModule, "HPO_COMPLETED", py::str(""), payload));
    }
}

// For the list and dict fields this is a shallow copy: the caller can reorder or extend it, but
// the inner dicts are still shared.
py::object copy_of(py::handle obj) { return obj.attr("copy")(); }

void register_optimizer(py::module_& m) {
    py::object cls = corvel::new_class(m, kClassName, py::tuple(), kDoc, [](py::object ns) {
        // Only opt_method and directions are required; grid search additionally needs parameters.
        ns["__init__"] = corvel::init_method(
            corvel::from_args, kInitDoc, &init, py::arg("opt_method"), py::arg("directions"),
            py::arg("parameters") = py::none(), py::arg("patience_guard_rounds") = py::none(),
            py::arg("run_hook") = py::none());
        ns["create_study"] = corvel::method("create_study", "self", kCreateStudyDoc, &create_study);
        ns["optimize"] =
            corvel::method("optimize", corvel::from_args, kOptimizeDoc, &optimize,
                           py::arg("target_func"), py::arg("n_trials"), py::arg("target_names"));
        // Each best-result property returns a fresh copy on every read, so callers cannot change
        // the stored tables.
        ns["best_params"] = corvel::read_only_property(
            "best_params", kBestParamsDoc,
            [](py::object self) { return copy_of(self.attr("_best_params")); });
        ns["best_values"] = corvel::read_only_property(
            "best_values", kBestValuesDoc,
            [](py::object self) { return copy_of(self.attr("_best_values")); });
        ns["best_trials"] = corvel::read_only_property(
            "best_trials", kBestTrialsDoc,
            [](py::object self) { return copy_of(self.attr("_best_trials")); });
        // The log itself, not a copy: the caller may extend it.
        ns["optimization_log"] = corvel::read_only_property(
            "optimization_log", kLogDoc,
            [](py::object self) { return self.attr("_optimization_log"); });
    });
    m.attr(kClassName) = cls;
}

}  // namespace

// The imported names become module attributes because the functions look them up through
// module_global by name.
PYBIND11_MODULE(tuning_engine, m) {
    py::module_ typing = py::module_::import("typing");
    py::module_ samplers = py::module_::import("optuna.samplers");
    py::module_ callbacks = py::module_::import("corvel_core.parameters_optimizer.callbacks");
    m.attr("math") = py::module_::import("math");
    for (const char* name : {"Any", "Callable", "Dict", "List", "Optional"}) {
        m.attr(name) = typing.attr(name);
    }
    m.attr("np") = py::module_::import("numpy");
    m.attr("optuna") = py::module_::import("optuna");
    m.attr("get_param_importances") =
        py::module_::import("optuna.importance").attr("get_param_importances");
    m.attr("GridSampler") = samplers.attr("GridSampler");
    m.attr("RandomSampler") = samplers.attr("RandomSampler");
    m.attr("TPESampler") = samplers.attr("TPESampler");
    m.attr("Study") = py::module_::import("optuna.study").attr("Study");
    m.attr("TrialState") = py::module_::import("optuna.trial").attr("TrialState");
    m.attr("plot_pareto_front") =
        py::module_::import("optuna.visualization").attr("plot_pareto_front");
    corvel::import_run_hook_names(m);
    m.attr("CorvelHPOPatienceGuardCallback") = callbacks.attr("CorvelHPOPatienceGuardCallback");
    m.attr("CorvelHPOTrialFeedCallback") = callbacks.attr("CorvelHPOTrialFeedCallback");
    // get_search_space is also exposed as a module function, so a search space can be built
    // without an optimizer.
    corvel::def(m, "get_search_space", corvel::from_args, kSearchSpaceDoc, &get_search_space,
                py::arg("parameters"));
    register_optimizer(m);
}

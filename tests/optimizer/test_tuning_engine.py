"""The optimiser on real optuna studies, posting through a real connector."""

import json
import math

import optuna
import pytest

from corvel_core.misc.models import CorvelRunHookDataModel
from corvel_core.parameters_optimizer.callbacks import (
    CorvelHPOPatienceGuardCallback,
    CorvelHPOTrialFeedCallback,
)
from corvel_core.parameters_optimizer.optimizers import CorvelHPOptimizer, get_search_space

TRIAL_EXECUTED = "HPO:trial_executed"
COMPLETED = "HPO:completed"
ERROR = "HPO:error"
EARLY_STOPPED = "HPO:early_stopped"

GRID_WITHOUT_PARAMETERS = "In GridSearch , 'parameters' must not be NoneType."
NO_DIRECTIONS = "Invalid input: no optimization directions"


def bad_range(name):
    return f"The information of parameter '{name}' to get search space for grid search is not proper."


def invalid_method(method):
    return f"Invalid input: optimization method '{method}'"


# ---------------------------------------------------------------- search space


@pytest.mark.parametrize(
    "ranges,expected",
    [
        ({"x": {"low": 0, "high": 1, "interval": 0.25}}, {"x": [0.0, 0.25, 0.5, 0.75]}),
        # The count rounds up to four; the third value is rounded to 0.3.
        ({"x": {"low": 0.1, "high": 0.4, "interval": 0.1}}, {"x": [0.1, 0.2, 0.3, 0.4]}),
        ({"x": {"low": "0", "high": "1", "interval": "0.25", "other": None}},
         {"x": [0.0, 0.25, 0.5, 0.75]}),
        ({"x": {"low": 2, "high": 2, "interval": 1}, "y": {"low": 3, "high": 1, "interval": 1}},
         {"x": [], "y": []}),
        ({"b": {"low": 1, "high": 3, "interval": 1}, "a": {"low": -1, "high": 0, "interval": 0.5}},
         {"b": [1.0, 2.0], "a": [-1.0, -0.5]}),
        ({}, {}),
    ],
    ids=["high-excluded", "rounded", "numeric-text", "empty-grids", "order-kept", "no-params"],
)
def test_search_space(ranges, expected):
    space = get_search_space(ranges)
    assert space == expected
    assert list(space) == list(expected)
    assert all(type(v) is float for grid in space.values() for v in grid)


@pytest.mark.parametrize("missing", ["interval", "low", "high"])
def test_search_space_missing_key(missing):
    ranges = {"ok": {"low": 0, "high": 1, "interval": 0.5},
              "bad": {k: 1 for k in ("low", "high", "interval") if k != missing}}
    with pytest.raises(ValueError) as info:
        get_search_space(ranges)
    assert str(info.value) == bad_range("bad")
    assert isinstance(info.value.__cause__, KeyError)


@pytest.mark.parametrize(
    "ranges,error",
    [
        (None, TypeError),
        ([("x", {})], TypeError),
        ({"x": {"low": "zero", "high": 1, "interval": 0.5}}, ValueError),  # float()'s own
        ({"x": [0, 1, 0.5]}, TypeError),  # a range that cannot be read by key
    ],
)
def test_search_space_bad_input(ranges, error):
    with pytest.raises(error) as info:
        get_search_space(ranges)
    assert "to get search space" not in str(info.value)


# ---------------------------------------------------------------- construction


@pytest.mark.parametrize(
    "method,directions,parameters,message",
    [
        ("GridSearch", [1], None, GRID_WITHOUT_PARAMETERS),
        ("gridsearch", [1], {}, invalid_method("gridsearch")),
        ("Bayes", [], None, invalid_method("Bayes")),  # the method is tested first
        ("TPESearch", [], None, NO_DIRECTIONS),
        ("GridSearch", [0], {"x": {"low": 0, "high": 1}}, bad_range("x")),
        # Texts that UTF-8 cannot encode still make the same messages.
        ("Grid\ud800", [1], None, invalid_method("Grid\ud800")),
        ("GridSearch", [0], {"\udcff": {"low": 0, "high": 1}}, bad_range("\udcff")),
    ],
)
def test_constructor_errors(method, directions, parameters, message):
    with pytest.raises(ValueError) as info:
        CorvelHPOptimizer(method, directions, parameters)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "kwargs",
    [
        {"opt_method": 1, "directions": [1]},
        {"opt_method": "TPESearch", "directions": (1,)},
        {"opt_method": "TPESearch", "directions": [1], "parameters": [1]},
        {"opt_method": "TPESearch", "directions": [1], "patience_guard_rounds": "3"},
        {"opt_method": "TPESearch", "directions": [1], "patience_guard_rounds": 2.0},
    ],
)
def test_constructor_argument_types(kwargs):
    with pytest.raises(TypeError):
        CorvelHPOptimizer(**kwargs)


@pytest.mark.parametrize(
    "method,sampler",
    [("RandomSearch", optuna.samplers.RandomSampler), ("TPESearch", optuna.samplers.TPESampler),
     ("GridSearch", optuna.samplers.GridSampler)],
)
def test_constructor_state(method, sampler, run_hook):
    optimizer = CorvelHPOptimizer(method, [1, 0, True, False],
                                  {"x": {"low": 0, "high": 1, "interval": 0.5}},
                                  run_hook=run_hook)
    assert type(optimizer._sampler) is sampler
    assert optimizer._directions == ["maximize", "minimize", "maximize", "minimize"]
    assert optimizer._study is None
    assert (optimizer.best_params, optimizer.best_values, optimizer.best_trials,
            optimizer.optimization_log) == ([], [], {}, [])
    assert optimizer._run_hook is run_hook
    assert type(optimizer._trial_feed_callback) is CorvelHPOTrialFeedCallback
    assert optimizer._trial_feed_callback._run_hook is run_hook
    assert optimizer._patience_guard_callback is None


@pytest.mark.parametrize(
    "directions,rounds,guarded",
    [([0], 0, True), ([1], 5, True), ([1, 1], 5, False), ([0], None, False)],
)
def test_patience_guard_only_for_one_objective(run_hook, directions, rounds, guarded):
    optimizer = CorvelHPOptimizer("RandomSearch", directions, patience_guard_rounds=rounds,
                                  run_hook=run_hook)
    guard = optimizer._patience_guard_callback
    if not guarded:
        assert guard is None
        return
    assert type(guard) is CorvelHPOPatienceGuardCallback
    assert guard._patience_guard_rounds == rounds
    assert guard._run_hook is run_hook
    assert guard._score == (-math.inf if directions[0] else math.inf)


def test_optimize_argument_errors():
    optimizer = CorvelHPOptimizer("RandomSearch", [0])
    with pytest.raises(AttributeError):  # no study yet
        optimizer.optimize(lambda t: 1.0, 1, [])
    optimizer.create_study()
    with pytest.raises(TypeError):
        optimizer.optimize(lambda t: 1.0, "1", [])
    with pytest.raises(TypeError):
        optimizer.optimize(lambda t: 1.0, 1, ("loss",))
    assert len(optimizer._study.trials) == 0


# ---------------------------------------------------------------- optimisation runs


def quadratic(trial):
    x = trial.suggest_float("x", -1.0, 1.0)
    y = trial.suggest_float("y", -1.0, 1.0)
    return (x - 0.3) ** 2 + 0.1 * y ** 2


def test_tpe_single_objective(server, run_hook):
    optimizer = CorvelHPOptimizer("TPESearch", [0], run_hook=run_hook)
    optimizer.create_study()
    optimizer.optimize(quadratic, 15, ["loss"])  # past TPE's ten random start-up trials

    study = optimizer._study
    assert len(study.trials) == 15
    assert server.procedures == [TRIAL_EXECUTED] * 15 + [COMPLETED]
    best = study.best_trial
    assert optimizer.best_params == [best.params]
    assert optimizer.best_values == [best.values]
    assert optimizer.best_trials == {best.number: {"parameters": best.params,
                                                   "values": best.values}}
    assert optimizer.optimization_log == [{"parameters": t.params, "values": t.values}
                                          for t in study.trials]

    completed = server.events[-1]
    assert completed["status"] == "successful"
    assert completed["msg"] == ""
    payload = completed["successful"]
    assert list(payload) == ["best_trials", "pareto_front_plot", "parameter_importance"]
    assert payload["best_trials"] == {str(best.number): {"parameters": best.params,
                                                         "values": best.values}}
    assert payload["pareto_front_plot"] is None
    [importance] = payload["parameter_importance"]
    assert set(importance) == {"x", "y"}
    assert math.isclose(sum(importance.values()), 1.0)


@pytest.mark.parametrize("n_objectives", [2, 3, 4])
def test_multi_objective(server, run_hook, n_objectives):
    directions = [1, 0, 1, 0][:n_objectives]
    names = [f"f{i}" for i in range(n_objectives)]

    def objective(trial):
        x = trial.suggest_float("x", 0.0, 1.0)
        y = trial.suggest_float("y", 0.0, 1.0)
        return tuple([x, x + y, y, x * y][:n_objectives])

    optimizer = CorvelHPOptimizer("RandomSearch", directions, patience_guard_rounds=1,
                                  run_hook=run_hook)
    assert optimizer._patience_guard_callback is None
    optimizer.create_study()
    optimizer.optimize(objective, 8, names)

    study = optimizer._study
    assert server.procedures == [TRIAL_EXECUTED] * 8 + [COMPLETED]
    assert [b.number for b in study.best_trials] == list(optimizer.best_trials)
    assert optimizer.best_values == [b.values for b in study.best_trials]
    payload = server.events[-1]["successful"]
    figure = payload["pareto_front_plot"]
    if n_objectives in (2, 3):
        assert isinstance(figure, dict) and figure["data"]
        assert all(f'"{name}"' in json.dumps(figure["layout"]) for name in names)
    else:
        assert figure is None
    assert len(payload["parameter_importance"]) == n_objectives
    assert all(set(d) == {"x", "y"} for d in payload["parameter_importance"])


def test_grid_search_walks_the_grid(server, run_hook):
    optimizer = CorvelHPOptimizer(
        "GridSearch", [1],
        {"x": {"low": 0, "high": 1, "interval": 0.25}, "y": {"low": 0.1, "high": 0.4, "interval": 0.1}},
        run_hook=run_hook,
    )
    optimizer.create_study()
    optimizer.optimize(lambda t: t.suggest_float("x", 0, 1) + t.suggest_float("y", 0, 1), 50,
                       ["score"])

    points = {(e["parameters"]["x"], e["parameters"]["y"]) for e in optimizer.optimization_log}
    assert points == {(x, y) for x in (0.0, 0.25, 0.5, 0.75) for y in (0.1, 0.2, 0.3, 0.4)}
    assert len(optimizer.optimization_log) == 16  # the sampler ends the study
    assert optimizer.best_params == [{"x": 0.75, "y": 0.4}]
    assert server.procedures[-1] == COMPLETED


def test_early_stopping(server, run_hook):
    def flat_after_three(trial):
        x = trial.suggest_float("x", 0.0, 1.0)
        return [3.0, 2.0, 1.0][trial.number] if trial.number < 3 else 1.0 + x

    optimizer = CorvelHPOptimizer("TPESearch", [0], patience_guard_rounds=4, run_hook=run_hook)
    optimizer.create_study()
    optimizer.optimize(flat_after_three, 40, ["loss"])

    assert len(optimizer._study.trials) == 7  # three improvements, then four rounds without
    assert server.procedures == [TRIAL_EXECUTED] * 7 + [EARLY_STOPPED, COMPLETED]
    assert optimizer.best_values == [[1.0]]
    assert len(optimizer.optimization_log) == 7


def test_diverged_run_posts_no_completion(server, run_hook, sequence):
    optimizer = CorvelHPOptimizer("RandomSearch", [0], run_hook=run_hook)
    optimizer.create_study()
    optimizer.optimize(sequence([2.0, 1.0, math.inf, 0.5]), 4, ["loss"])

    assert server.procedures == [TRIAL_EXECUTED, TRIAL_EXECUTED, ERROR]
    assert optimizer.optimization_log == []  # left as it was
    assert optimizer.best_values == [[1.0]]  # already updated
    # A later run on the same study still sees the diverged trial.
    optimizer.optimize(sequence([0.1]), 1, ["loss"])
    assert server.procedures[-1] == TRIAL_EXECUTED
    assert optimizer.optimization_log == []
    assert optimizer.best_values == [[0.1]]


def y_after_first(trial):
    """x is shared by every trial; y, which the first trial lacks, is the only
    parameter that changes."""
    trial.suggest_float("x", 0, 1)
    if trial.number > 0:
        trial.suggest_float("y", 0, 1)
    return float(trial.number)


@pytest.mark.parametrize(
    "method,parameters,rounds,objective,n_trials,importance",
    [
        ("RandomSearch", None, None, lambda t: t.suggest_float("x", 0, 1), 1, {}),
        ("GridSearch", {"x": {"low": 0.5, "high": 0.6, "interval": 1}}, None,
         lambda t: t.suggest_float("x", 0, 1), 5, {}),
        ("TPESearch", None, 0, lambda t: t.suggest_float("x", 0, 1), 5, {}),
        ("RandomSearch", None, None, lambda t: 7.0 + 0 * t.suggest_float("x", 0, 1), 4, {}),
        # The importance fit sees only the parameters all trials share, here one
        # constant x: nothing to explain.
        ("GridSearch", {"x": {"low": 0.5, "high": 0.6, "interval": 1},
                        "y": {"low": 0, "high": 2, "interval": 1}}, None, y_after_first, 5, {}),
        # Only single-valued parameters: optuna answers without a fit.
        ("RandomSearch", None, None, lambda t: t.number + t.suggest_float("c", 0.5, 0.5), 3,
         {"c": 1.0}),
    ],
    ids=["one-trial", "one-point-grid", "stopped-after-first", "all-values-equal",
         "differ-outside-shared-parameters", "single-valued-parameters"],
)
def test_too_little_spread_still_completes(server, run_hook, method, parameters, rounds,
                                           objective, n_trials, importance):
    """Importances cannot be computed from fewer than two trials, or from values or
    shared parameters that never change: the run still ends normally and reports
    them empty."""
    optimizer = CorvelHPOptimizer(method, [0], parameters, rounds, run_hook)
    optimizer.create_study()
    optimizer.optimize(objective, n_trials, ["loss"])

    assert server.procedures[-1] == COMPLETED
    payload = server.events[-1]["successful"]
    assert payload["parameter_importance"] == [importance]
    assert payload["best_trials"]


def test_equal_values_in_one_objective_only(server, run_hook):
    optimizer = CorvelHPOptimizer("RandomSearch", [0, 1], run_hook=run_hook)
    optimizer.create_study()
    optimizer.optimize(lambda t: (t.suggest_float("x", 0, 1), 1.0), 5, ["a", "b"])
    importance = server.events[-1]["successful"]["parameter_importance"]
    assert importance == [{"x": 1.0}, {}]


def test_failed_trials_do_not_end_the_run(server, run_hook, sequence):
    """Trials without values (an error or NaN in the objective, a wrong number of
    values), in this run or an earlier one of the same study, count as failed."""
    optimizer = CorvelHPOptimizer("RandomSearch", [0], patience_guard_rounds=10,
                                  run_hook=run_hook)
    optimizer.create_study()
    with pytest.raises(ZeroDivisionError):
        optimizer.optimize(sequence([ZeroDivisionError("boom")]), 3, ["loss"])
    assert server.events == []

    optimizer.optimize(sequence([float("nan"), 2.0, (1.0, 1.0), 1.0, float("nan")]), 5,
                       ["loss"])

    log = optimizer.optimization_log
    assert [entry["values"] for entry in log] == [None, None, [2.0], None, [1.0], None]
    assert server.procedures == [TRIAL_EXECUTED, TRIAL_EXECUTED, COMPLETED]
    payload = server.events[-1]["successful"]
    assert payload["best_trials"] == {"4": {"parameters": log[4]["parameters"],
                                            "values": [1.0]}}
    assert set(payload["parameter_importance"][0]) == {"x"}


def test_results_without_a_hook(plain_hook):
    """Without a hook nothing is posted; a hook that is no connector gets only the
    completion event, which it is called with."""
    quiet = CorvelHPOptimizer("RandomSearch", [1])
    quiet.create_study()
    quiet.optimize(quadratic, 3, ["score"])
    assert len(quiet.optimization_log) == 3 and quiet.best_trials

    called = CorvelHPOptimizer("RandomSearch", [1], run_hook=plain_hook)
    called.create_study()
    called.optimize(quadratic, 3, ["score"])
    [event] = plain_hook.received
    assert isinstance(event, CorvelRunHookDataModel)
    assert event.procedure == COMPLETED
    assert event.successful["best_trials"] == called.best_trials


def test_results_accumulate_and_copies_are_detached(run_hook, server):
    optimizer = CorvelHPOptimizer("RandomSearch", [0], run_hook=run_hook)
    optimizer.create_study()
    optimizer.optimize(quadratic, 3, ["loss"])
    optimizer.optimize(quadratic, 2, ["loss"])
    assert len(optimizer.optimization_log) == 5
    assert server.procedures.count(COMPLETED) == 2
    assert [e["successful"]["trials"] for e in server.events if e["procedure"] == TRIAL_EXECUTED] \
        == [0, 1, 2, 3, 4]

    optimizer.best_params.append({})
    optimizer.best_values.clear()
    optimizer.best_trials.clear()
    assert len(optimizer.best_params) == 1 and optimizer.best_values and optimizer.best_trials
    optimizer.optimization_log.append("mine")
    assert optimizer.optimization_log[-1] == "mine"

    # A new study starts empty and keeps the sampler.
    sampler = optimizer._sampler
    optimizer.create_study()
    assert optimizer._study.trials == [] and optimizer._study.sampler is sampler

"""The per-trial callbacks on real optuna studies, posting through a real connector."""

import math
import operator
from abc import ABCMeta

import optuna
import pytest

from corvel_core.parameters_optimizer.callbacks import (
    CorvelHPOPatienceGuardCallback,
    CorvelHPOTrialFeedCallback,
    ICorvelHPOCallback,
)

TRIAL_EXECUTED = "HPO:trial_executed"
ERROR = "HPO:error"
EARLY_STOPPED = "HPO:early_stopped"
DIVERGED = "Optimization failed because the target value diverged"
STOPPED = "The optimizing iteration was early stopped"


def study_of(n_objectives=1, direction="minimize"):
    return optuna.create_study(
        sampler=optuna.samplers.RandomSampler(seed=1), directions=[direction] * n_objectives
    )


# ---------------------------------------------------------------- contract


def test_contract_is_abstract_and_keeps_its_hook():
    with pytest.raises(TypeError):
        ICorvelHPOCallback()

    class Concrete(ICorvelHPOCallback):
        def __call__(self, study, trial):
            return super().__call__(study, trial)

    class StillAbstract(ICorvelHPOCallback):
        pass

    assert type(Concrete) is ABCMeta
    assert Concrete()._run_hook is None
    hook = object()
    assert Concrete(hook)._run_hook is hook
    assert Concrete(run_hook=42)._run_hook == 42
    # The base body reads neither argument.
    assert Concrete()(study=None, trial=None) is None
    with pytest.raises(TypeError):
        StillAbstract()
    assert ICorvelHPOCallback.__doc__ == "Callback interface."


# ---------------------------------------------------------------- trial feed


def test_trial_feed_posts_every_trial(server, run_hook, sequence):
    feed = CorvelHPOTrialFeedCallback(run_hook)
    live_log = feed._live_log
    study = study_of(2)
    study.optimize(sequence([(1.0, 2.0), (0.5, 3.0)]), n_trials=2,
                   callbacks=[feed])

    assert server.procedures == [TRIAL_EXECUTED, TRIAL_EXECUTED]
    for event, trial in zip(server.events, study.trials):
        assert event["status"] == "successful"
        assert event["msg"] == ""
        assert event["successful"] == {
            "trials": trial.number, "parameters": trial.params, "values": trial.values,
        }
    # One mapping for the callback's life, describing the latest trial only.
    assert feed._live_log is live_log
    last = study.trials[-1]
    assert live_log == {"trials": 1, "parameters": last.params, "values": [0.5, 3.0]}
    # The log holds copies: changing it leaves the study's own record of the trial alone.
    live_log["parameters"]["x"] = "changed"
    live_log["values"].append(9.0)
    own = study.get_trials(deepcopy=False)[-1]
    assert own.params == last.params and own.values == [0.5, 3.0]


@pytest.mark.parametrize(
    "values",
    [
        [(0.5, math.inf)],
        [-math.inf],
        [(1.0, 1.0), (2.0, -math.inf)],  # only the second value of the latest trial
    ],
    ids=["first-trial-second-value", "negative-infinity", "later-trial"],
)
def test_trial_feed_stops_a_diverging_study(server, run_hook, sequence, values):
    n_objectives = len(values[0]) if isinstance(values[0], tuple) else 1
    feed = CorvelHPOTrialFeedCallback(run_hook=run_hook)
    study = study_of(n_objectives)
    study.optimize(sequence(values + [values[0]] * 5), n_trials=len(values) + 5,
                   callbacks=[feed])

    assert len(study.trials) == len(values)  # stopped after the diverging trial
    assert server.procedures == [TRIAL_EXECUTED] * (len(values) - 1) + [ERROR]
    error = server.events[-1]
    assert error["status"] == "successful"
    assert error["msg"] == DIVERGED
    if len(values) == 1:
        assert feed._live_log == {}
    else:
        assert feed._live_log["trials"] == 0


@pytest.mark.parametrize("hook_kind", ["none", "plain"])
def test_trial_feed_without_a_connector_posts_nothing(plain_hook, sequence, hook_kind):
    hook = None if hook_kind == "none" else plain_hook
    feed = CorvelHPOTrialFeedCallback(hook)
    study = study_of()
    study.optimize(sequence([3.0, math.inf, 1.0]), n_trials=3, callbacks=[feed])

    assert len(study.trials) == 2  # the infinite value still stops the study
    assert feed._live_log["trials"] == 0  # and a normal trial is still logged
    assert plain_hook.received == []


def test_trial_feed_reports_the_study_latest_trial(server, run_hook, sequence):
    feed = CorvelHPOTrialFeedCallback(run_hook)

    def with_first_trial(study, trial):
        feed(study, study.trials[0])

    study = study_of()
    study.optimize(sequence([3.0, 2.0, 1.0]), n_trials=3, callbacks=[with_first_trial])
    assert [e["successful"]["trials"] for e in server.events] == [0, 1, 2]
    assert [e["successful"]["values"] for e in server.events] == [[3.0], [2.0], [1.0]]


def test_trial_feed_needs_a_trial(run_hook):
    with pytest.raises(IndexError):
        CorvelHPOTrialFeedCallback(run_hook)(study_of(), None)


def test_trial_feed_skips_failed_trials(server, run_hook, sequence):
    """A trial without values (NaN, a wrong number of values, an error in the
    objective) is a failed trial: it is not reported and does not end the run."""
    feed = CorvelHPOTrialFeedCallback(run_hook)
    study = study_of()
    with pytest.raises(ZeroDivisionError):
        study.optimize(sequence([ZeroDivisionError("boom")]), n_trials=1, callbacks=[feed])
    study.optimize(sequence([2.0, float("nan"), (1.0, 2.0), 1.5]), n_trials=4,
                   callbacks=[feed])

    states = [t.state for t in study.trials]
    assert states.count(optuna.trial.TrialState.FAIL) == 3
    assert len(study.trials) == 5
    assert server.procedures == [TRIAL_EXECUTED, TRIAL_EXECUTED]
    assert [e["successful"]["trials"] for e in server.events] == [1, 4]
    assert feed._live_log["values"] == [1.5]


# ---------------------------------------------------------------- patience guard


def run_guard(guard, values, n_trials=None, study=None):
    """Runs a real study whose trials return `values`; returns the study and the
    guard's counter after each trial."""
    study = study or study_of(direction="minimize")
    seen = []
    it = iter(values)

    def objective(trial):
        trial.suggest_float("x", 0.0, 1.0)
        return next(it)

    study.optimize(objective, n_trials=n_trials or len(values),
                   callbacks=[guard, lambda s, t: seen.append(guard._iter)])
    return study, seen


@pytest.mark.parametrize(
    "direction,rounds,values,iters",
    [
        ("minimize", 3, [5, 4, 4, 4, 4, 0], [0, 0, 1, 2, 3]),
        ("maximize", 2, [1, 1, 2, 2, 2, 9], [0, 1, 0, 1, 2]),
        ("minimize", 0, [5, 4], [0]),  # a limit of 0 stops at the first call
        ("minimize", 2, [math.inf, math.inf, 0], [1, 2]),  # inf is not below inf
    ],
    ids=["minimize", "maximize", "limit-0", "infinite-best"],
)
def test_patience_guard_stops_after_rounds_without_improvement(
    server, run_hook, direction, rounds, values, iters
):
    guard = CorvelHPOPatienceGuardCallback(run_hook, rounds, direction)
    study = optuna.create_study(direction=direction)
    study, seen = run_guard(guard, values, study=study)

    assert seen == iters
    assert len(study.trials) == len(iters)  # stopped at the last of these
    assert server.procedures == [EARLY_STOPPED]
    assert server.events[0]["status"] == "successful"
    assert server.events[0]["msg"] == STOPPED


def test_patience_guard_keeps_counting_after_a_stop(server, run_hook):
    guard = CorvelHPOPatienceGuardCallback(run_hook=run_hook, patience_guard_rounds=2,
                                           direction="minimize")
    study, seen = run_guard(guard, [3, 3, 3], n_trials=3)
    assert seen == [0, 1, 2]
    # A later run of the same study: one more round without improvement.
    study, seen = run_guard(guard, [4, 4], n_trials=2, study=study)
    assert seen == [3]
    assert server.procedures == [EARLY_STOPPED, EARLY_STOPPED]


@pytest.mark.parametrize(
    "direction,minimizes",
    [("minimize", True), ("MINIMIZE", True), ("minimise", False), ("maximize", False),
     ("", False)],
)
def test_patience_guard_direction(direction, minimizes):
    guard = CorvelHPOPatienceGuardCallback(None, 1, direction)
    assert guard._operator is (operator.lt if minimizes else operator.gt)
    assert guard._score == (math.inf if minimizes else -math.inf)
    assert guard._iter == 0
    assert guard._patience_guard_rounds == 1


@pytest.mark.parametrize("hook_kind", ["none", "plain"])
def test_patience_guard_without_a_connector_posts_nothing(plain_hook, hook_kind):
    hook = None if hook_kind == "none" else plain_hook
    guard = CorvelHPOPatienceGuardCallback(hook, 1, "maximize")
    study = optuna.create_study(direction="maximize")
    study, seen = run_guard(guard, [1, 1, 1], study=study)
    assert seen == [0, 1]
    assert plain_hook.received == []


@pytest.mark.parametrize(
    "rounds,direction",
    [(True, "minimize"), (3.0, "minimize"), ("3", "minimize"), (3, None), (3, 1)],
)
def test_patience_guard_argument_types(rounds, direction):
    with pytest.raises(TypeError):
        CorvelHPOPatienceGuardCallback(None, rounds, direction)


def test_patience_guard_counts_failed_trials(server, run_hook):
    """While every trial so far has failed there is no best value: those rounds
    count as rounds without improvement instead of ending the run with an error."""
    guard = CorvelHPOPatienceGuardCallback(run_hook, 3, "minimize")
    study, seen = run_guard(guard, [float("nan"), float("nan"), 2.0, float("nan"), 3.0, 3.0],
                            n_trials=6)
    assert seen == [1, 2, 0, 1, 2, 3]
    assert server.procedures == [EARLY_STOPPED]


def test_patience_guard_on_a_study_without_trials(run_hook):
    guard = CorvelHPOPatienceGuardCallback(run_hook, 3, "minimize")
    assert guard(study_of(), None) is None
    assert guard._iter == 1
    assert guard._score == math.inf

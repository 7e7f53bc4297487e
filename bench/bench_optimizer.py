"""Optimiser overhead per trial: CorvelHPOptimizer.optimize against a bare
study.optimize with the same trivial objective and sampler, 200 trials each.

Two measures: the whole optimize call, whose end-of-run work (best trials, log and
above all optuna's fANOVA importances) is spread over the trials; and the trial loop
alone, a bare study.optimize given the optimiser's own callbacks (trial feed and
patience guard). No hook is given, so nothing is posted."""

import statistics
import time

import optuna

from corvel_core.parameters_optimizer.optimizers import CorvelHPOptimizer

N_TRIALS = 200
REPEATS = 5


def objective(trial):
    return trial.suggest_float("x", -1.0, 1.0) ** 2


def bare():
    study = optuna.create_study(sampler=optuna.samplers.RandomSampler(), directions=["minimize"])
    start = time.perf_counter()
    study.optimize(objective, n_trials=N_TRIALS)
    return (time.perf_counter() - start) / N_TRIALS


def wrapped(patience):
    def run():
        optimizer = CorvelHPOptimizer("RandomSearch", [0], patience_guard_rounds=patience)
        optimizer.create_study()
        start = time.perf_counter()
        optimizer.optimize(objective, N_TRIALS, ["loss"])
        elapsed = time.perf_counter() - start
        assert len(optimizer.optimization_log) == N_TRIALS
        return elapsed / N_TRIALS

    return run


def loop_with_callbacks():
    optimizer = CorvelHPOptimizer("RandomSearch", [0], patience_guard_rounds=N_TRIALS + 1)
    callbacks = [optimizer._trial_feed_callback, optimizer._patience_guard_callback]
    study = optuna.create_study(sampler=optuna.samplers.RandomSampler(), directions=["minimize"])
    start = time.perf_counter()
    study.optimize(objective, n_trials=N_TRIALS, callbacks=callbacks)
    return (time.perf_counter() - start) / N_TRIALS


def median_us(run):
    run()  # warm-up: imports, first study
    return statistics.median(run() for _ in range(REPEATS)) * 1e6


def report(what, measured, baseline):
    print(f"{what}: {measured:.1f} us/trial vs bare study.optimize {baseline:.1f} us/trial, "
          f"ratio {measured / baseline:.2f}")


def main():
    # Neither side prints a line per trial.
    optuna.logging.set_verbosity(optuna.logging.WARNING)
    baseline = median_us(bare)
    report("optimize(), RandomSearch, 200 trials, end-of-run work included",
           median_us(wrapped(None)), baseline)
    report("optimize() with patience guard, same", median_us(wrapped(N_TRIALS + 1)), baseline)
    report("trial loop with the optimiser's callbacks, 200 trials",
           median_us(loop_with_callbacks), baseline)


if __name__ == "__main__":
    main()

"""Optimiser cost per trial against its floor, measured in this run, 200 trials each:

- hpo.trial_loop: a bare study.optimize given the optimiser's own callbacks (trial feed and
  patience guard) posting to a local HTTP server, against the same loop with two plain
  callbacks that read the same trial and values and post the same events to the same server.
- hpo.optimize: CorvelHPOptimizer.optimize with two objectives, end-of-run work included,
  against a bare study.optimize followed by the same end-of-run work called directly (best
  trials, get_param_importances per objective, plot_pareto_front).
"""

import http.server
import json
import multiprocessing
import socket
import time

import optuna
import requests

from common import compare, report_time

from corvel_core.callbacks import CorvelRunHook
from corvel_core.parameters_optimizer.optimizers import CorvelHPOptimizer

N_TRIALS = 200
ROUNDS = 5


class Sink(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def serve(port):
    http.server.ThreadingHTTPServer(("127.0.0.1", port), Sink).serve_forever()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_sink():
    port = free_port()
    proc = multiprocessing.get_context("spawn").Process(target=serve, args=(port,), daemon=True)
    proc.start()
    deadline = time.monotonic() + 30
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return proc, f"http://127.0.0.1:{port}/api/pipeline"
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def one_objective(trial):
    return trial.suggest_float("x", -1.0, 1.0) ** 2


def two_objectives(trial):
    x, y = trial.suggest_float("x", -1.0, 1.0), trial.suggest_float("y", -1.0, 1.0)
    return x * x + y, (x - 1) ** 2 - y


def study(directions):
    return optuna.create_study(sampler=optuna.samplers.RandomSampler(), directions=directions)


def bench_trial_loop(url):
    hook = CorvelRunHook(endpoint=url)

    def ours():
        optimizer = CorvelHPOptimizer("RandomSearch", [0], patience_guard_rounds=N_TRIALS + 1,
                                      run_hook=hook)
        callbacks = [optimizer._trial_feed_callback, optimizer._patience_guard_callback]
        study(["minimize"]).optimize(one_objective, n_trials=N_TRIALS, callbacks=callbacks)

    def floor():
        live_log = {}
        state = {"score": float("inf"), "iter": 0}

        def feed(study, trial):
            live_log.update(trials=trial.number, parameters=trial.params, values=trial.values)
            body = json.dumps({"procedure": "HPO:trial_executed", "status": "successful",
                               "msg": "", "successful": live_log})
            requests.post(url=url, data=body.encode(), headers={}, cookies={}, timeout=30,
                          allow_redirects=False)

        def guard(study, trial):
            best = study.best_value
            if best < state["score"]:
                state["score"], state["iter"] = best, 0
            else:
                state["iter"] += 1

        study(["minimize"]).optimize(one_objective, n_trials=N_TRIALS, callbacks=[feed, guard])

    ours_s, floor_s = compare(ours, floor, rounds=ROUNDS)
    report_time("hpo.trial_loop", ours_s / N_TRIALS, floor_s / N_TRIALS, "us")


def bench_optimize():
    names = ["a", "b"]

    def ours():
        optimizer = CorvelHPOptimizer("RandomSearch", [0, 0])
        optimizer.create_study()
        optimizer.optimize(two_objectives, N_TRIALS, names)
        assert len(optimizer.optimization_log) == N_TRIALS

    def floor():
        s = study(["minimize", "minimize"])
        s.optimize(two_objectives, n_trials=N_TRIALS)
        best = {t.number: {"parameters": t.params, "values": t.values} for t in s.best_trials}
        log = [{"parameters": t.params, "values": t.values} for t in s.trials]
        figure = optuna.visualization.plot_pareto_front(s, target_names=names).to_dict()
        importances = [
            dict(optuna.importance.get_param_importances(s, target=lambda t, i=i: t.values[i]))
            for i in range(2)]
        return best, log, figure, importances

    ours_s, floor_s = compare(ours, floor, rounds=ROUNDS)
    report_time("hpo.optimize", ours_s / N_TRIALS, floor_s / N_TRIALS, "us")


def main():
    # Neither side prints a line per trial.
    optuna.logging.set_verbosity(optuna.logging.WARNING)
    proc, url = start_sink()
    try:
        bench_trial_loop(url)
    finally:
        proc.kill()
        proc.join()
    bench_optimize()


if __name__ == "__main__":
    main()

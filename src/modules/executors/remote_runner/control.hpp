// The client's control requests to the remote workers, and the beats of the runs they run
// (module corvel_core.executors.remote_runner, built from ../remote_runner.cpp and this
// directory's control.cpp).
#pragma once

#include <corvel/support/pybind.hpp>

#include <corvel/support/names.hpp>

#include <corvel/support/thread_exit.hpp>

#include <functional>
#include <string>

namespace corvel_remote_runner {

inline const corvel::Name kModule{"corvel_core.executors.remote_runner"};
// The module's dependencies and state, read from its globals when the code runs.
inline const corvel::Name kQueueName{"QUEUE_NAME"};
inline const corvel::Name kBeatsKey{"BEATS_KEY"};
// The private exception that a control request's reply callback raises to stop reading replies.
inline const corvel::Name kEnoughReplies{"_EnoughReplies"};
// The text of _EnoughReplies, which never leaves this module.
constexpr const char* kEnoughRepliesText = "enough replies have come";
// Between two attempts to reach a server that did not answer.
constexpr double kRetryStep = 0.25;

// True when a worker's reply to "active_queues" lists this system's queue.
bool consumes_queue(py::handle queues);
// True when a worker's reply to "active" lists the task `task_id`.
bool lists_task(py::handle active, py::handle task_id);
// True when a worker's reply to the holds request lists the task `task_id`.
bool lists_id(py::handle held, py::handle task_id);

using Wanted = std::function<bool(py::handle name, py::handle reply)>;
// Between two rounds of a control request: true when something else showed what the request
// looks for.
using Meanwhile = std::function<bool()>;

// Runs use(connection) on a broker connection of this call's own for control requests, reached
// within `timeout` (a broker that is down for a moment gets that long to come back, no longer),
// and released right after: a pooled one would go back to kombu's process-wide pool with a
// blocking read still waiting on its socket, and every process forked later (a disk-cache
// writer) would compete for that one reply in kombu's after-fork clean-up and hang.
template <typename Use>
void on_control_connection(py::handle app, py::handle timeout, Use use) {
    py::object control = app.attr("connection_for_write")();
    corvel::on_failure(
        [&] {
            control.attr("ensure_connection")(
                py::arg("timeout") = timeout, py::arg("interval_start") = 0,
                py::arg("interval_step") = kRetryStep, py::arg("interval_max") = kRetryStep);
            use(control);
        },
        [&] {
            // The error that ended the request is the one to report.
            try {
                control.attr("release")();
            } catch (py::error_already_set& ignored) {
                if (!ignored.matches(PyExc_Exception)) throw;
            }
        });
    control.attr("release")();
}

// Sends the control request `command` to the workers named in `destination` (every worker when
// None) until one that `wanted` accepts has replied (true) or `timeout` seconds have passed
// (false); see control.cpp.
bool ask_workers(py::object app, py::object command, py::object destination, py::dict arguments,
                 py::handle timeout, const Wanted& wanted, std::string* names,
                 const Meanwhile& meanwhile = nullptr);

// The beats of the runs that workers run, as the result store holds them.
py::dict beats_of(py::handle app);
// Whether some worker beat between the snapshot `before` and now.
bool beat_since(py::handle app, const py::dict& before);

}  // namespace corvel_remote_runner

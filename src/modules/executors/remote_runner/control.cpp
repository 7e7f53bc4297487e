// The client's control requests to the remote workers, and the beats of the runs they run.
#include <corvel/support/pybind.hpp>

#include <corvel/support/clock.hpp>
#include <corvel/support/containers.hpp>
#include <corvel/support/errors.hpp>
#include <corvel/support/modules.hpp>
#include <corvel/support/safety.hpp>
#include <corvel/support/values.hpp>

#include "control.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

namespace corvel_remote_runner {

using corvel::message_text;

namespace {

// True when a worker's reply (a list, or a tuple too when `tuple_too`) holds a map whose
// `field` equals `value`.
bool lists_entry(py::handle reply, bool tuple_too, const char* field, py::handle value) {
    if (!(PyList_Check(reply.ptr()) || (tuple_too && PyTuple_Check(reply.ptr())))) return false;
    // A snapshot: the checks below call back into Python.
    py::list listed = py::reinterpret_steal<py::list>(PySequence_List(reply.ptr()));
    if (!listed) throw py::error_already_set();
    for (py::handle entry : listed) {
        if (!PyDict_Check(entry.ptr())) continue;
        py::object found = py::reinterpret_borrow<py::dict>(entry).attr("get")(field);
        if (found.equal(value)) return true;
    }
    return false;
}

}  // namespace

// True when a worker's reply to "active_queues" lists this system's queue: only such a worker
// takes its runs (a worker started with -Q of other queues runs the execute task for nobody).
bool consumes_queue(py::handle queues) {
    return lists_entry(queues, true, "name", corvel::module_global(kModule, kQueueName));
}

// True when a worker's reply to "active" lists the task `task_id`.
bool lists_task(py::handle active, py::handle task_id) {
    return lists_entry(active, false, "id", task_id);
}

// True when a worker's reply to the holds request lists the task `task_id`.
bool lists_id(py::handle held, py::handle task_id) {
    if (!PyList_Check(held.ptr())) return false;
    py::list listed = py::reinterpret_steal<py::list>(PySequence_List(held.ptr()));
    if (!listed) throw py::error_already_set();
    for (py::handle id : listed) {
        if (id.equal(task_id)) return true;
    }
    return false;
}

namespace {

// Raises the module's _EnoughReplies, which ends a control request's wait for replies.
[[noreturn]] void stop_reading_replies() {
    corvel::raise(corvel::module_global(kModule, kEnoughReplies), kEnoughRepliesText);
}

// What the reply callback of one control request shares with the request.
struct Replies {
    Wanted wanted;
    std::chrono::steady_clock::time_point deadline;
    bool open = true;
    bool found = false;
    std::vector<std::string> names;
};

// The longest round of a control request: it is sent again after this, so that a worker that
// came up (or reconnected to its broker) after the first sending is heard within the timeout.
constexpr double kAskRound = 1.0;

}  // namespace

// Sends the control request `command` (keyword arguments `arguments`) to the workers named in
// `destination`, or to every worker when it is None, and reads their replies until one that
// `wanted` accepts has come (true) or `timeout` seconds have passed (false). The request goes out
// again every round (kAskRound), and `meanwhile`, when given, is asked between two rounds.
// `names` gets the names of the workers that replied. The wait ends at the first accepted reply
// instead of waiting out the timeout for the other workers; replies after the timeout count for
// nothing.
bool ask_workers(py::object app, py::object command, py::object destination, py::dict arguments,
                 py::handle timeout, const Wanted& wanted, std::string* names,
                 const Meanwhile& meanwhile) {
    auto replies = std::make_shared<Replies>();
    replies->wanted = wanted;
    const double seconds = timeout.cast<double>();
    replies->deadline = corvel::deadline_after(seconds);
    // The callback captures no Python object: it lives on in kombu's inspect request, which the
    // garbage collector would then not see through.
    py::cpp_function on_reply([replies](py::object body) {
        if (!replies->open) return;
        if (std::chrono::steady_clock::now() > replies->deadline) stop_reading_replies();
        if (!PyDict_Check(body.ptr())) return;
        // A snapshot: the test calls back into Python.
        py::list items = corvel::snapshot_items(body);
        for (py::handle item : items) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            std::string name = message_text(pair[0]);
            auto& names = replies->names;
            if (std::find(names.begin(), names.end(), name) == names.end()) {
                names.push_back(std::move(name));
            }
            if (replies->wanted(pair[0], pair[1])) {
                replies->found = true;
                stop_reading_replies();
            }
        }
    });
    corvel::finally(
        [&] {
            on_control_connection(app, timeout, [&](py::handle control) {
                while (!replies->found) {
                    const double left = std::chrono::duration<double>(
                                            replies->deadline - std::chrono::steady_clock::now())
                                            .count();
                    if (left <= 0) break;
                    try {
                        app.attr("control").attr("broadcast")(
                            command, py::arg("arguments") = arguments,
                            py::arg("destination") = destination, py::arg("connection") = control,
                            py::arg("reply") = true, py::arg("timeout") = std::min(kAskRound, left),
                            py::arg("callback") = on_reply);
                    } catch (py::error_already_set& e) {
                        if (!e.matches(corvel::module_global(kModule, kEnoughReplies))) throw;
                    }
                    if (!replies->found && meanwhile && meanwhile()) replies->found = true;
                }
            });
        },
        [&] { replies->open = false; });
    if (names != nullptr) {
        names->clear();
        for (const std::string& name : replies->names) {
            if (!names->empty()) *names += ", ";
            *names += name;
        }
    }
    return replies->found;
}

// The beats of the runs that workers run, as the result store holds them (beat counts by run id
// and worker name); empty when there are none.
py::dict beats_of(py::handle app) {
    py::object backend = app.attr("backend");
    py::object all =
        backend.attr("client").attr("hgetall")(corvel::module_global(kModule, kBeatsKey));
    return PyDict_Check(all.ptr()) ? py::reinterpret_borrow<py::dict>(all) : py::dict();
}

// Whether some worker beat between the snapshot `before` and now: a worker busy with a run
// (which the solo pool's cannot answer on the control channel meanwhile).
bool beat_since(py::handle app, const py::dict& before) {
    py::dict now = beats_of(app);
    for (py::handle item : corvel::snapshot_items(now)) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::object earlier = before.attr("get")(pair[0]);
        if (!earlier.equal(pair[1])) return true;
    }
    return false;
}

}  // namespace corvel_remote_runner

// Client of a remote worker: pings it and runs one component's request bytes on it.
#include <corvel/support/pybind.hpp>

#include <corvel/support/arguments.hpp>
#include <corvel/support/classes.hpp>
#include <corvel/support/constructor.hpp>
#include <corvel/support/errors.hpp>
#include <corvel/support/modules.hpp>
#include <corvel/support/values.hpp>

#include <string>

namespace {

constexpr const char* kModuleName = "corvel_core.executors.remote_runner";

constexpr const char* kRunnerDoc =
    "Runs a component's request on a remote celery worker reached through a Redis broker and "
    "result backend.";
constexpr const char* kInitDoc =
    "identifier and name are the component's; backend and broker are the Redis addresses of "
    "the worker's result backend and broker. ping_timeout and execute_timeout bound, in "
    "seconds, how long a ping and an execution wait for the worker's answer.";
constexpr const char* kPingDoc =
    "Ask whether a live remote worker that runs the execute task is there, busy or idle. "
    "Returns (True, \"Connection succesful.\") or (False, why not); never waits longer than "
    "ping_timeout for the worker's answer.";
constexpr const char* kExecuteDoc =
    "Run serialised request bytes on the remote worker and return its response bytes. Raises "
    "TimeoutError when no answer comes within execute_timeout.";

constexpr double kDefaultPingTimeout = 5.0;
// What a live worker's ping gives, the same words as the worker's own ping task.
constexpr const char* kPingAnswer = "Connection succesful.";
// Long enough for real training cells, short enough that a lost worker does not block forever.
constexpr double kDefaultExecuteTimeout = 3600.0;

std::string text(py::handle value) { return corvel::message_text(value); }

// The broker address as it may be shown: a password in it is masked.
std::string shown_url(py::handle url) {
    return text(corvel::module_global(kModuleName, "maybe_sanitize_url")(url));
}

// inf or 1e300 would be taken here and refused by the first wait with an OverflowError.
py::object require_timeout(py::object value, const char* name) {
    return py::float_(corvel::require_seconds(value, name));
}

void init(py::object self, py::object identifier, py::object name, py::object backend,
          py::object broker, py::object ping_timeout, py::object execute_timeout) {
    py::object str_t = corvel::builtin("str");
    corvel::require_type(identifier, str_t,
                         "identifier must be a str, not " + corvel::type_name(identifier));
    corvel::require_type(name, str_t, "name must be a str, not " + corvel::type_name(name));
    corvel::require_type(backend, str_t,
                         "backend must be a str, not " + corvel::type_name(backend));
    corvel::require_type(broker, str_t, "broker must be a str, not " + corvel::type_name(broker));
    py::object ping = require_timeout(ping_timeout, "ping_timeout");
    py::object execute = require_timeout(execute_timeout, "execute_timeout");
    self.attr("_identifier") = identifier;
    self.attr("_name") = name;
    self.attr("_backend") = backend;
    self.attr("_broker") = broker;
    self.attr("_ping_timeout") = ping;
    self.attr("_execute_timeout") = execute;
}

// Closes the connections that one call opened; a client lives for one run, so nothing is
// left for the garbage collector to find.
void release(py::object app, py::object result = py::object()) {
    try {
        // Unsubscribe from the result now, while the store is reachable; left to the result's
        // finaliser it would try to reconnect to a server that may be gone by then.
        if (result) app.attr("backend").attr("remove_pending_result")(result);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    try {
        // The broker connection pool is kombu's, shared by every app on the same address, and
        // stays open for the next client; only this app's result store connections close.
        py::object backend = app.attr("backend");
        py::object consumer = py::getattr(backend, "result_consumer", py::none());
        if (!consumer.is_none()) consumer.attr("stop")();
        py::object client = py::getattr(backend, "client", py::none());
        if (!client.is_none()) client.attr("connection_pool").attr("disconnect")();
        app.attr("close")();
    } catch (py::error_already_set& e) {
        // A connection that is already gone needs no closing.
        if (!e.matches(PyExc_Exception)) throw;
    }
}

py::object new_app(py::handle self) {
    return corvel::module_global(kModuleName, "make_app")(self.attr("_backend"),
                                                          self.attr("_broker"));
}

// True when one of the control replies comes from a worker that runs the execute task.
bool runs_execute_task(py::handle replies, std::string& names) {
    if (!PyDict_Check(replies.ptr())) return false;
    py::object task = corvel::module_global(kModuleName, "EXECUTE_TASK_NAME");
    // A snapshot: the checks below call back into Python.
    py::list items = py::reinterpret_steal<py::list>(PyDict_Items(replies.ptr()));
    for (py::handle item : items) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        if (!names.empty()) names += ", ";
        names += text(pair[0]);
        py::object tasks = pair[1];
        if (!(PyList_Check(tasks.ptr()) || PyTuple_Check(tasks.ptr()))) continue;
        py::list listed = py::reinterpret_steal<py::list>(PySequence_List(tasks.ptr()));
        for (py::handle name : listed) {
            // A worker lists a task as its name, or with options after a space.
            if (!PyUnicode_Check(name.ptr())) continue;
            py::object head = py::str(name).attr("split")(" ", 1)[py::int_(0)];
            if (head.equal(task)) return true;
        }
    }
    return false;
}

py::tuple ping(py::object self) {
    py::object app = new_app(self);
    py::object timeout = self.attr("_ping_timeout");
    try {
        // Reach broker and result store first, so that an unreachable server is reported
        // as such.
        py::object connection = app.attr("connection_for_write")();
        try {
            connection.attr("ensure_connection")(py::arg("max_retries") = 1);
        } catch (...) {
            connection.attr("release")();
            throw;
        }
        connection.attr("release")();
        app.attr("backend").attr("client").attr("ping")();
        // The worker's control channel, not a task: a task would queue behind the runs that
        // keep every worker process busy, while the worker's consumer answers control
        // requests at once. The first reply ends the wait; none within the timeout means no
        // live worker.
        // The replies are read on a connection of this call's own, closed right after: a
        // pooled one would go back to kombu's process-wide pool with a blocking read still
        // waiting on its socket, and every process forked later (a disk-cache writer) would
        // compete for that one reply in kombu's after-fork clean-up and hang.
        py::object replies;
        py::object control = app.attr("connection_for_write")();
        try {
            replies = app.attr("control")
                          .attr("inspect")(py::arg("timeout") = timeout, py::arg("limit") = 1,
                                           py::arg("connection") = control)
                          .attr("registered")();
        } catch (...) {
            control.attr("release")();
            throw;
        }
        control.attr("release")();
        release(app);
        const std::string broker = shown_url(self.attr("_broker"));
        if (replies.is_none() || (PyDict_Check(replies.ptr()) && py::len(replies) == 0)) {
            return py::make_tuple(false, "No remote worker answered the ping within " +
                                             text(timeout) + " seconds (broker " + broker + ").");
        }
        std::string names;
        if (!runs_execute_task(replies, names)) {
            return py::make_tuple(
                false, "The remote worker " + names + " (broker " + broker +
                           ") does not run the task " +
                           text(corvel::module_global(kModuleName, "EXECUTE_TASK_NAME")) + ".");
        }
        return py::make_tuple(true, kPingAnswer);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        release(app);
        const std::string broker = shown_url(self.attr("_broker"));
        return py::make_tuple(false, "The remote worker could not be reached (broker " + broker +
                                         "): " + corvel::type_name(e.value()) + ": " +
                                         text(py::str(e.value()).attr("strip")()));
    }
}

py::object execute(py::object self, py::object request, py::object send_to_front,
                   py::object verbose, py::object metadata) {
    corvel::require_exact_bytes(request, "request");
    corvel::require_dict_or_none(metadata, "metadata");
    py::object app = new_app(self);
    py::object timeout = self.attr("_execute_timeout");
    py::object answer;
    py::object pending;
    try {
        // Expiring with the wait means a worker that turns up later skips a run nobody awaits.
        py::object result = app.attr("send_task")(
            corvel::module_global(kModuleName, "EXECUTE_TASK_NAME"),
            py::arg("args") = py::make_tuple(request, send_to_front, verbose, metadata),
            py::arg("expires") = timeout);
        pending = result;
        try {
            answer = result.attr("get")(py::arg("timeout") = timeout);
        } catch (py::error_already_set& e) {
            if (!e.matches(corvel::module_global(kModuleName, "CeleryTimeoutError"))) throw;
            try {
                result.attr("revoke")();
            } catch (py::error_already_set& ignored) {
                if (!ignored.matches(PyExc_Exception)) throw;
            }
            corvel::raise_from(PyExc_TimeoutError,
                               "Component '" + text(self.attr("_name")) +
                                   "' got no answer from the remote worker within " +
                                   text(timeout) + " seconds (broker " +
                                   shown_url(self.attr("_broker")) + ").",
                               e);
        }
        result.attr("forget")();
    } catch (...) {
        release(app, pending);
        throw;
    }
    release(app, pending);
    if (!PyBytes_Check(answer.ptr())) {
        corvel::raise_type_error("The remote worker answered with " + corvel::type_name(answer) +
                                 ", not response bytes.");
    }
    return answer;
}

py::object getter(const char* field) {
    std::string name(field);
    return corvel::property(corvel::function(
        field + 1, "self", nullptr, [name](py::object self) { return self.attr(name.c_str()); }));
}

void register_runner(py::module_& m) {
    py::object cls = corvel::new_class(
        m, "CorvelRemoteNodeRunner", py::make_tuple(), kRunnerDoc, [](py::object ns) {
            ns["__init__"] = corvel::init_method(
                "self, identifier, name, backend, broker, ping_timeout=5.0, execute_timeout=3600.0",
                kInitDoc, &init, py::arg("identifier"), py::arg("name"), py::arg("backend"),
                py::arg("broker"), py::arg("ping_timeout") = kDefaultPingTimeout,
                py::arg("execute_timeout") = kDefaultExecuteTimeout);
            for (const char* field : {"_identifier", "_name", "_backend", "_broker",
                                      "_ping_timeout", "_execute_timeout"}) {
                ns[py::str(field + 1)] = getter(field);
            }
            ns["ping"] = corvel::method("ping", "self", kPingDoc, &ping);
            // The request bytes carry the cell and its credentials, which pybind11's
            // refusal of an argument list would quote.
            ns["execute"] = corvel::method_bound(
                "execute", "self, request, send_to_front=True, verbose=False, metadata=None",
                kExecuteDoc,
                {{"request", py::object()},
                 {"send_to_front", py::bool_(true)},
                 {"verbose", py::bool_(false)},
                 {"metadata", py::none()}},
                [](py::object self, const std::vector<py::object>& a) {
                    return execute(self, a[0], a[1], a[2], a[3]);
                });
        });
    m.attr("CorvelRemoteNodeRunner") = cls;
}

}  // namespace

PYBIND11_MODULE(remote_runner, m) {
    m.attr("CeleryTimeoutError") = py::module_::import("celery.exceptions").attr("TimeoutError");
    m.attr("maybe_sanitize_url") =
        py::module_::import("kombu.utils.url").attr("maybe_sanitize_url");
    py::module_ queue_app = py::module_::import("corvel_core.executors.remote_executor.queue_app");
    m.attr("make_app") = queue_app.attr("make_app");
    m.attr("EXECUTE_TASK_NAME") = queue_app.attr("EXECUTE_TASK_NAME");
    register_runner(m);
}

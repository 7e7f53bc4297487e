// Client of a remote worker: pings it and runs one component's request bytes on it.
#include <corvel/support/pybind.hpp>

#include <corvel/support/arguments.hpp>
#include <corvel/support/classes.hpp>
#include <corvel/support/clock.hpp>
#include <corvel/support/constructor.hpp>
#include <corvel/support/errors.hpp>
#include <corvel/support/modules.hpp>
#include <corvel/support/safety.hpp>
#include <corvel/support/thread_exit.hpp>
#include <corvel/support/values.hpp>

#include "remote_runner/control.hpp"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace corvel_remote_runner;

// The module's dependencies, read from its globals when the code runs.
const corvel::Name kMakeApp{"make_app"};
const corvel::Name kExecuteTaskName{"EXECUTE_TASK_NAME"};
const corvel::Name kHoldsCommandName{"HOLDS_COMMAND_NAME"};
const corvel::Name kAnswerKeyField{"ANSWER_KEY_FIELD"};
const corvel::Name kTimeLimitExceeded{"TimeLimitExceeded"};
const corvel::Name kSanitizeUrl{"maybe_sanitize_url"};
const corvel::Name kOperationalError{"OperationalError"};
const corvel::Name kGiveUpRun{"give_up_run"};
const corvel::Name kNewId{"uuid"};
const corvel::Name kSignal{"signal"};
const corvel::Name kOs{"os"};
// The client applications made so far, by addresses, bound and process.
const corvel::Name kApps{"_apps"};

// The runner's fields; each has a read-only property of the name without the underscore.
const corvel::Name kIdentifier{"_identifier"};
const corvel::Name kName{"_name"};
const corvel::Name kBackend{"_backend"};
const corvel::Name kBroker{"_broker"};
const corvel::Name kPingTimeout{"_ping_timeout"};
const corvel::Name kExecuteTimeout{"_execute_timeout"};

constexpr const char* kRunnerDoc =
    "Runs a component's request on a remote celery worker reached through a Redis broker and "
    "result backend.";
constexpr const char* kInitDoc =
    "identifier and name are the component's; backend and broker are the Redis addresses of "
    "the worker's result backend and broker. ping_timeout and execute_timeout bound, in "
    "seconds, how long a ping and an execution wait for the worker's answer.";
constexpr const char* kPingDoc =
    "Ask whether a live remote worker that takes the execute task from this system's queue is "
    "there, busy or idle; the workers are asked again about every second. Returns (True, "
    "\"Connection succesful.\") or (False, why not); never waits longer than ping_timeout for "
    "the worker's answer.";
constexpr const char* kExecuteDoc =
    "Run serialised request bytes on the remote worker and return its response bytes. While it "
    "waits, it checks about every second that the worker holding the request (running it, or "
    "taken from the queue to run next) or, while it waits in the queue, some worker that takes "
    "it from the queue still answers or beats within ping_timeout; a request that the broker "
    "lost, or that its worker dropped unstarted, is sent again. Raises RuntimeError when the "
    "worker or the answer is "
    "lost, ConnectionError when the broker or the result store is, and TimeoutError when no "
    "answer comes within execute_timeout. A request whose wait fails or is interrupted is given "
    "up: no worker starts it afterwards.";

constexpr double kDefaultPingTimeout = 5.0;
// What a live worker's ping gives, the same words as the worker's own ping task.
constexpr const char* kPingAnswer = "Connection succesful.";
// Long enough for real training cells; a lost worker, broker or result store ends the wait
// much earlier (the checks below).
constexpr double kDefaultExecuteTimeout = 3600.0;
// While a run waits: the longest time between two checks that its worker is still there (the
// ping timeout when that is shorter), and how often the result store is read for the answer,
// first often for short cells, then at most every 50 ms.
constexpr double kWorkerCheckPeriod = 1.0;
constexpr double kFirstPause = 0.0005;
// Each pause this much longer than the one before: a short cell's answer is read soon after it
// is stored, a long one's costs few reads.
constexpr double kPauseGrowth = 1.25;
constexpr double kLongestPause = 0.05;

// The states in which a worker has taken a task from the queue and runs it (it names itself
// in the result store in both).
constexpr const char* kReceived = "RECEIVED";
constexpr const char* kStarted = "STARTED";

constexpr const char* kComponent = "Component '";
constexpr const char* kTimedOut = "' got no answer from the remote worker within ";
constexpr const char* kLostWorker = "' lost its remote worker ";
constexpr const char* kLostWorkerWhy =
    ": the worker stopped answering while it ran the component (no answer within ";
constexpr const char* kLostRun = "' lost its run on the remote worker ";
constexpr const char* kLostRunWhy = ": the worker no longer runs it and left no result (broker ";
constexpr const char* kLostHeldRunWhy =
    ": the worker no longer holds it, has not run it and left no result (broker ";
constexpr const char* kBeforeStart =
    " before it started the run: the worker took the run from the queue and then stopped "
    "answering (no answer within ";
constexpr const char* kRevoked = "); the run was revoked.";
constexpr const char* kNoWorkerLeft =
    "' has no remote worker left to run it: no worker that runs the task ";
constexpr const char* kAnsweredWithin = " answered within ";
constexpr const char* kSentMark = "corvel_core.remote_executor.sent-";
// A run that its worker dropped before it started it is sent again this often, at most.
constexpr int kMostResends = 3;
constexpr const char* kLostAnswer = "' lost the answer of its run on the remote worker ";
constexpr const char* kLostAnswerWhy = ": the result store at ";
constexpr const char* kLostAnswerEnd =
    " no longer holds the run's state or result (it lost its data: a restart without "
    "persistence?), and the worker no longer runs it (broker ";
constexpr const char* kTimeLimit = "' was stopped by its remote worker's time limit of ";
constexpr const char* kTimeLimitWhy =
    " seconds (the worker's --time-limit or task_time_limit; broker ";
constexpr const char* kLostStore = "' lost the connection to the result store at ";
constexpr const char* kWhileTaking = " while it took the remote worker's answer (";
constexpr const char* kAnswerGone = "' lost the answer of its run: the result store at ";
constexpr const char* kAnswerGoneWhy =
    " no longer holds the answer that the remote worker stored (it lost its data, or the "
    "answer expired).";
constexpr const char* kLostBroker = "' lost the connection to the broker at ";
constexpr const char* kWhileWaiting = " while it waited for the remote worker (";
constexpr const char* kSecondsBroker = " seconds, broker ";

using corvel::attr_get;
using corvel::attr_set;
using corvel::message_text;

// The broker address as it may be shown: a password in it is masked.
std::string shown_url(py::handle url) {
    return message_text(corvel::module_global(kModule, kSanitizeUrl)(url));
}

// inf or 1e300 would be taken here and refused by the first wait with an OverflowError.
py::object require_timeout(py::object value, const char* name) {
    return py::float_(corvel::require_seconds(value, name));
}

void init(py::object self, py::object identifier, py::object name, py::object backend,
          py::object broker, py::object ping_timeout, py::object execute_timeout) {
    corvel::require_str(identifier, "identifier");
    corvel::require_str(name, "name");
    corvel::require_str(backend, "backend");
    corvel::require_str(broker, "broker");
    py::object ping = require_timeout(ping_timeout, "ping_timeout");
    py::object execute = require_timeout(execute_timeout, "execute_timeout");
    attr_set(self, kIdentifier, identifier);
    attr_set(self, kName, name);
    attr_set(self, kBackend, backend);
    attr_set(self, kBroker, broker);
    attr_set(self, kPingTimeout, ping);
    attr_set(self, kExecuteTimeout, execute);
}

// Ends one run's hold on the application: its result is no longer awaited.
void release(py::object app, py::object result = py::object()) {
    try {
        // Unsubscribe from the result now, while the store is reachable; left to the result's
        // finaliser it would try to reconnect to a server that may be gone by then.
        if (result) app.attr("backend").attr("remove_pending_result")(result);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// The client application of these addresses and bounds, one per process, kept for every later
// run and ping: a new application per run would cost its connections each time and grow kombu's
// process-wide producer pool by its own pool's size, never given back. Connecting to either
// server and each answer of one are bounded by the ping timeout, so a stalled server is given
// up on as soon as an unreachable one.
py::object new_app(py::handle self) {
    py::object apps = corvel::module_global(kModule, kApps);
    py::object key = py::make_tuple(attr_get(self, kBackend), attr_get(self, kBroker),
                                    attr_get(self, kPingTimeout),
                                    corvel::module_global(kModule, kOs).attr("getpid")());
    py::object app = apps.attr("get")(key);
    if (!app.is_none()) return app;
    app =
        corvel::module_global(kModule, kMakeApp)(attr_get(self, kBackend), attr_get(self, kBroker),
                                                 py::arg("timeout") = attr_get(self, kPingTimeout));
    apps[key] = app;
    return app;
}

py::tuple ping(py::object self) {
    py::object app;
    try {
        app = new_app(self);
    } catch (py::error_already_set& e) {
        // An address that is no Redis address: the ping's answer says so.
        if (!e.matches(PyExc_ValueError)) throw;
        return py::make_tuple(false, message_text(e.value()));
    }
    py::object timeout = attr_get(self, kPingTimeout);
    // Which server a failure to reach one is reported with: the result store once the broker
    // has answered.
    bool store_step = false;
    try {
        // Reach broker and result store first, so that an unreachable server is reported
        // as such.
        py::object connection = app.attr("connection_for_write")();
        corvel::finally(
            [&] {
                // One retry at once, and no longer than the timeout altogether: a server that
                // accepts and stays silent takes one read's bound.
                connection.attr("ensure_connection")(py::arg("max_retries") = 1,
                                                     py::arg("interval_start") = 0,
                                                     py::arg("timeout") = timeout);
            },
            [&] { connection.attr("release")(); });
        store_step = true;
        app.attr("backend").attr("client").attr("ping")();
        store_step = false;
        // The worker's control channel, not a task: a task would queue behind the runs that
        // keep every worker process busy, while the worker's consumer answers control
        // requests at once. Any worker that runs the execute task will do, whichever answers
        // first (other applications' workers may share the broker); none within the timeout
        // means no live worker.
        // A worker busy with a run on the solo pool answers nothing, but its run beats.
        py::dict beats = beats_of(app);
        std::string names;
        const bool found = ask_workers(
            app, py::str("active_queues"), py::none(), py::dict(), timeout,
            [](py::handle, py::handle queues) { return consumes_queue(queues); }, &names,
            [&] { return beat_since(app, beats); });
        release(app);
        const std::string broker = shown_url(attr_get(self, kBroker));
        if (found) return py::make_tuple(true, kPingAnswer);
        if (names.empty()) {
            return py::make_tuple(false, "No remote worker answered the ping within " +
                                             message_text(timeout) + " seconds (broker " + broker +
                                             ").");
        }
        const std::string queue = message_text(corvel::module_global(kModule, kQueueName));
        return py::make_tuple(
            false, "The remote worker " + names + " (broker " + broker +
                       ") does not run the task " +
                       message_text(corvel::module_global(kModule, kExecuteTaskName)) +
                       " from the queue " + queue +
                       ": start a worker with the application "
                       "corvel_core.executors.remote_executor.queue_app, without -Q or with -Q " +
                       queue + ".");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        release(app);
        const std::string server = store_step
                                       ? "result store " + shown_url(attr_get(self, kBackend))
                                       : "broker " + shown_url(attr_get(self, kBroker));
        return py::make_tuple(false, "The remote worker could not be reached (" + server +
                                         "): " + corvel::type_name(e.value()) + ": " +
                                         message_text(py::str(e.value()).attr("strip")()));
    }
}

// "Component '<name>" and the rest of a message about this run.
std::string about(py::handle self, const std::string& rest) {
    return kComponent + message_text(attr_get(self, kName)) + rest;
}

// "(<type>: <text>)" of a caught error.
std::string described(py::error_already_set& e) {
    return corvel::type_name(e.value()) + ": " + message_text(py::str(e.value()).attr("strip")()) +
           ")";
}

// Raises RuntimeError `message` for a run whose worker is gone.
[[noreturn]] void lost(const std::string& message) { corvel::raise_runtime_error(message); }

using Clock = std::chrono::steady_clock;

// A run that its client gives up is never started afterwards: it is claimed as given up in the
// result store, where a worker claims each run just before it starts it and the first claim
// holds, and the live workers are told to drop it at once (celery's revoke). What cannot be
// reached is left out: the claim once the result store is lost, the revoke once the broker is.
class GiveUp {
  public:
    GiveUp(py::handle self, py::handle app, py::object id)
        : self_(self), app_(app), id_(std::move(id)) {}

    const py::object& id() const { return id_; }

    // True when no worker will start the run, false when a worker has started it. Done once;
    // a second call gives the first answer.
    bool operator()() {
        if (done_) return given_up_;
        done_ = true;
        if (!store_lost) {
            try {
                given_up_ = corvel::truthy(corvel::module_global(kModule, kGiveUpRun)(
                    app_.attr("backend"), id_, attr_get(self_, kExecuteTimeout)));
            } catch (py::error_already_set& e) {
                // The revoke and the run's expiry are left.
                if (!e.matches(PyExc_Exception)) throw;
            }
        }
        if (!given_up_ || broker_lost) return given_up_;
        try {
            on_control_connection(app_, attr_get(self_, kPingTimeout), [&](py::handle control) {
                app_.attr("control").attr("revoke")(id_, py::arg("connection") = control);
            });
        } catch (py::error_already_set& e) {
            // The claim is left.
            if (!e.matches(PyExc_Exception)) throw;
        }
        return given_up_;
    }

    bool store_lost = false;
    bool broker_lost = false;

  private:
    py::handle self_, app_;
    py::object id_;
    bool done_ = false;
    bool given_up_ = true;
};

// The result store as one run's wait reads it. A store that cannot be reached is given the
// ping timeout to come back (a restart, a moment's outage); after that it is named as what
// was lost (ConnectionError), instead of celery's retries and their advice to restart it.
class Store {
  public:
    Store(py::handle self, py::handle app, bool& lost) : self_(self), app_(app), lost_(lost) {}

    // read(), or a null object while the store is out of reach within its grace.
    template <typename Read>
    py::object get(Read read) {
        // A stalled store fails a read only once the read's own bound has passed: the grace
        // counts from the start of the first failing read, so stalled and unreachable stores
        // are given up on alike.
        const Clock::time_point began = Clock::now();
        try {
            py::object value = read();
            failing_ = false;
            return value;
        } catch (py::error_already_set& e) {
            if (!e.matches(app_.attr("backend").attr("connection_errors"))) throw;
            if (!failing_) {
                failing_ = true;
                given_up_ =
                    corvel::deadline_after(attr_get(self_, kPingTimeout).cast<double>(), began);
            }
            if (Clock::now() < given_up_) return py::object();
            lost_ = true;
            corvel::raise(PyExc_ConnectionError,
                          about(self_, kLostStore + shown_url(attr_get(self_, kBackend)) +
                                           kWhileWaiting + described(e) + "."));
        }
    }

    // Whether the run's answer is in the store (false while the store is out of reach).
    bool answered(py::handle result) {
        py::object ready = get([&] { return result.attr("ready")(); });
        return ready && corvel::truthy(ready);
    }

  private:
    py::handle self_, app_;
    bool& lost_;
    bool failing_ = false;
    Clock::time_point given_up_;
};

// Runs use(producer) with a producer of the application's pool, given back afterwards.
template <typename Use>
void on_producer(py::handle app, Use use) {
    py::object context = app.attr("producer_or_acquire")();
    py::object producer = context.attr("__enter__")();
    corvel::on_failure([&] { use(producer); },
                       [&] {
                           try {
                               context.attr("__exit__")(py::none(), py::none(), py::none());
                           } catch (py::error_already_set& ignored) {
                               if (!ignored.matches(PyExc_Exception)) throw;
                           }
                       });
    context.attr("__exit__")(py::none(), py::none(), py::none());
}

// The broker's key that marks the run `id` as sent.
py::object sent_mark(py::handle id) { return py::str(kSentMark) + py::str(id); }

// The errors of a broker that cannot be reached.
py::object broker_errors(py::handle app) {
    py::object connection = app.attr("connection_for_write")();
    py::object errors = connection.attr("connection_errors");
    connection.attr("release")();
    return errors + py::make_tuple(corvel::module_global(kModule, kOperationalError));
}

// One run's wait for its answer.
class Wait {
  public:
    Wait(py::handle self, py::object app, py::object result, GiveUp& give_up,
         std::function<void()> resend)
        : self_(self),
          app_(std::move(app)),
          result_(std::move(result)),
          give_up_(give_up),
          store_(self, app_, give_up.store_lost),
          resend_(std::move(resend)) {}

    // Reads the result store, first often, then every 50 ms, and checks about every second
    // that a worker is still there to finish the run. Raises TimeoutError (after giving the
    // run up) when no answer comes within execute_timeout.
    void until_answered() {
        const double limit = attr_get(self_, kExecuteTimeout).cast<double>();
        const double period =
            std::min(kWorkerCheckPeriod, attr_get(self_, kPingTimeout).cast<double>());
        const Clock::time_point deadline = corvel::deadline_after(limit);
        Clock::time_point next_check = corvel::deadline_after(period);
        double pause = kFirstPause;
        while (!store_.answered(result_)) {
            const Clock::time_point now = Clock::now();
            if (now >= deadline) time_out();
            if (now >= next_check) {
                check_worker();
                next_check = corvel::deadline_after(period);
                continue;
            }
            const auto wait =
                std::min({corvel::steady_span(pause), deadline - now, next_check - now});
            corvel::without_gil([&] { std::this_thread::sleep_for(wait); });
            // Ctrl-C ends the wait.
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            pause = std::min(pause * kPauseGrowth, kLongestPause);
        }
    }

  private:
    [[noreturn]] void time_out() {
        give_up_();
        corvel::raise(
            PyExc_TimeoutError,
            about(self_, kTimedOut + message_text(attr_get(self_, kExecuteTimeout)) +
                             " seconds (broker " + shown_url(attr_get(self_, kBroker)) + ")."));
    }

    // Where the run is, as the worker that took it noted in the result store: (state, worker
    // name), "RECEIVED" once the worker has taken it from the queue, "STARTED" once it runs
    // it; None while the run waits in the queue (or before the worker's note); a null object
    // while the store is out of reach.
    py::object holder() {
        return store_.get([&]() -> py::object {
            py::object state = result_.attr("state");
            if (!corvel::text_equals(state, kStarted) && !corvel::text_equals(state, kReceived)) {
                return py::none();
            }
            py::object info = result_.attr("info");
            if (!PyDict_Check(info.ptr())) return py::none();
            py::object host = py::reinterpret_borrow<py::dict>(info).attr("get")("hostname");
            if (!PyUnicode_Check(host.ptr())) return py::none();
            return py::make_tuple(state, host);
        });
    }

    // ask_workers on this run's broker, whose loss ends the run with a ConnectionError.
    bool ask(py::object command, py::object destination, py::dict arguments, const Wanted& wanted,
             std::string* names, const Meanwhile& meanwhile = nullptr) {
        try {
            return ask_workers(app_, std::move(command), std::move(destination),
                               std::move(arguments), attr_get(self_, kPingTimeout), wanted, names,
                               meanwhile);
        } catch (py::error_already_set& e) {
            if (!e.matches(broker_errors(app_))) throw;
            give_up_.broker_lost = true;
            corvel::raise(PyExc_ConnectionError,
                          about(self_, kLostBroker + shown_url(attr_get(self_, kBroker)) +
                                           kWhileWaiting + described(e) + "."));
        }
    }

    // "... within <ping timeout> seconds, broker <broker>" of the messages below.
    std::string within() {
        return message_text(attr_get(self_, kPingTimeout)) + kSecondsBroker +
               shown_url(attr_get(self_, kBroker));
    }

    [[noreturn]] void no_worker_left() {
        lost(about(self_, kNoWorkerLeft +
                              message_text(corvel::module_global(kModule, kExecuteTaskName)) +
                              kAnsweredWithin + within() + "."));
    }

    // One check that a worker is still there to finish the run, on the control channel, each
    // answer awaited for the ping timeout. Raises when the run has no worker left.
    void check_worker() {
        py::object where = holder();
        // Nothing can be told while the store is out of reach; the wait watches the store.
        if (!where) return;
        const bool started = !where.is_none() && corvel::text_equals(where[py::int_(0)], kStarted);
        if (started) host_ = where[py::int_(1)];
        // A run that beats is running, whatever the control channel says (a solo worker busy
        // with it, a worker that has just got its broker back) and whatever the store lost.
        const Beating beating = beats_on();
        if (beating == Beating::unknown) return;
        if (beating == Beating::yes) {
            dropped_ = 0;
            return;
        }
        if (started) {
            check_running(host_);
        } else if (!where.is_none()) {
            check_held(where);
        } else if (host_) {
            // Started once, now unknown to the store: it lost its data.
            check_running(host_);
        } else {
            check_queued();
        }
    }

    enum class Beating { yes, no, unknown };

    // Whether the run's own beat has moved within the ping timeout, by this client's clock.
    Beating beats_on() {
        py::object beat = store_.get([&] {
            return app_.attr("backend").attr("client").attr("hget")(
                corvel::module_global(kModule, kBeatsKey), result_.attr("id"));
        });
        if (!beat) return Beating::unknown;
        if (beat.is_none()) return Beating::no;
        const Clock::time_point now = Clock::now();
        if (!last_beat_ || !beat.equal(last_beat_)) {
            last_beat_ = beat;
            beat_moved_ = now;
            // A run that beats has started, on a worker that the store may no longer name.
            if (!host_) host_ = py::str("(unnamed)");
            return Beating::yes;
        }
        const double since = std::chrono::duration<double>(now - beat_moved_).count();
        return since <= attr_get(self_, kPingTimeout).cast<double>() ? Beating::yes : Beating::no;
    }

    // While the run waits in the queue, some worker that runs the execute task must answer;
    // when none does, the run is given up unless a worker has started it meanwhile.
    void check_queued() {
        py::object beats = store_.get([&] { return py::object(beats_of(app_)); });
        if (!beats) return;
        if (!broker_has_mark()) {
            // The broker lost its data, the run's message with it, unless a worker holds it.
            if (!held_anywhere()) send_again();
            return;
        }
        const bool found = ask(
            py::str("active_queues"), py::none(), py::dict(),
            [](py::handle, py::handle queues) { return consumes_queue(queues); }, nullptr,
            [&] {
                // A worker that runs another run beats meanwhile (the solo pool's answers
                // nothing while it runs one).
                py::object moved = store_.get([&] {
                    return py::bool_(beat_since(app_, py::reinterpret_borrow<py::dict>(beats)));
                });
                return !moved || corvel::truthy(moved);
            });
        // The answer may have come while the workers were asked.
        if (found || store_.answered(result_)) {
            dropped_ = 0;
            return;
        }
        if (give_up_()) no_worker_left();
    }

    // The worker `host` that runs the run must still list it among its active tasks.
    void check_running(py::object host) {
        py::list destination;
        destination.append(host);
        // Without the request bytes in the reply.
        py::dict arguments;
        arguments["safe"] = true;
        py::object id = result_.attr("id");
        std::string replied;
        const bool found = ask(
            py::str("active"), destination, arguments,
            [&](py::handle, py::handle active) { return lists_task(active, id); }, &replied);
        if (found || store_.answered(result_)) {
            dropped_ = 0;
            return;
        }
        const std::string broker = shown_url(attr_get(self_, kBroker));
        if (!replied.empty()) {
            // The worker is there but does not list the run: it may not have taken note yet
            // of the run that its pool process has just started, so only a second check in a
            // row tells that the run was dropped (its pool process ended without a result, or
            // the worker was restarted under the same name).
            if (++dropped_ < 2) return;
            if (store_.answered(result_)) return;
            if (!corvel::text_equals(state_now(), kStarted)) {
                // The run started and its state is gone from the store, result and all.
                lost(about(self_, kLostAnswer + message_text(host) + kLostAnswerWhy +
                                      shown_url(attr_get(self_, kBackend)) + kLostAnswerEnd +
                                      broker + ")."));
            }
            lost(about(self_, kLostRun + message_text(host) + kLostRunWhy + broker + ")."));
        }
        lost(about(self_, kLostWorker + message_text(host) + kLostWorkerWhy + within() + ")."));
    }

    // The run was taken from the queue by a worker that has not started it (its processes are
    // busy): that worker must answer that it still holds it. A worker killed meanwhile leaves
    // the run with the broker, which gives it to no other worker before its visibility
    // timeout (an hour) has passed; the run ends here instead, given up, unless the worker has
    // started it meanwhile. Every worker is asked, so that the message can tell whether any
    // other is left.
    void check_held(py::object where) {
        py::object host = where[py::int_(1)];
        py::object id = result_.attr("id");
        py::list ids;
        ids.append(id);
        py::dict arguments;
        arguments["ids"] = ids;
        bool holder_answered = false;
        bool others = false;
        const bool found = ask(
            corvel::module_global(kModule, kHoldsCommandName), py::none(), arguments,
            [&](py::handle name, py::handle held) {
                if (!name.equal(host)) {
                    // This system's workers answer with a list, other applications' with an
                    // error.
                    others = others || PyList_Check(held.ptr());
                    return false;
                }
                holder_answered = true;
                return lists_id(held, id);
            },
            nullptr);
        if (found || store_.answered(result_)) {
            dropped_ = 0;
            return;
        }
        // The run may have moved on while the workers were asked: started, or back in the
        // queue (a worker that stops gives back what it has not started) and taken by another.
        py::object now = holder();
        if (!now || !now.equal(where)) return;
        const std::string broker = shown_url(attr_get(self_, kBroker));
        if (holder_answered) {
            // The worker dropped the run it had not started (it does so when it loses its
            // broker) or was restarted under the same name; a second check in a row tells. The
            // run is sent again: its first copy, should the broker hand it back later, finds
            // the run claimed and is skipped.
            if (++dropped_ < 2) return;
            if (resent_ < kMostResends) {
                send_again();
                return;
            }
            if (!give_up_()) return;
            lost(about(self_, kLostRun + message_text(host) + kLostHeldRunWhy + broker + kRevoked));
        }
        if (!give_up_()) return;
        if (!others) no_worker_left();
        lost(about(self_, kLostWorker + message_text(host) + kBeforeStart + within() + kRevoked));
    }

    // Whether the broker still keeps the run's mark (true while it cannot tell).
    bool broker_has_mark() {
        bool has = true;
        try {
            on_producer(app_, [&](py::handle producer) {
                has = corvel::truthy(producer.attr("channel").attr("client").attr("exists")(
                    sent_mark(result_.attr("id"))));
            });
        } catch (py::error_already_set& e) {
            // The control requests name a lost broker.
            if (!e.matches(broker_errors(app_))) throw;
        }
        return has;
    }

    // Whether some worker holds the run, taken from the queue and not finished.
    bool held_anywhere() {
        py::object id = result_.attr("id");
        py::list ids;
        ids.append(id);
        py::dict arguments;
        arguments["ids"] = ids;
        return ask(
            corvel::module_global(kModule, kHoldsCommandName), py::none(), arguments,
            [&](py::handle, py::handle held) { return lists_id(held, id); }, nullptr);
    }

    // Sends the run again under its id, marked again.
    void send_again() {
        ++resent_;
        dropped_ = 0;
        resend_();
    }

    // The run's state as the store tells it now; "" while the store is out of reach.
    py::object state_now() {
        py::object state = store_.get([&] { return result_.attr("state"); });
        return state ? state : py::str("");
    }

    py::handle self_;
    py::object app_, result_;
    GiveUp& give_up_;
    Store store_;
    std::function<void()> resend_;
    int dropped_ = 0;
    int resent_ = 0;
    // The worker seen running the run, and the run's last beat and when it moved.
    py::object host_, last_beat_;
    Clock::time_point beat_moved_;
};

// While a run is sent and awaited on the main thread, SIGINT raises KeyboardInterrupt there
// whatever handler the process has for it (a pool worker's ends the worker on the spot), so
// that the run is given up first; that handler then runs as the signal would have run it.
class InterruptFirst {
  public:
    InterruptFirst() {
        py::object signal = corvel::module_global(kModule, kSignal);
        py::object handler = signal.attr("getsignal")(signal.attr("SIGINT"));
        py::object raising = signal.attr("default_int_handler");
        // SIG_IGN and SIG_DFL are no callables, nor is None (a handler set outside Python).
        if (!PyCallable_Check(handler.ptr()) || handler.is(raising)) return;
        try {
            signal.attr("signal")(signal.attr("SIGINT"), raising);
        } catch (py::error_already_set& e) {
            // Not the main thread, which alone sets handlers and runs them.
            if (!e.matches(PyExc_ValueError)) throw;
            return;
        }
        held_back_ = handler;
        swapped_ = true;
    }

    // The process's own handler again.
    void restore() {
        if (!swapped_) return;
        swapped_ = false;
        py::object signal = corvel::module_global(kModule, kSignal);
        signal.attr("signal")(signal.attr("SIGINT"), held_back_);
    }

    // After an interrupt: the handler that was held back, as the signal would have called it.
    void pass_on() {
        if (held_back_) held_back_(py::int_(SIGINT), py::none());
    }

  private:
    py::object held_back_;
    bool swapped_ = false;
};

// Sends the run under the id that `give_up` knows it by, expiring with the wait: a worker that
// turns up later skips a run that nobody awaits. A broker that fails the sending is one that
// the give-up cannot reach either.
void send(py::handle app, GiveUp& give_up, py::tuple args, py::handle timeout, py::object& sent) {
    try {
        on_producer(app, [&](py::handle producer) {
            // Beside the run's message, a mark that the broker keeps while the run may wait:
            // a broker that lost it (a restart without persistence) lost the message too.
            producer.attr("channel").attr("client").attr("set")(
                sent_mark(give_up.id()), 1,
                py::arg("ex") = static_cast<long long>(std::ceil(timeout.cast<double>())));
            sent = app.attr("send_task")(corvel::module_global(kModule, kExecuteTaskName),
                                         py::arg("args") = args, py::arg("expires") = timeout,
                                         py::arg("task_id") = give_up.id(),
                                         py::arg("producer") = producer);
        });
    } catch (py::error_already_set& e) {
        if (e.matches(broker_errors(app))) give_up.broker_lost = true;
        throw;
    }
}

// The answer itself when the result names the key that the worker stored a large one under
// (taken from the store and deleted there); any other result as it is.
py::object answer_by_key(py::handle self, py::handle app, py::object result) {
    if (!PyDict_Check(result.ptr())) return result;
    py::object key = py::reinterpret_borrow<py::dict>(result).attr("get")(
        corvel::module_global(kModule, kAnswerKeyField));
    if (!PyUnicode_Check(key.ptr())) return result;
    py::object client = app.attr("backend").attr("client");
    py::object answer;
    try {
        answer = client.attr("get")(key);
        client.attr("delete")(key);
    } catch (py::error_already_set& e) {
        if (!e.matches(app.attr("backend").attr("connection_errors"))) throw;
        if (answer && !answer.is_none()) return answer;
        corvel::raise(PyExc_ConnectionError,
                      about(self, kLostStore + shown_url(attr_get(self, kBackend)) + kWhileTaking +
                                      described(e) + "."));
    }
    if (answer.is_none()) {
        corvel::raise_runtime_error(
            about(self, kAnswerGone + shown_url(attr_get(self, kBackend)) + kAnswerGoneWhy));
    }
    return answer;
}

py::object execute(py::object self, py::object request, py::object send_to_front,
                   py::object verbose, py::object metadata) {
    corvel::require_exact_bytes(request, "request");
    corvel::require_dict_or_none(metadata, "metadata");
    py::object app = new_app(self);
    py::object timeout = attr_get(self, kExecuteTimeout);
    py::object answer;
    py::object pending;
    corvel::finally(
        [&] {
            // The run's id is made first, so that a run interrupted while it is sent is given
            // up as well.
            GiveUp give_up(self, app, corvel::module_global(kModule, kNewId)());
            InterruptFirst interrupt;
            bool interrupted = false;
            corvel::on_failure(
                [&] {
                    try {
                        const py::tuple args =
                            py::make_tuple(request, send_to_front, verbose, metadata);
                        send(app, give_up, args, timeout, pending);
                        py::object again;
                        Wait(self, app, pending, give_up, [&] {
                            send(app, give_up, args, timeout, again);
                        }).until_answered();
                    } catch (py::error_already_set& e) {
                        interrupted = e.matches(PyExc_KeyboardInterrupt);
                        throw;
                    }
                },
                [&] {
                    interrupt.restore();
                    give_up();
                    if (interrupted) interrupt.pass_on();
                });
            interrupt.restore();
            // The answer is in the store: get() takes it from there at once.
            try {
                answer = pending.attr("get")(py::arg("timeout") = timeout);
            } catch (py::error_already_set& e) {
                if (!e.matches(corvel::module_global(kModule, kTimeLimitExceeded))) throw;
                // The worker killed the run's process at its hard limit.
                py::object limit = py::str("?");
                py::object args = e.value().attr("args");
                if (py::len(args) > 0) limit = args[py::int_(0)];
                corvel::raise_from(PyExc_RuntimeError,
                                   about(self, kTimeLimit + message_text(limit) + kTimeLimitWhy +
                                                   shown_url(attr_get(self, kBroker)) + ")."),
                                   e);
            }
            answer = answer_by_key(self, app, answer);
            try {
                pending.attr("forget")();
            } catch (py::error_already_set& e) {
                // The answer is taken; the store keeps it until it expires.
                if (!e.matches(PyExc_Exception)) throw;
            }
        },
        [&] { release(app, pending); });
    if (!PyBytes_Check(answer.ptr())) {
        corvel::raise_type_error("The remote worker answered with " + corvel::type_name(answer) +
                                 ", not response bytes.");
    }
    return answer;
}

// The read-only property of a field, named as the field without its underscore.
py::object getter(const corvel::Name& field) {
    return corvel::read_only_property(field.text() + 1, nullptr,
                                      [&field](py::object self) { return attr_get(self, field); });
}

void register_runner(py::module_& m) {
    py::object cls = corvel::new_class(
        m, "CorvelRemoteNodeRunner", py::make_tuple(), kRunnerDoc, [](py::object ns) {
            ns["__init__"] =
                corvel::init_method(corvel::from_args, kInitDoc, &init, py::arg("identifier"),
                                    py::arg("name"), py::arg("backend"), py::arg("broker"),
                                    py::arg("ping_timeout") = kDefaultPingTimeout,
                                    py::arg("execute_timeout") = kDefaultExecuteTimeout);
            for (const corvel::Name* field :
                 {&kIdentifier, &kName, &kBackend, &kBroker, &kPingTimeout, &kExecuteTimeout}) {
                ns[py::str(field->text() + 1)] = getter(*field);
            }
            ns["ping"] = corvel::method("ping", "self", kPingDoc, &ping);
            // The request bytes carry the cell and its credentials, which pybind11's
            // refusal of an argument list would quote.
            ns["execute"] =
                corvel::method_bound("execute", kExecuteDoc,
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
    corvel::attr_set(m, kOperationalError,
                     py::module_::import("kombu.exceptions").attr(kOperationalError.handle()));
    // Private, named as a class of this module.
    const std::string stop_name = std::string(kModule.text()) + "." + kEnoughReplies.text();
    PyObject* stop = PyErr_NewException(stop_name.c_str(), PyExc_Exception, nullptr);
    if (stop == nullptr) throw py::error_already_set();
    corvel::attr_set(m, kEnoughReplies, py::reinterpret_steal<py::object>(stop));
    corvel::attr_set(m, kSanitizeUrl,
                     py::module_::import("kombu.utils.url").attr(kSanitizeUrl.handle()));
    py::module_ queue_app = py::module_::import("corvel_core.executors.remote_executor.queue_app");
    corvel::attr_set(m, kMakeApp, queue_app.attr(kMakeApp.handle()));
    corvel::attr_set(m, kExecuteTaskName, queue_app.attr(kExecuteTaskName.handle()));
    corvel::attr_set(m, kHoldsCommandName, queue_app.attr(kHoldsCommandName.handle()));
    corvel::attr_set(m, kQueueName, queue_app.attr(kQueueName.handle()));
    corvel::attr_set(m, kBeatsKey, queue_app.attr(kBeatsKey.handle()));
    corvel::attr_set(m, kAnswerKeyField, queue_app.attr(kAnswerKeyField.handle()));
    corvel::attr_set(m, kTimeLimitExceeded,
                     py::module_::import("celery.exceptions").attr(kTimeLimitExceeded.handle()));
    corvel::attr_set(m, kGiveUpRun, queue_app.attr(kGiveUpRun.handle()));
    corvel::attr_set(m, kNewId, py::module_::import("celery.utils").attr(kNewId.handle()));
    corvel::attr_set(m, kSignal, py::module_::import("signal"));
    corvel::attr_set(m, kOs, py::module_::import("os"));
    corvel::attr_set(m, kApps, py::dict());
    register_runner(m);
}

// The task-queue application: names and registers the two worker tasks and fixes how
// messages travel (Redis broker and result backend, JSON with bytes kept as bytes).
//
// A worker runs it with the addresses it should serve, e.g.
//   celery -A corvel_core.executors.remote_executor.queue_app --broker redis://host:6379/0
//          --result-backend redis://host:6379/0 worker
// and the kernel side builds a client application on the same addresses with make_app. Both
// send and consume the tasks on a queue of their own, so that another application's workers on
// the same Redis database never take a run they cannot do.
//
// A worker takes a run from the queue ahead of time while its processes are busy, so a run can
// wait inside a worker that has not started it. The worker notes in the result store which
// worker took the run, and answers a control request that names the runs it still holds: the
// client waiting for a run can then tell a worker that died holding it from a run that waits
// in the queue.
//
// A run is claimed in the result store before anything runs it, and the first claim holds: a
// worker claims it as started just before it runs it, and a client that gives the run up (its
// wait failed, ran out or was interrupted) claims it as given up. A worker that finds the run
// claimed already skips it, however it got the run: after the client gave up, or handed back by
// the broker after a worker died. Celery's own revoke reaches only the workers that are up when
// it is sent, and no run may run after its client has reported it failed, nor run twice.
#include <corvel/support/pybind.hpp>

#include <corvel/support/classes.hpp>
#include <corvel/support/errors.hpp>
#include <corvel/support/modules.hpp>
#include <corvel/support/values.hpp>

#include <corvel/support/safety.hpp>
#include <corvel/support/thread_exit.hpp>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>

namespace {

const corvel::Name kModule{"corvel_core.executors.remote_executor.queue_app"};
const corvel::Name kIgnore{"Ignore"};
constexpr const char* kAppName = "corvel_core";

constexpr const char* kPingTaskName = "corvel_core.remote_executor.ping";
constexpr const char* kExecuteTaskName = "corvel_core.remote_executor.execute";
// The worker's control request that answers which of the given runs it holds.
constexpr const char* kHoldsCommandName = "corvel_core.remote_executor.holds";
// The queue that the tasks travel on: celery's default "celery" is shared by every application
// that keeps its defaults.
constexpr const char* kQueueName = "corvel_core.remote_executor";
// A run's claim: the key in the result store, and what it holds.
constexpr const char* kClaimPrefix = "corvel_core.remote_executor.claim-";
// A claim reads "started" or "given up", then the token of whoever made it: a claim is one's own
// only when the stored value is one's own (a write whose reply was lost and whose retry found
// the key made it all the same).
constexpr const char* kStartedClaim = "started";
constexpr const char* kGivenUpClaim = "given up";
// A claim kept for longer than this is kept for this long: Redis refuses expiries past its range.
constexpr double kLongestKeep = 10.0 * 365 * 24 * 3600;
// While a run runs, its worker process counts up, a few times a second, the run's field and the
// worker's field of this hash in the result store, so that the client can tell a live worker
// from a dead one without the worker's control channel: a worker with the solo pool answers no
// control request while it runs a cell, nor does any worker for a few seconds after its broker
// came back. Each beat also puts the run's "started" claim back, should the store have lost it.
constexpr const char* kBeatsKey = "corvel_core.remote_executor.beats";
constexpr double kBeatPeriod = 0.2;
// The hash outlives its last beat by a day; a dead worker's fields go with it.
constexpr int kBeatsKeep = 24 * 3600;
// The beat's own connection gives up on a silent server within this bound, so that the end of a
// run never waits long for its beat to stop.
constexpr double kBeatSocketTimeout = 2.0;
// An answer this large or larger travels under a key of its own, its result naming the key in
// the field ANSWER_KEY_FIELD.
constexpr Py_ssize_t kLargeAnswer = 64 * 1024;
constexpr const char* kAnswerPrefix = "corvel_core.remote_executor.answer-";
constexpr const char* kAnswerKeyField = "corvel_core.answer_key";
// A finished run's result is stored through an outage of the result store this long, about.
constexpr int kStoreRetries = 120;
constexpr int kStoreRetryLongestPauseMs = 1000;
// A claim that expires between the write that found it and the read of it leaves the run free
// again: a few more tries, then the store is taken to be misbehaving.
constexpr int kClaimTries = 3;
// Where the worker application points until the command line names its Redis server.
constexpr const char* kDefaultBroker = "redis://localhost:6379/0";
constexpr const char* kDefaultBackend = "redis://localhost:6379/0";
// Seconds to wait for a TCP connection to Redis before giving up (broker and backend), and, on
// the kernel's side, the default for the longest wait for one answer of a connected server.
constexpr double kConnectTimeout = 5.0;

constexpr const char* kMakeAppDoc =
    "Build a task-queue application on the given Redis result backend and broker.\n\n"
    "Arguments and results travel as JSON, which keeps bytes as bytes; nothing else is "
    "accepted, so a message cannot make the worker unpickle anything by itself. Connecting to "
    "either server, and waiting for one answer of a connected one, give up after timeout "
    "seconds, and publishing retries only briefly, so a server that is down or stalled ends a "
    "call instead of holding it. Tasks travel on the queue QUEUE_NAME, which the worker "
    "application consumes. The two tasks are not registered here: clients send them by name.";

// Two quick retries, then the error: for publishing a task and, on the kernel's side, for reading
// the result store.
py::dict short_retry_policy() {
    py::dict policy;
    policy["max_retries"] = 2;
    policy["interval_start"] = 0;
    policy["interval_step"] = 0.5;
    policy["interval_max"] = 1.0;
    return policy;
}

// `timeout` is the client's bound on connecting and on one answer of a server; the worker
// application (no timeout) keeps the connect bound only.
py::object build_app(py::handle celery, py::object backend, py::object broker, bool client,
                     double timeout = kConnectTimeout) {
    corvel::require_str(backend, "backend");
    corvel::require_str(broker, "broker");
    py::object app = celery(kAppName, py::arg("broker") = broker, py::arg("backend") = backend,
                            py::arg("set_as_current") = false);
    py::list json;
    json.append("json");
    py::dict transport_options;
    transport_options["socket_connect_timeout"] = timeout;
    // A server that accepts a connection and then stays silent (a stuck or paused server, a
    // wrong port) would otherwise hold the kernel's read for as long as it is silent: on the
    // client a read gives up after the same bound as a connection.
    if (client) transport_options["socket_timeout"] = timeout;
    app.attr("conf").attr("update")(
        py::arg("task_serializer") = "json", py::arg("result_serializer") = "json",
        py::arg("accept_content") = json, py::arg("result_accept_content") = json,
        py::arg("task_default_queue") = kQueueName, py::arg("broker_connection_timeout") = timeout,
        py::arg("broker_transport_options") = transport_options,
        py::arg("task_publish_retry_policy") = short_retry_policy(),
        py::arg("redis_socket_connect_timeout") = timeout,
        // One execution at a time per worker process: it owns the process's shell and streams.
        py::arg("worker_prefetch_multiplier") = 1,
        py::arg("broker_connection_retry_on_startup") = true);
    if (!client) {
        // celery's result store reads a run's state before it writes the run's result, and
        // only the write retries by itself: a store that restarts just as a cell ends would
        // lose the answer of a run that ran. Every store operation of the worker retries.
        app.attr("conf").attr("update")(
            py::arg("result_backend_always_retry") = true,
            py::arg("result_backend_max_retries") = kStoreRetries,
            py::arg("result_backend_max_sleep_between_retries_ms") = kStoreRetryLongestPauseMs);
    }
    if (client) {
        // The kernel waits on these calls: give up on an unreachable result store within
        // seconds. The worker keeps celery's longer retries, so a finished run is not lost
        // to a short outage.
        py::dict backend_options;
        backend_options["retry_policy"] = short_retry_policy();
        app.attr("conf").attr("update")(
            py::arg("result_backend_transport_options") = backend_options,
            py::arg("redis_socket_timeout") = timeout);
    }
    return app;
}

// The schemes of the Redis addresses that broker and result store take.
constexpr const char* kRedisSchemes[] = {"redis", "rediss", "redis+socket", "sentinel",
                                         "sentinels"};
constexpr const char* kNotRedis1 = "The ";
constexpr const char* kNotRedis2 = " address ";
constexpr const char* kNotRedis3 =
    " is no Redis address: it must start with redis://, rediss://, redis+socket:// or "
    "sentinel://.";

// A ValueError naming `role` unless `url` is a Redis address (celery's own error would be a
// bare KeyError of its transport table, at the first connection).
void require_redis(py::handle url, const char* role) {
    const std::string text = corvel::message_text(url);
    const std::string::size_type end = text.find("://");
    const std::string scheme = end == std::string::npos ? "" : text.substr(0, end);
    for (const char* known : kRedisSchemes) {
        if (scheme == known) return;
    }
    py::object shown = corvel::module_global(kModule, "maybe_sanitize_url")(url);
    corvel::raise_value_error(kNotRedis1 + std::string(role) + kNotRedis2 +
                              corvel::message_text(py::repr(shown)) + kNotRedis3);
}

py::object make_app(py::object backend, py::object broker, py::object timeout) {
    const double seconds = corvel::require_seconds(timeout, "timeout");
    corvel::require_str(backend, "backend");
    corvel::require_str(broker, "broker");
    require_redis(broker, "broker");
    require_redis(backend, "result store");
    return build_app(corvel::module_global(kModule, "Celery"), backend, broker, true, seconds);
}

constexpr const char* kHoldsDoc =
    "The ids, of those in the list ids, of the runs that this worker holds: taken from the "
    "queue and not finished, started or not.";
constexpr const char* kNoteReceivedDoc =
    "Note in the result store that this worker has taken a run of the execute task from the "
    "queue, and which worker it is.";

// The control request's handler, called with the worker's control state. The worker's own
// table of the requests it has taken holds each until it has finished.
py::list holds(py::object /*state*/, py::object ids) {
    py::list held;
    if (!PyList_Check(ids.ptr())) return held;
    py::object requests = corvel::module_global(kModule, "worker_state").attr("requests");
    // A snapshot: the lookups call back into Python.
    py::list wanted = py::reinterpret_steal<py::list>(PySequence_List(ids.ptr()));
    if (!wanted) throw py::error_already_set();
    for (py::handle id : wanted) {
        if (requests.contains(id)) held.append(id);
    }
    return held;
}

// Runs in the worker's consumer as a run arrives, before the worker takes note of it or hands
// it to a process, so the note comes before anything the run itself stores. A note that
// cannot be stored is logged by celery and the run goes on: the client then waits as for a
// run in the queue.
void note_received(py::kwargs named) {
    if (!named.contains("request")) return;
    py::object request = named["request"];
    py::object task = request.attr("task");
    py::object name = task.attr("name");
    if (!name.equal(corvel::module_global(kModule, "EXECUTE_TASK_NAME"))) return;
    py::dict meta;
    meta["hostname"] = request.attr("hostname");
    task.attr("backend").attr("store_result")(
        request.attr("id"), meta, corvel::module_global(kModule, "states").attr("RECEIVED"));
}

constexpr const char* kGiveUpRunDoc =
    "Claim the run run_id as given up by its client in the result store of backend, kept at "
    "least seconds seconds: no worker starts it afterwards. True when the run is given up (now "
    "or before), False when a worker has started it.";
constexpr const char* kClaimingTaskDoc =
    "The execute task as the worker application runs it: a run is claimed as started just "
    "before it runs; a run that its client gave up is not run but marked revoked, and a copy "
    "of a run that a worker started before is not run.";
constexpr const char* kBeforeStartDoc =
    "Claim the run task_id as started; a run given up before is marked revoked and ignored, a "
    "run started before is ignored.";
constexpr const char* kClaimLost =
    "The claim of the run kept expiring while it was read from the result store: run ";
constexpr const char* kGivenUpReason = "its client gave the run up before it started";
constexpr const char* kStartedReason = "a worker started the run before; it is not run twice";

// What a claim attempt found: whether it made the claim, and the claim that holds.
struct Claim {
    bool made = false;
    std::string holding;
};

// How long a claim is kept: as long as the store keeps results (celery's result_expires as the
// store took it, none when it keeps them for ever), at least `at_least` seconds, and no longer
// than Redis takes.
py::object keep_time(py::handle backend, double at_least) {
    py::object expires = backend.attr("expires");
    if (expires.is_none()) return py::none();
    if (py::isinstance(expires, corvel::module_global(kModule, "timedelta"))) {
        expires = expires.attr("total_seconds")();
    }
    PyObject* number = PyNumber_Float(expires.ptr());
    if (number == nullptr) throw py::error_already_set();
    double seconds = PyFloat_AS_DOUBLE(number);
    Py_DECREF(number);
    // 0 and below keep results for ever, as celery keeps them.
    if (!(seconds > 0) && !std::isnan(seconds)) return py::none();
    if (std::isnan(seconds) || seconds > kLongestKeep) seconds = kLongestKeep;
    seconds = std::min(std::max(std::ceil(seconds), std::ceil(at_least)), kLongestKeep);
    return py::int_(static_cast<long long>(seconds));
}

// A claim's value, unique to the one who makes it.
std::string claim_value(const char* claim) {
    return std::string(claim) + " " +
           corvel::message_text(corvel::module_global(kModule, "uuid")());
}

// Whether a stored claim (bytes or text) is of the kind `claim`.
bool claim_is(const std::string& holding, const char* claim) {
    const std::string head(claim);
    return holding.compare(0, head.size(), head) == 0;
}

// Claims the run `run_id` as `claim` in the result store `backend`, unless it is claimed
// already, through the backend's own retries on a lost connection.
Claim claim_run(py::handle backend, py::handle run_id, const char* claim, double at_least) {
    corvel::require_str(run_id, "run_id");
    py::object key = py::str(kClaimPrefix) + py::str(run_id);
    const std::string mine = claim_value(claim);
    py::object client = backend.attr("client");
    py::object keep = keep_time(backend, at_least);
    // The write and the read of what holds, in one round trip.
    py::cpp_function set_and_read([client, key, mine, keep]() {
        py::object pipe = client.attr("pipeline")(py::arg("transaction") = true);
        pipe.attr("set")(key, mine, py::arg("nx") = true, py::arg("ex") = keep);
        pipe.attr("get")(key);
        py::list answers = py::list(pipe.attr("execute")());
        return py::object(answers[answers.size() - 1]);
    });
    py::object ensure = backend.attr("ensure");
    for (int tries = 0; tries < kClaimTries; ++tries) {
        py::object holding = ensure(set_and_read, py::tuple());
        if (holding.is_none()) continue;
        if (PyBytes_Check(holding.ptr())) holding = holding.attr("decode")("utf-8", "replace");
        const std::string held = corvel::message_text(holding);
        return {held == mine, held};
    }
    corvel::raise_runtime_error(kClaimLost + corvel::message_text(run_id) + ".");
}

bool give_up_run(py::object backend, py::object run_id, py::object seconds) {
    const double at_least = corvel::require_seconds(seconds, "seconds");
    corvel::require_str(run_id, "run_id");
    // A run that beats is running, whatever the store lost of its claim.
    py::object client = backend.attr("client");
    if (corvel::truthy(
            backend.attr("ensure")(client.attr("hexists"), py::make_tuple(kBeatsKey, run_id)))) {
        return false;
    }
    return claim_is(claim_run(backend, run_id, kGivenUpClaim, at_least).holding, kGivenUpClaim);
}

// Runs in the worker process that is about to run the task, after celery has noted it as
// started. A run that finds a claim of its client's giving up is marked revoked, as celery marks
// the runs that it skips; one that finds it started elsewhere stores nothing. Both are ignored:
// the message is acknowledged.
void before_start(py::object self, py::object task_id, py::object /*args*/, py::object /*kwargs*/) {
    py::object backend = self.attr("backend");
    const Claim claim = claim_run(backend, task_id, kStartedClaim, 0);
    if (claim.made) return;
    const bool given_up = claim_is(claim.holding, kGivenUpClaim);
    const char* reason = given_up ? kGivenUpReason : kStartedReason;
    // A copy of a run that a worker started stores nothing: the states and the answer are the
    // run's, which may still be running.
    if (given_up) backend.attr("mark_as_revoked")(task_id, reason);
    corvel::raise(corvel::module_global(kModule, kIgnore), reason);
}

// One run's beat: a thread of the worker process that counts the run's and the worker's fields
// of the beats hash up until the run ends, on a connection of its own, and then takes the run's
// field away. A store that cannot be reached skips beats; the client judges by what it sees.
class Beat {
  public:
    Beat(py::handle task, py::object run_id, py::object host)
        : run_id_(std::move(run_id)), host_(std::move(host)) {
        py::object backend = task.attr("backend");
        client_ = beat_client(backend);
        keep_ = keep_time(backend, 0);
        py::object threading = corvel::module_global(kModule, "threading");
        stop_ = threading.attr("Event")();
        py::object client = client_, stop = stop_, run = run_id_, host_name = host_, keep = keep_;
        py::cpp_function loop([client, stop, run, host_name, keep]() {
            py::object key = py::str(kClaimPrefix) + py::str(run);
            // A run shorter than one period never beats: the client's first check comes later.
            bool beaten = false;
            while (!corvel::truthy(stop.attr("wait")(kBeatPeriod))) {
                beat(client, run, host_name, key, keep);
                beaten = true;
            }
            if (!beaten) return;
            try {
                client.attr("hdel")(kBeatsKey, run);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
        });
        thread_ =
            threading.attr("Thread")(py::arg("target") = loop, py::arg("name") = "corvel-run-beat",
                                     py::arg("daemon") = true);
        thread_.attr("start")();
    }

    // Ends the beat and waits for its thread, at most as long as its connection's bound.
    void stop() {
        stop_.attr("set")();
        thread_.attr("join")(2 * kBeatSocketTimeout + kBeatPeriod);
    }

  private:
    // The beats' client of this worker process, made at its first run and kept for the next:
    // its own connections, each answer bounded.
    static py::object beat_client(py::handle backend) {
        py::object clients = corvel::module_global(kModule, "_beat_clients");
        py::object pid = corvel::module_global(kModule, "os").attr("getpid")();
        py::object client = clients.attr("get")(pid);
        if (!client.is_none()) return client;
        py::dict params = py::dict(backend.attr("connparams"));
        params["socket_timeout"] = kBeatSocketTimeout;
        params["socket_connect_timeout"] = kBeatSocketTimeout;
        client = backend.attr("_create_client")(**params);
        clients[pid] = client;
        return client;
    }

    static void beat(py::handle client, py::handle run, py::handle host, py::handle key,
                     py::handle keep) {
        try {
            py::object pipe = client.attr("pipeline")(py::arg("transaction") = true);
            pipe.attr("hincrby")(kBeatsKey, run, 1);
            pipe.attr("hincrby")(kBeatsKey, host, 1);
            pipe.attr("expire")(kBeatsKey, kBeatsKeep);
            pipe.attr("set")(key, kStartedClaim, py::arg("nx") = true, py::arg("ex") = keep);
            pipe.attr("execute")();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }

    py::object run_id_, host_, client_, keep_, stop_, thread_;
};

// A worker process runs one cell at a time: it owns the process's shell and streams. The
// thread pool's runs wait here for their turn.
std::mutex one_run_at_a_time;

constexpr const char* kClaimingRunDoc =
    "Run the execute task's body while the run beats in the result store, one run of the "
    "worker process at a time; a large answer is stored under a key of its own, which the "
    "result names.";

// A large answer is stored beside the result, as raw bytes under its own key, and the result is
// a small map naming that key: as the result itself, it would travel as JSON text, which the
// kernel holds several times over while it decodes it.
py::object large_answer_by_key(py::handle task, py::handle run_id, py::object answer) {
    if (!PyBytes_Check(answer.ptr()) || PyBytes_GET_SIZE(answer.ptr()) < kLargeAnswer) {
        return answer;
    }
    py::object backend = task.attr("backend");
    py::object client = backend.attr("client");
    py::object key = py::str(kAnswerPrefix) + py::str(run_id);
    py::object keep = keep_time(backend, 0);
    py::cpp_function store([client, key, answer, keep]() {
        return client.attr("set")(key, answer, py::arg("ex") = keep);
    });
    backend.attr("ensure")(store, py::tuple());
    py::dict by_key;
    by_key[kAnswerKeyField] = key;
    return by_key;
}

py::object claiming_run(py::object self, py::args args, py::kwargs named) {
    py::object request = self.attr("request");
    Beat beat(self, request.attr("id"), request.attr("hostname"));
    py::object answer;
    corvel::finally(
        [&] {
            std::unique_lock<std::mutex> turn(one_run_at_a_time, std::defer_lock);
            corvel::without_gil([&] { turn.lock(); });
            answer = corvel::super_of(corvel::module_global(kModule, "ClaimingExecuteTask"), self)
                         .attr("run")(*args, **named);
        },
        [&] { beat.stop(); });
    return large_answer_by_key(self, request.attr("id"), answer);
}

// The worker's side of the client's watch on a run that a worker holds.
void register_holds(py::module_& m) {
    corvel::def(m, "holds", corvel::from_args, kHoldsDoc, &holds, py::arg("state"),
                py::arg("ids") = py::none());
    py::module_::import("celery.worker.control")
        .attr("inspect_command")(py::arg("name") = kHoldsCommandName)(m.attr("holds"));
    corvel::def(m, "note_received", "**named", kNoteReceivedDoc, &note_received);
    py::module_::import("celery.signals")
        .attr("task_received")
        .attr("connect")(m.attr("note_received"), py::arg("weak") = false,
                         py::arg("dispatch_uid") = "corvel_core.remote_executor.received");
}

// The worker application: registers the tasks under their names.
py::object worker_app(py::module_& m) {
    py::object app =
        build_app(m.attr("Celery"), py::str(kDefaultBackend), py::str(kDefaultBroker), false);
    py::module_ tasks = py::module_::import("corvel_core.executors.remote_executor.tasks");
    py::object ping = tasks.attr("CorvelRemotePingTask")();
    ping.attr("name") = m.attr("PING_TASK_NAME");
    app.attr("register_task")(ping);
    py::object claiming = corvel::new_class(
        m, "ClaimingExecuteTask", py::make_tuple(tasks.attr("CorvelRemoteComponentExecuteTask")),
        kClaimingTaskDoc, [](py::object ns) {
            ns["before_start"] =
                corvel::method("before_start", corvel::from_args, kBeforeStartDoc, &before_start,
                               py::arg("task_id"), py::arg("args"), py::arg("kwargs"));
            ns["run"] =
                corvel::method("run", "self, *args, **kwargs", kClaimingRunDoc, &claiming_run);
        });
    m.attr("ClaimingExecuteTask") = claiming;
    py::object execute = claiming();
    execute.attr("name") = m.attr("EXECUTE_TASK_NAME");
    // A run that starts records the worker running it, so that the client waiting for it can
    // tell when that very worker is gone. Set on the task itself: the worker's command line
    // loads the configuration again, and task_track_started set on the application before
    // does not survive that.
    execute.attr("track_started") = true;
    app.attr("register_task")(execute);
    return app;
}

}  // namespace

PYBIND11_MODULE(queue_app, m) {
    m.attr("Celery") = py::module_::import("celery").attr("Celery");
    m.attr("PING_TASK_NAME") = kPingTaskName;
    m.attr("EXECUTE_TASK_NAME") = kExecuteTaskName;
    m.attr("HOLDS_COMMAND_NAME") = kHoldsCommandName;
    m.attr("states") = py::module_::import("celery.states");
    m.attr("worker_state") = py::module_::import("celery.worker.state");
    corvel::attr_set(m, kIgnore, py::module_::import("celery.exceptions").attr(kIgnore.handle()));
    m.attr("threading") = py::module_::import("threading");
    m.attr("os") = py::module_::import("os");
    m.attr("_beat_clients") = py::dict();
    m.attr("timedelta") = py::module_::import("datetime").attr("timedelta");
    m.attr("uuid") = py::module_::import("celery.utils").attr("uuid");
    m.attr("BEATS_KEY") = kBeatsKey;
    m.attr("ANSWER_KEY_FIELD") = kAnswerKeyField;
    m.attr("maybe_sanitize_url") =
        py::module_::import("kombu.utils.url").attr("maybe_sanitize_url");
    m.attr("QUEUE_NAME") = kQueueName;
    m.attr("DEFAULT_BROKER") = kDefaultBroker;
    m.attr("DEFAULT_BACKEND") = kDefaultBackend;
    corvel::def(m, "make_app", corvel::from_args, kMakeAppDoc, &make_app, py::arg("backend"),
                py::arg("broker"), py::arg("timeout") = kConnectTimeout);
    corvel::def(m, "give_up_run", corvel::from_args, kGiveUpRunDoc, &give_up_run,
                py::arg("backend"), py::arg("run_id"), py::arg("seconds"));
    m.attr("app") = worker_app(m);
    register_holds(m);
}

// The pool watch: ends an asynchronous run FAILED when the pool worker that runs it dies.
//
// The standard process pool replaces a worker that dies and forgets the job it was running, so
// no callback would ever end that run. Each job queued on such a pool is wrapped in _pool_job,
// which tells this process which worker runs it (one datagram on an abstract unix socket when
// it starts, one when it has its result), and one thread per process, _watch_pools, waits on
// the sentinels of the workers of the pools that have runs pending. A worker that dies while it
// runs a job ends that run through the run's own error callback, with a RuntimeError that says
// how the worker ended; a pool that stopped before any worker took a run ends that run too.
//
// The watch's state is the module global _pool_watch (a dict): "runs" maps a run's token to
// [pool, handle, error callback, component name]; "thread", "socket" and "address" are the
// running thread and the socket it reads; "pid" is the process they belong to (a forked child
// starts afresh); "stop" ends the thread. The thread ends by itself once no run has been pending
// for kIdleLinger seconds, and at interpreter exit.
#include <corvel/support/pybind.hpp>

#include <corvel/support/classes.hpp>
#include <corvel/support/errors.hpp>
#include <corvel/support/names.hpp>
#include <corvel/support/values.hpp>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "graph_node.hpp"

namespace corvel_graph_node {

namespace {

const corvel::Name kPoolWatch{"_pool_watch"};
const corvel::Name kPoolJob{"_pool_job"};
const corvel::Name kWatchPools{"_watch_pools"};
const corvel::Name kStopPoolWatch{"_stop_pool_watch"};
const corvel::Name kPoolModule{"_multiprocessing_pool"};
const corvel::Name kSocketModule{"socket"};
const corvel::Name kThreading{"threading"};
const corvel::Name kAtexit{"atexit"};
// The pool's own fields that the watch reads: its worker processes and whether it still runs.
const corvel::Name kPoolWorkers{"_pool"};
const corvel::Name kPoolState{"_state"};

constexpr const char* kPoolJobDoc =
    "Run func(*args) in a pool worker, telling the pool watch at address that this worker runs "
    "the run token, and when it has its result.";
constexpr const char* kWatchPoolsDoc =
    "The pool watch's thread: ends FAILED the runs whose pool worker dies before it hands back "
    "their result.";
constexpr const char* kStopPoolWatchDoc = "Stop the pool watch's thread and wait for it briefly.";

constexpr const char* kThreadName = "corvel-pool-watch";
constexpr const char* kAddressPrefix = "corvel-pool-watch-";
// The datagrams: a run's job has started ("s<token>") or has its result ("d<token>"); the
// process itself wakes its thread to stop ("x").
constexpr char kStarted = 's';
constexpr char kDone = 'd';
constexpr char kStop = 'x';
// How often the watch looks at its pools when no worker has ended meanwhile (new workers, a
// stopped pool, finished runs).
constexpr double kPeriod = 0.25;
// How long the thread stays once no run is pending, so that back-to-back runs reuse it.
constexpr double kIdleLinger = 2.0;
// A worker that ended after its job had its result: how long the pool may take to hand that
// result back before the run counts as lost.
constexpr double kResultGrace = 10.0;
// A worker whose sentinel fired is looked at again this soon until it has an exit code.
constexpr double kReapPause = 0.01;
// Reports from processes that are not (yet) known workers of a watched pool: kept this long,
// and at most this many, since any local process can send one.
constexpr double kUnknownReportLife = 5.0;
constexpr std::size_t kMaxReports = 4096;
// How long a worker waits to hand its report over when the watch is busy.
constexpr int kSendTimeoutSeconds = 1;
// How long interpreter exit waits for the thread.
constexpr double kStopWait = 2.0;

constexpr const char* kComponent = "Component '";
constexpr const char* kLostWorker = "' lost its pool worker (pid ";
constexpr const char* kWhileRunning = " while it ran the component";
constexpr const char* kBeforeResult = " before the component's result came back";
constexpr const char* kOutOfMemory = "; it may have run out of memory";
constexpr const char* kInterrupted = ": the run was interrupted";
constexpr const char* kPoolStopped =
    "' lost its run: its process pool stopped before a worker ran it.";

using Clock = std::chrono::steady_clock;
using corvel::attr_get;
using corvel::attr_set;

Clock::duration span(double seconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

py::dict watch_state() { return py::reinterpret_borrow<py::dict>(global(kPoolWatch)); }

// ---- the worker's side ----------------------------------------------------------------------

// One datagram to the watch; a watch that is gone or does not take it within a second loses
// only its knowledge of this run.
void report(const std::string& address, const std::string& message) {
    py::gil_scoped_release nogil;
    sockaddr_un to{};
    if (address.size() > sizeof(to.sun_path)) return;
    to.sun_family = AF_UNIX;
    std::memcpy(to.sun_path, address.data(), address.size());
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    timeval limit{kSendTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    (void)sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
                 length);
    close(fd);
}

// A job interrupted by SIGINT (the front end's interrupt reaches the kernel's whole process
// group): the worker dies of that signal, as the standard pool lets it die anyway, so that the
// watch can tell the run was interrupted. Buffered output goes first.
void die_of_sigint() {
    for (const char* stream : {"stdout", "stderr"}) {
        try {
            py::object file = global(kSys).attr(stream);
            if (!file.is_none()) file.attr("flush")();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    signal(SIGINT, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, SIGINT);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    kill(getpid(), SIGINT);
}

py::object pool_job(py::args arguments) {
    if (arguments.size() < 3) corvel::raise_type_error("_pool_job needs address, token and func");
    const std::string address = py::bytes(arguments[0]).cast<std::string>();
    const std::string token = py::str(arguments[1]).cast<std::string>();
    py::object func = arguments[2];
    py::tuple rest(arguments.size() - 3);
    for (std::size_t i = 3; i < arguments.size(); ++i) rest[i - 3] = arguments[i];
    report(address, kStarted + token);
    py::object result;
    try {
        result = func(*rest);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_KeyboardInterrupt)) die_of_sigint();
        // The pool hands an Exception back as the job's error; anything else ends the worker.
        if (e.matches(PyExc_Exception)) report(address, kDone + token);
        throw;
    }
    report(address, kDone + token);
    return result;
}

// ---- the kernel's side: registering runs ----------------------------------------------------

// Whether the watch can follow the workers of `process_pool`: a standard process pool (not its
// thread pool, whose workers cannot die alone).
bool watchable(py::handle process_pool) {
    py::object pools = global(kPoolModule);
    return corvel::is_instance(process_pool, pools.attr("Pool")) &&
           !corvel::is_instance(process_pool, pools.attr("ThreadPool")) &&
           corvel::has_attr(process_pool, kPoolWorkers.text()) &&
           corvel::has_attr(process_pool, kPoolState.text());
}

std::string random_hex() {
    std::random_device source;
    std::string text;
    const char* digits = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) text += digits[source() % 16];
    return text;
}

// The watch of this process, its thread started when it is not running; returns its address.
py::object running_watch() {
    py::dict state = watch_state();
    py::object pid = global(kOs).attr("getpid")();
    if (!py::object(state["pid"]).equal(pid)) {
        // A forked child: its parent's thread does not run here, and its runs are not ours.
        state["runs"] = py::dict();
        state["thread"] = py::none();
        state["socket"] = py::none();
        state["address"] = py::none();
        state["pid"] = pid;
    }
    py::object thread = state["thread"];
    if (!thread.is_none() && corvel::truthy(thread.attr("is_alive")())) return state["address"];
    py::object sockets = global(kSocketModule);
    py::object receiver =
        sockets.attr("socket")(sockets.attr("AF_UNIX"), sockets.attr("SOCK_DGRAM"));
    try {
        // The kernel names each datagram's sender, so a report is believed only from a worker.
        receiver.attr("setsockopt")(sockets.attr("SOL_SOCKET"), sockets.attr("SO_PASSCRED"), 1);
        const std::string name = std::string(1, '\0') + kAddressPrefix +
                                 std::to_string(pid.cast<long>()) + "-" + random_hex();
        py::bytes address(name);
        receiver.attr("bind")(address);
        state["socket"] = receiver;
        state["address"] = address;
        state["stop"] = false;
        thread = global(kThreading)
                     .attr("Thread")(py::arg("target") = global(kWatchPools),
                                     py::arg("name") = kThreadName, py::arg("daemon") = true);
        state["thread"] = thread;
        thread.attr("start")();
    } catch (...) {
        state["thread"] = py::none();
        state["socket"] = py::none();
        receiver.attr("close")();
        throw;
    }
    return state["address"];
}

}  // namespace

py::object apply_watched(py::handle self, py::handle process_pool, py::object func, py::tuple args,
                         py::object callback, py::object error_callback) {
    py::object apply = process_pool.attr("apply_async");
    if (!watchable(process_pool)) {
        return apply(py::arg("func") = func, py::arg("args") = args, py::arg("callback") = callback,
                     py::arg("error_callback") = error_callback);
    }
    py::object address = running_watch();
    py::dict state = watch_state();
    py::dict runs = state["runs"];
    py::object token = state.attr("get")("next", 0);
    state["next"] = token + py::int_(1);
    py::list entry;
    entry.append(process_pool);
    entry.append(py::none());
    entry.append(error_callback);
    entry.append(attr_get(self, kNameField));
    runs[token] = entry;
    py::object job = global(kPartial)(global(kPoolJob), address, token, func);
    try {
        py::object handle =
            apply(py::arg("func") = job, py::arg("args") = args, py::arg("callback") = callback,
                  py::arg("error_callback") = error_callback);
        entry[1] = handle;
        return handle;
    } catch (...) {
        runs.attr("pop")(token, py::none());
        throw;
    }
}

namespace {

// ---- the kernel's side: the thread ----------------------------------------------------------

struct Report {
    long token = 0;
    bool done = false;
    Clock::time_point seen;
};

struct Followed {
    py::object process;
    py::object pool;
    long pid = 0;
    int fd = -1;
    bool fired = false;
};

struct Suspect {
    Clock::time_point deadline;
    std::string message;
};

// What happened to a worker, from its exit code, for the run's error.
std::string how_it_ended(long exitcode, const char* when) {
    if (exitcode >= 0) return "the worker exited with code " + std::to_string(exitcode) + when;
    const long number = -exitcode;
    std::string name = "signal " + std::to_string(number);
    try {
        name = corvel::message_text(global(kSignal).attr("Signals")(number).attr("name"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
    }
    std::string text = "the worker was killed by " + name + when;
    if (number == SIGKILL) text += kOutOfMemory;
    if (number == SIGINT) text += kInterrupted;
    return text;
}

std::string lost_worker(py::handle entry, long pid, const std::string& how) {
    return kComponent + corvel::message_text(py::reinterpret_borrow<py::list>(entry)[3]) +
           kLostWorker + std::to_string(pid) + "): " + how + ".";
}

bool finished(py::handle entry) {
    py::object handle = py::reinterpret_borrow<py::list>(entry)[1];
    return !handle.is_none() && corvel::truthy(handle.attr("ready")());
}

// Ends the run `token` FAILED through its own error callback; the run leaves the watch.
void fail(py::dict runs, py::handle token, const std::string& message) {
    py::object entry = runs.attr("pop")(token, py::none());
    if (entry.is_none()) return;
    try {
        py::object error = py::reinterpret_steal<py::object>(
            PyObject_CallFunction(PyExc_RuntimeError, "s", message.c_str()));
        if (!error) throw py::error_already_set();
        py::reinterpret_borrow<py::list>(entry)[2](error);
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("ending a run whose pool worker died");
    }
}

// Reads every datagram waiting on `fd`: reports go to `reports`; a stop from this very process
// sets `stop`. Returns whether a report came from a process that is not a followed worker.
bool drain(int fd, std::unordered_map<long, Report>& reports,
           const std::unordered_set<long>& workers, bool& stop) {
    bool unknown = false;
    const pid_t self = getpid();
    const uid_t user = getuid();
    for (;;) {
        char data[64];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        iovec part{data, sizeof data};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t got = recvmsg(fd, &message, MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EINTR) continue;
            return unknown;
        }
        const cmsghdr* header = CMSG_FIRSTHDR(&message);
        if (got < 1 || header == nullptr || header->cmsg_level != SOL_SOCKET ||
            header->cmsg_type != SCM_CREDENTIALS) {
            continue;
        }
        ucred sender;
        std::memcpy(&sender, CMSG_DATA(header), sizeof sender);
        if (sender.uid != user) continue;
        if (data[0] == kStop) {
            if (sender.pid == self) stop = true;
            continue;
        }
        if (data[0] != kStarted && data[0] != kDone) continue;
        const std::string digits(data + 1, static_cast<std::size_t>(got) - 1);
        if (digits.empty() || digits.size() > 18 ||
            digits.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const bool known = workers.count(sender.pid) != 0;
        if (!known && reports.count(sender.pid) == 0 && reports.size() >= kMaxReports) continue;
        Report& entry = reports[sender.pid];
        entry.token = std::stol(digits);
        entry.done = data[0] == kDone;
        entry.seen = Clock::now();
        if (!known) unknown = true;
    }
}

class Watch {
  public:
    explicit Watch(py::object receiver)
        : receiver_(std::move(receiver)), fd_(receiver_.attr("fileno")().cast<int>()) {}

    // The thread's loop; returns when the watch stops.
    void run() {
        Clock::time_point idle_since = Clock::now();
        bool idle = false;
        for (;;) {
            py::dict state = watch_state();
            if (stop_ || corvel::truthy(state.attr("get")("stop", false)) ||
                !py::object(state["socket"]).is(receiver_)) {
                break;
            }
            py::dict runs = state["runs"];
            look(runs);
            const Clock::time_point now = Clock::now();
            if (runs.empty()) {
                if (!idle) idle_since = now;
                idle = true;
                if (now - idle_since >= span(kIdleLinger)) break;
            } else {
                idle = false;
            }
            Clock::time_point wake = now + span(idle ? kIdleLinger : kPeriod);
            if (idle) wake = idle_since + span(kIdleLinger);
            for (const auto& suspect : suspects_) wake = std::min(wake, suspect.second.deadline);
            wait_until(wake);
        }
        finish();
    }

  private:
    // One look at the pools, with the GIL: finished runs leave, new workers are followed,
    // ended workers end their runs.
    void look(py::dict runs) {
        // Reports sent just before a worker ended are read before its end is looked at.
        drain(fd_, reports_, pids_, stop_);
        py::list tokens = py::reinterpret_steal<py::list>(PyDict_Keys(runs.ptr()));
        std::vector<py::object> pools;
        for (py::handle token : tokens) {
            py::object entry = runs.attr("get")(token);
            if (entry.is_none()) continue;
            if (finished(entry)) {
                runs.attr("pop")(token, py::none());
                suspects_.erase(token.cast<long>());
                continue;
            }
            py::object pool = py::reinterpret_borrow<py::list>(entry)[0];
            bool seen = false;
            for (const auto& known : pools) seen = seen || known.is(pool);
            if (!seen) pools.push_back(pool);
        }
        follow(pools);
        const Clock::time_point now = Clock::now();
        // Reports of processes that never turned out to be workers go.
        for (auto it = reports_.begin(); it != reports_.end();) {
            if (pids_.count(it->first) == 0 && now - it->second.seen > span(kUnknownReportLife)) {
                it = reports_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = followed_.begin(); it != followed_.end();) {
            py::object exitcode = it->process.attr("exitcode");
            if (exitcode.is_none()) {
                ++it;
                continue;
            }
            ended(runs, *it, exitcode.cast<long>());
            pids_.erase(it->pid);
            it = followed_.erase(it);
        }
        stopped_pools(runs, pools);
        for (auto it = suspects_.begin(); it != suspects_.end();) {
            py::int_ token(it->first);
            py::object entry = runs.attr("get")(token);
            if (entry.is_none()) {
                it = suspects_.erase(it);
            } else if (now >= it->second.deadline) {
                fail(runs, token, it->second.message);
                it = suspects_.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Follows the workers of `pools` that it does not follow yet.
    void follow(const std::vector<py::object>& pools) {
        for (const auto& pool : pools) {
            py::list workers = py::reinterpret_steal<py::list>(
                PySequence_List(attr_get(pool, kPoolWorkers).ptr()));
            if (!workers) throw py::error_already_set();
            for (py::handle process : workers) {
                py::object pid = process.attr("pid");
                if (pid.is_none()) continue;
                const long number = pid.cast<long>();
                if (pids_.count(number) != 0) continue;
                Followed entry;
                entry.process = py::reinterpret_borrow<py::object>(process);
                entry.pool = pool;
                entry.pid = number;
                try {
                    entry.fd = process.attr("sentinel").cast<int>();
                } catch (py::error_already_set& e) {
                    // A closed process object: nothing left to wait on.
                    if (!e.matches(PyExc_ValueError)) throw;
                    continue;
                }
                followed_.push_back(std::move(entry));
                pids_.insert(number);
            }
        }
    }

    // The worker `worker` ended with `exitcode`: the run it reported, if still pending, is lost
    // (at once when it ended inside the job; after a grace for the result when it ended after).
    void ended(py::dict runs, const Followed& worker, long exitcode) {
        auto found = reports_.find(worker.pid);
        if (found == reports_.end()) return;
        const Report seen = found->second;
        reports_.erase(found);
        py::int_ token(seen.token);
        py::object entry = runs.attr("get")(token);
        if (entry.is_none()) return;
        if (!py::object(py::reinterpret_borrow<py::list>(entry)[0]).is(worker.pool) ||
            finished(entry))
            return;
        if (!seen.done) {
            fail(runs, token,
                 lost_worker(entry, worker.pid, how_it_ended(exitcode, kWhileRunning)));
            return;
        }
        suspects_[seen.token] =
            Suspect{Clock::now() + span(kResultGrace),
                    lost_worker(entry, worker.pid, how_it_ended(exitcode, kBeforeResult))};
    }

    // Runs of a pool that no longer runs (closed or terminated) and has no live worker left
    // cannot end by themselves: they are lost.
    void stopped_pools(py::dict runs, const std::vector<py::object>& pools) {
        for (const auto& pool : pools) {
            if (corvel::text_equals(attr_get(pool, kPoolState), "RUN")) continue;
            py::list workers = py::reinterpret_steal<py::list>(
                PySequence_List(attr_get(pool, kPoolWorkers).ptr()));
            if (!workers) throw py::error_already_set();
            bool alive = false;
            for (py::handle process : workers) {
                alive = alive || process.attr("exitcode").is_none();
            }
            if (alive) continue;
            py::list tokens = py::reinterpret_steal<py::list>(PyDict_Keys(runs.ptr()));
            for (py::handle token : tokens) {
                py::object entry = runs.attr("get")(token);
                if (entry.is_none() || suspects_.count(token.cast<long>()) != 0) continue;
                if (!py::object(py::reinterpret_borrow<py::list>(entry)[0]).is(pool) ||
                    finished(entry)) {
                    continue;
                }
                fail(runs, token,
                     kComponent + corvel::message_text(py::reinterpret_borrow<py::list>(entry)[3]) +
                         kPoolStopped);
            }
        }
    }

    // Waits without the GIL until `wake`, a worker's sentinel fires or a report comes from a
    // process that is not followed yet.
    void wait_until(Clock::time_point wake) {
        std::vector<pollfd> fds;
        fds.push_back(pollfd{fd_, POLLIN, 0});
        bool reap_soon = false;
        for (const auto& worker : followed_) {
            if (worker.fired) {
                reap_soon = true;
                continue;
            }
            fds.push_back(pollfd{worker.fd, POLLIN, 0});
        }
        if (reap_soon) wake = std::min(wake, Clock::now() + span(kReapPause));
        std::vector<std::size_t> fired;
        {
            py::gil_scoped_release nogil;
            for (;;) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now());
                const int timeout = left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
                for (auto& entry : fds) entry.revents = 0;
                const int ready = poll(fds.data(), fds.size(), timeout);
                if (ready < 0 && errno != EINTR) break;
                if (ready <= 0) {
                    if (Clock::now() >= wake) break;
                    continue;
                }
                bool unknown = false;
                if (fds[0].revents != 0) unknown = drain(fd_, reports_, pids_, stop_);
                for (std::size_t i = 1; i < fds.size(); ++i) {
                    if (fds[i].revents != 0) fired.push_back(i);
                }
                if (unknown || stop_ || !fired.empty()) break;
            }
        }
        // The followed list did not change while the GIL was released: index i of fds is the
        // i-th worker that was not fired then.
        std::size_t index = 0;
        std::size_t next = 0;
        for (auto& worker : followed_) {
            if (worker.fired) continue;
            ++index;
            if (next < fired.size() && fired[next] == index) {
                worker.fired = true;
                ++next;
            }
        }
    }

    void finish() {
        py::dict state = watch_state();
        if (py::object(state["socket"]).is(receiver_)) {
            state["thread"] = py::none();
            state["socket"] = py::none();
            state["address"] = py::none();
        }
        followed_.clear();
        receiver_.attr("close")();
    }

    py::object receiver_;
    int fd_;
    bool stop_ = false;
    std::unordered_map<long, Report> reports_;
    std::vector<Followed> followed_;
    std::unordered_set<long> pids_;
    std::unordered_map<long, Suspect> suspects_;
};

void watch_pools() {
    py::object receiver = watch_state()["socket"];
    if (receiver.is_none()) return;
    try {
        Watch(receiver).run();
    } catch (py::error_already_set& e) {
        // A failure of the watch must not take the thread's exception to the kernel's stderr
        // as an unhandled thread error without saying what it was.
        e.discard_as_unraisable("watching the workers of process pools");
        py::dict state = watch_state();
        if (py::object(state["socket"]).is(receiver)) {
            state["thread"] = py::none();
            state["socket"] = py::none();
            state["address"] = py::none();
        }
        receiver.attr("close")();
    }
}

void stop_pool_watch() {
    py::dict state = watch_state();
    py::object thread = state["thread"];
    py::object address = state["address"];
    state["stop"] = true;
    if (thread.is_none() || address.is_none()) return;
    report(address.cast<std::string>(), std::string(1, kStop));
    thread.attr("join")(kStopWait);
}

}  // namespace

void def_pool_watch(py::module_& m) {
    corvel::attr_set(m, kPoolModule, py::module_::import("multiprocessing.pool"));
    corvel::attr_set(m, kSocketModule, py::module_::import("socket"));
    corvel::attr_set(m, kThreading, py::module_::import("threading"));
    corvel::attr_set(m, kAtexit, py::module_::import("atexit"));
    py::dict state;
    state["runs"] = py::dict();
    state["thread"] = py::none();
    state["socket"] = py::none();
    state["address"] = py::none();
    state["pid"] = py::module_::import("os").attr("getpid")();
    state["stop"] = false;
    state["next"] = 0;
    corvel::attr_set(m, kPoolWatch, state);
    corvel::def(m, kPoolJob.text(), "address, token, func, *args", kPoolJobDoc, &pool_job);
    corvel::def(m, kWatchPools.text(), "", kWatchPoolsDoc, &watch_pools);
    corvel::def(m, kStopPoolWatch.text(), "", kStopPoolWatchDoc, &stop_pool_watch);
    m.attr(kAtexit.text()).attr("register")(m.attr(kStopPoolWatch.text()));
}

}  // namespace corvel_graph_node

// The pool watch: ends an asynchronous run of a component FAILED when the pool worker that runs
// it dies.
//
// The standard process pool replaces a worker that dies and forgets the job it was running, so
// no callback would ever end that run. Each job queued on such a pool is wrapped in _pool_job,
// which writes into a slot of this process's board (a small shared memory file that the worker
// maps once) which worker runs which run, and whether the job has its result. One thread per
// process, _watch_pools, waits on the sentinels of the workers of the pools that have runs
// pending. A worker that dies while it runs a job ends that run through the run's own error
// callback, with a RuntimeError that says how the worker ended; a pool that stopped before any
// worker took a run ends that run too. The board costs the job two memory writes: no system
// call and no wake-up of the kernel's threads.
//
// The watch's state is the module global _pool_watch (a dict): "runs" maps a run's token to
// [pool, handle, error callback, component name]; "board" (an mmap) and "board_fd" (the memfd
// kept open, which workers open as "path") are this process's board; "thread" is the running
// thread; "pid" is the process they belong to (a forked child starts afresh); "stop" ends the
// thread; a worker keeps the boards it mapped in "boards". The thread ends by itself once no
// run has been pending for kIdleLinger seconds, and at interpreter exit.
#include <corvel/support/pybind.hpp>

#include <corvel/support/classes.hpp>
#include <corvel/support/clock.hpp>
#include <corvel/support/containers.hpp>
#include <corvel/support/errors.hpp>
#include <corvel/support/modules.hpp>
#include <corvel/support/names.hpp>
#include <corvel/support/values.hpp>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pool_road.hpp"

namespace corvel_pool_road {

namespace {

const corvel::Name kOs{"os"};
const corvel::Name kSys{"sys"};
const corvel::Name kSignal{"signal"};
const corvel::Name kPartial{"partial"};
const corvel::Name kPoolWatch{"_pool_watch"};
const corvel::Name kPoolJob{"_pool_job"};
const corvel::Name kWatchPools{"_watch_pools"};
const corvel::Name kStopPoolWatch{"_stop_pool_watch"};
const corvel::Name kPoolModule{"_multiprocessing_pool"};
const corvel::Name kMmap{"mmap"};
const corvel::Name kThreading{"threading"};
const corvel::Name kAtexit{"atexit"};
// The pool's own fields that the watch reads: its worker processes and whether it still runs.
const corvel::Name kPoolWorkers{"_pool"};
const corvel::Name kPoolState{"_state"};

constexpr const char* kPoolJobDoc =
    "Run func(*args) in a pool worker, noting in slot token of the pool watch's board at path "
    "that this worker runs the run token, and when the job has its result.";
constexpr const char* kWatchPoolsDoc =
    "The pool watch's thread: ends FAILED the runs whose pool worker dies before it hands back "
    "their result.";
constexpr const char* kStopPoolWatchDoc = "Stop the pool watch's thread and wait for it briefly.";
constexpr const char* kApplyWatchedDoc =
    "Queue func(*args) on process_pool with apply_async(func=, args=, callback=, "
    "error_callback=). On a standard process pool the job goes as func wrapped so that the pool "
    "watch learns which worker runs it; when that worker dies before the job hands back its "
    "result (or the pool stops before any worker took the job), the watch calls error_callback "
    "with a RuntimeError that says how the worker ended, naming the component name. Any other "
    "pool gets func itself.";

constexpr const char* kThreadName = "corvel-pool-watch";
constexpr const char* kBoardName = "corvel-pool-watch";
// A board slot: the run's token, then the worker's pid times two, plus one once the job has its
// result. Run t has slot t % kSlots: a run would lose its slot only to the kSlots-th run queued
// after it while it still waits.
struct Slot {
    std::int64_t token;
    std::int64_t worker;
};
constexpr std::size_t kSlots = 16384;
// How often the watch looks at its pools when no worker has ended meanwhile (new workers, a
// stopped pool, finished runs, a stop).
constexpr double kPeriod = 0.25;
// How long the thread stays once no run is pending, so that back-to-back runs reuse it.
constexpr double kIdleLinger = 2.0;
// A worker that ended after its job had its result: how long the pool may take to hand that
// result back before the run counts as lost.
constexpr double kResultGrace = 10.0;
// A worker whose sentinel fired is looked at again this soon until it has an exit code.
constexpr double kReapPause = 0.01;
// How long interpreter exit waits for the thread.
constexpr double kStopWait = 2.0;

constexpr const char* kComponent = "Component '";
constexpr const char* kLostWorker = "' lost its pool worker (pid ";
constexpr const char* kWhileRunning = " while it ran the component";
constexpr const char* kBeforeResult = " before the component's result came back";
constexpr const char* kOutOfMemory = "; it may have run out of memory";
constexpr const char* kInterrupted = ": the run was interrupted";
constexpr const char* kVanished = "the worker ended while it ran the component";
constexpr const char* kPoolStopped =
    "' lost its run: its process pool stopped before a worker ran it.";

using Clock = std::chrono::steady_clock;
using corvel::attr_get;

py::dict watch_state() { return py::reinterpret_borrow<py::dict>(global(kPoolWatch)); }

// The slots of a board (an mmap object), for as long as `view` is held.
class Board {
  public:
    explicit Board(py::handle board) {
        if (PyObject_GetBuffer(board.ptr(), &view_, PyBUF_WRITABLE) != 0) {
            throw py::error_already_set();
        }
    }
    ~Board() { PyBuffer_Release(&view_); }
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    Slot* slot(long token) const {
        return static_cast<Slot*>(view_.buf) + static_cast<std::size_t>(token) % kSlots;
    }

  private:
    Py_buffer view_{};
};

// ---- the worker's side ----------------------------------------------------------------------

// The board at `path` as this worker maps it (once); None when it cannot be opened (the watch
// then cannot tell this run's worker, and the run goes on unwatched).
py::object worker_board(py::handle path) {
    py::dict state = watch_state();
    py::object boards = corvel::item_or_none(state, "boards");
    if (boards.is_none()) {
        boards = py::dict();
        state["boards"] = boards;
    }
    py::object board = corvel::item_or_none(boards, path);
    if (!board.is_none()) return board;
    py::object os = global(kOs);
    try {
        py::object fd = os.attr("open")(path, os.attr("O_RDWR"));
        try {
            board = global(kMmap).attr("mmap")(fd, kSlots * sizeof(Slot));
        } catch (...) {
            os.attr("close")(fd);
            throw;
        }
        os.attr("close")(fd);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) throw;
        board = py::none();
    }
    boards[path] = board;
    return board;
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
    if (arguments.size() < 3) corvel::raise_type_error("_pool_job needs path, token and func");
    py::object board = worker_board(arguments[0]);
    const long token = arguments[1].cast<long>();
    py::object func = arguments[2];
    py::tuple rest(arguments.size() - 3);
    for (std::size_t i = 3; i < arguments.size(); ++i) rest[i - 3] = arguments[i];
    const std::int64_t worker = static_cast<std::int64_t>(getpid()) * 2;
    auto note = [&](std::int64_t value) {
        if (board.is_none()) return;
        Board slots(board);
        Slot* slot = slots.slot(token);
        __atomic_store_n(&slot->worker, value, __ATOMIC_RELEASE);
        __atomic_store_n(&slot->token, static_cast<std::int64_t>(token), __ATOMIC_RELEASE);
    };
    note(worker);
    py::object result;
    try {
        result = func(*rest);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_KeyboardInterrupt)) die_of_sigint();
        // The pool hands an Exception back as the job's error; anything else ends the worker.
        if (e.matches(PyExc_Exception)) note(worker + 1);
        throw;
    }
    note(worker + 1);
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

// This process's board, made on first use: a memfd that workers open through /proc.
void make_board(py::dict state, py::handle pid) {
    py::object os = global(kOs);
    py::object fd = os.attr("memfd_create")(kBoardName, os.attr("MFD_CLOEXEC"));
    try {
        os.attr("ftruncate")(fd, kSlots * sizeof(Slot));
        state["board"] = global(kMmap).attr("mmap")(fd, kSlots * sizeof(Slot));
    } catch (...) {
        os.attr("close")(fd);
        throw;
    }
    state["board_fd"] = fd;
    state["path"] = py::str("/proc/{}/fd/{}").format(pid, fd);
}

// The watch of this process, its board made and its thread started when they are missing.
void running_watch() {
    py::dict state = watch_state();
    py::object pid = global(kOs).attr("getpid")();
    if (!py::object(state["pid"]).equal(pid)) {
        // A forked child: its parent's thread does not run here, its runs and its board are
        // not ours (the child's copy of the board's descriptor stays with the child's exit).
        state["runs"] = py::dict();
        state["thread"] = py::none();
        state["board"] = py::none();
        state["pid"] = pid;
    }
    if (py::object(state["board"]).is_none()) make_board(state, pid);
    py::object thread = state["thread"];
    if (!thread.is_none() && corvel::truthy(thread.attr("is_alive")())) return;
    state["stop"] = false;
    thread = global(kThreading)
                 .attr("Thread")(py::arg("target") = global(kWatchPools),
                                 py::arg("name") = kThreadName, py::arg("daemon") = true);
    state["thread"] = thread;
    try {
        thread.attr("start")();
    } catch (...) {
        state["thread"] = py::none();
        throw;
    }
}

py::object apply_watched(py::object process_pool, py::object func, py::tuple args,
                         py::object callback, py::object error_callback, py::object name) {
    py::object apply = process_pool.attr("apply_async");
    if (!watchable(process_pool)) {
        return apply(py::arg("func") = func, py::arg("args") = args, py::arg("callback") = callback,
                     py::arg("error_callback") = error_callback);
    }
    running_watch();
    py::dict state = watch_state();
    py::dict runs = state["runs"];
    // Tokens start at 1: an untouched slot (all zero) matches no run.
    py::object token = py::reinterpret_borrow<py::object>(state["next"]) + py::int_(1);
    state["next"] = token;
    py::list entry;
    entry.append(process_pool);
    entry.append(py::none());
    entry.append(error_callback);
    entry.append(name);
    runs[token] = entry;
    py::object job = global(kPartial)(global(kPoolJob), state["path"], token, func);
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

// ---- the kernel's side: the thread ----------------------------------------------------------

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

py::object entry_item(py::handle entry, std::size_t index) {
    return py::reinterpret_borrow<py::list>(entry)[index];
}

std::string lost_worker(py::handle entry, long pid, const std::string& how) {
    return kComponent + corvel::message_text(entry_item(entry, 3)) + kLostWorker +
           std::to_string(pid) + "): " + how + ".";
}

bool finished(py::handle entry) {
    py::object handle = entry_item(entry, 1);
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
        entry_item(entry, 2)(error);
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("ending a run whose pool worker died");
    }
}

// What the board says of run `token`: the pid of the worker that runs it (0: none yet) and
// whether its job has its result.
std::pair<long, bool> worker_of(const Board& board, long token) {
    const Slot* slot = board.slot(token);
    if (__atomic_load_n(&slot->token, __ATOMIC_ACQUIRE) != token) return {0, false};
    const std::int64_t worker = __atomic_load_n(&slot->worker, __ATOMIC_ACQUIRE);
    return {static_cast<long>(worker / 2), (worker % 2) != 0};
}

class Watch {
  public:
    // The thread's loop; returns when the watch stops.
    void run() {
        Clock::time_point idle_since = Clock::now();
        bool idle = false;
        for (;;) {
            py::dict state = watch_state();
            if (corvel::truthy(state.attr("get")("stop", false))) break;
            py::dict runs = state["runs"];
            look(runs, state["board"]);
            const Clock::time_point now = Clock::now();
            if (runs.empty()) {
                if (!idle) idle_since = now;
                idle = true;
                if (now - idle_since >= corvel::steady_span(kIdleLinger)) {
                    // Ends under the GIL, so a run queued from now on starts a new thread.
                    state["thread"] = py::none();
                    break;
                }
            } else {
                idle = false;
            }
            Clock::time_point wake = now + corvel::steady_span(kPeriod);
            for (const auto& suspect : suspects_) wake = std::min(wake, suspect.second.deadline);
            wait_until(wake);
        }
        followed_.clear();
    }

  private:
    // One look at the pools, with the GIL: finished runs leave, new workers are followed,
    // ended workers end their runs.
    void look(py::dict runs, py::handle board_object) {
        Board board(board_object);
        py::list tokens = corvel::copy_list(runs);
        std::vector<py::object> pools;
        for (py::handle token : tokens) {
            py::object entry = corvel::item_or_none(runs, token);
            if (entry.is_none()) continue;
            if (finished(entry)) {
                runs.attr("pop")(token, py::none());
                suspects_.erase(token.cast<long>());
                continue;
            }
            py::object pool = entry_item(entry, 0);
            bool seen = false;
            for (const auto& known : pools) seen = seen || known.is(pool);
            if (!seen) pools.push_back(pool);
        }
        follow(pools);
        for (auto it = followed_.begin(); it != followed_.end();) {
            py::object exitcode = it->process.attr("exitcode");
            if (exitcode.is_none()) {
                ++it;
                continue;
            }
            ended(runs, board, *it, exitcode.cast<long>());
            pids_.erase(it->pid);
            it = followed_.erase(it);
        }
        vanished(runs, board);
        stopped_pools(runs, pools);
        const Clock::time_point now = Clock::now();
        for (auto it = suspects_.begin(); it != suspects_.end();) {
            py::int_ token(it->first);
            if (corvel::item_or_none(runs, token).is_none()) {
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
            py::list workers = corvel::copy_list(attr_get(pool, kPoolWorkers));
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

    // The worker `worker` ended with `exitcode`: the run it was running, if still pending, is
    // lost (at once when it ended inside the job; after a grace for the result when it ended
    // after the job had its result).
    void ended(py::dict runs, const Board& board, const Followed& worker, long exitcode) {
        py::list tokens = corvel::copy_list(runs);
        for (py::handle token : tokens) {
            py::object entry = corvel::item_or_none(runs, token);
            if (entry.is_none() || !entry_item(entry, 0).is(worker.pool)) continue;
            const auto [pid, done] = worker_of(board, token.cast<long>());
            if (pid != worker.pid || finished(entry)) continue;
            if (!done) {
                fail(runs, token,
                     lost_worker(entry, worker.pid, how_it_ended(exitcode, kWhileRunning)));
                continue;
            }
            suspects_[token.cast<long>()] =
                Suspect{corvel::deadline_after(kResultGrace),
                        lost_worker(entry, worker.pid, how_it_ended(exitcode, kBeforeResult))};
        }
    }

    // A run whose worker the watch never followed (started and gone between two looks, its
    // end already collected by the pool): that worker is gone when no process has its pid.
    void vanished(py::dict runs, const Board& board) {
        py::list tokens = corvel::copy_list(runs);
        for (py::handle token : tokens) {
            const auto [pid, done] = worker_of(board, token.cast<long>());
            if (pid <= 0 || done || pids_.count(pid) != 0) continue;
            if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
            py::object entry = corvel::item_or_none(runs, token);
            if (entry.is_none() || finished(entry)) continue;
            fail(runs, token, lost_worker(entry, pid, kVanished));
        }
    }

    // Runs of a pool that no longer runs (closed or terminated) and has no live worker left
    // cannot end by themselves: they are lost.
    void stopped_pools(py::dict runs, const std::vector<py::object>& pools) {
        for (const auto& pool : pools) {
            if (corvel::text_equals(attr_get(pool, kPoolState), "RUN")) continue;
            py::list workers = corvel::copy_list(attr_get(pool, kPoolWorkers));
            bool alive = false;
            for (py::handle process : workers) {
                alive = alive || process.attr("exitcode").is_none();
            }
            if (alive) continue;
            py::list tokens = corvel::copy_list(runs);
            for (py::handle token : tokens) {
                py::object entry = corvel::item_or_none(runs, token);
                if (entry.is_none() || suspects_.count(token.cast<long>()) != 0) continue;
                if (!entry_item(entry, 0).is(pool) || finished(entry)) continue;
                fail(runs, token,
                     kComponent + corvel::message_text(entry_item(entry, 3)) + kPoolStopped);
            }
        }
    }

    // Waits without the GIL until `wake` or until a followed worker's sentinel fires.
    void wait_until(Clock::time_point wake) {
        std::vector<pollfd> fds;
        std::vector<Followed*> polled;
        for (auto& worker : followed_) {
            if (worker.fired) {
                wake = std::min(wake, corvel::deadline_after(kReapPause));
                continue;
            }
            fds.push_back(pollfd{worker.fd, POLLIN, 0});
            polled.push_back(&worker);
        }
        {
            py::gil_scoped_release nogil;
            for (;;) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now());
                const int timeout = left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
                const int ready = poll(fds.data(), fds.size(), timeout);
                if (ready > 0 || Clock::now() >= wake) break;
                if (ready < 0 && errno != EINTR) break;
            }
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents != 0) polled[i]->fired = true;
        }
    }

    std::vector<Followed> followed_;
    std::unordered_set<long> pids_;
    std::unordered_map<long, Suspect> suspects_;
};

void watch_pools() {
    try {
        Watch().run();
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("watching the workers of process pools");
        watch_state()["thread"] = py::none();
    }
}

void stop_pool_watch() {
    py::dict state = watch_state();
    py::object thread = state["thread"];
    state["stop"] = true;
    if (!thread.is_none()) thread.attr("join")(kStopWait);
}

}  // namespace

void def_pool_watch(py::module_& m) {
    // multiprocessing.pool first: its exit handler is registered before the watch's stop
    // below, so the watch stops before the pools' workers are ended at exit.
    corvel::attr_set(m, kPoolModule, py::module_::import("multiprocessing.pool"));
    corvel::attr_set(m, kOs, py::module_::import("os"));
    corvel::attr_set(m, kSys, py::module_::import("sys"));
    corvel::attr_set(m, kSignal, py::module_::import("signal"));
    corvel::attr_set(m, kPartial, py::module_::import("functools").attr(kPartial.handle()));
    corvel::attr_set(m, kMmap, py::module_::import("mmap"));
    corvel::attr_set(m, kThreading, py::module_::import("threading"));
    corvel::attr_set(m, kAtexit, py::module_::import("atexit"));
    py::dict state;
    state["runs"] = py::dict();
    state["thread"] = py::none();
    state["board"] = py::none();
    state["pid"] = py::module_::import("os").attr("getpid")();
    state["stop"] = false;
    state["next"] = 0;
    corvel::attr_set(m, kPoolWatch, state);
    corvel::def(m, kPoolJob.text(), "path, token, func, *args", kPoolJobDoc, &pool_job);
    corvel::def(m, kWatchPools.text(), "", kWatchPoolsDoc, &watch_pools);
    corvel::def(m, kStopPoolWatch.text(), "", kStopPoolWatchDoc, &stop_pool_watch);
    corvel::def(m, "_apply_watched", corvel::from_args, kApplyWatchedDoc, &apply_watched,
                py::arg("process_pool"), py::arg("func"), py::arg("args"), py::arg("callback"),
                py::arg("error_callback"), py::arg("name"));
    m.attr(kAtexit.text()).attr("register")(m.attr(kStopPoolWatch.text()));
}

}  // namespace corvel_pool_road

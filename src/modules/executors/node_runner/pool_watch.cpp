// The pool watch, the kernel's side: a component's run queued on a process pool is watched from
// its submission to its end, so that whatever dies, the run ends FAILED with the true reason and
// its handle ends with it.
//
// The standard process pool replaces a worker that dies and forgets the job it held: no callback
// would ever end that run, and its handle (the pool's AsyncResult) would never be ready. So each
// run gets a slot of this process's board (pool_board.hpp) for as long as it is pending, and its
// job goes wrapped (the worker's side is the module corvel_core._pool_worker): the worker that
// takes the job notes in the slot that it holds the run, while it is still unpickling the job,
// and again once the job has its result. One thread per process, _watch_pools, follows the
// workers of the pools that have runs pending and waits on their sentinels; a worker's first
// note rings the watch's doorbell (a pipe), and that worker goes on with the run only once the
// watch has marked the note as followed: the watch then holds the worker's process object, whose
// exit code it can read whenever the worker ends, also after the pool has reaped and forgotten
// the worker (a new fork worker can take its first job before its pool has even listed it). A
// run is thus queued, held by a known worker, or ended. When the worker that holds a run dies
// before the job has its result, or the pool stops with the run still queued, the watch ends the
// run as the pool ends a failed job (AsyncResult._set): the run's error callback gets a
// RuntimeError that says how the worker ended, get() raises it, and the job leaves the pool's
// cache, so that the pool can close and join and nothing keeps the component.
//
// A pool given to a component is guarded once (guard_pool): its workers ignore the front end's
// interrupt while they wait for a job. Where an interrupt found them unguarded and left the
// pool's task queue locked, the watch finds the queue stuck, ends the runs queued there FAILED
// and unlocks it (Watch::stuck).
//
// AsyncResult._set, _job, _success and the pool's _cache, _pool (its workers), _state,
// _outqueue, _inqueue (its _rlock, _wlock and _reader) and _worker_handler are CPython's own
// pool internals (the same from 3.8 to 3.13): only pools that have them are taken.
//
// What only C++ reads (the runs' slots, holders and tokens, the board, the thread's lifetime)
// is a WatchState behind a capsule; the Python objects of a pending run (its pool and handle) are
// in the module's dict _watched_runs, where the garbage collector sees them. The thread ends
// once no run has been pending for kIdleLinger seconds, and at interpreter exit.
#include <corvel/support/pybind.hpp>

#include <corvel/support/classes.hpp>
#include <corvel/support/clock.hpp>
#include <corvel/support/containers.hpp>
#include <corvel/support/errors.hpp>
#include <corvel/support/module_state.hpp>
#include <corvel/support/modules.hpp>
#include <corvel/support/names.hpp>
#include <corvel/support/pool_board.hpp>
#include <corvel/support/thread_exit.hpp>
#include <corvel/support/values.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "pool_road.hpp"

namespace corvel_pool_road {

namespace {

namespace board = corvel::pool_board;

const corvel::Name kSignal{"signal"};
const corvel::Name kPartial{"partial"};
const corvel::Name kThreading{"threading"};
const corvel::Name kAtexit{"atexit"};
const corvel::Name kPoolModule{"_multiprocessing_pool"};
const corvel::Name kWorkerModule{"_pool_worker"};
const corvel::Name kWatchState{"_pool_watch_state"};
const corvel::Name kWatchedRuns{"_watched_runs"};
const corvel::Name kWatchThread{"_pool_watch_thread"};
const corvel::Name kWatchPools{"_watch_pools"};
const corvel::Name kStopPoolWatch{"_stop_pool_watch"};
const corvel::Name kHold{"Hold"};
const corvel::Name kRunHeld{"_run_held"};
// The pool's and its AsyncResult's own fields that the watch reads.
const corvel::Name kPoolWorkers{"_pool"};
const corvel::Name kPoolState{"_state"};
const corvel::Name kPoolCache{"_cache"};
const corvel::Name kOutqueue{"_outqueue"};
const corvel::Name kWorkerHandler{"_worker_handler"};
const corvel::Name kIsAlive{"is_alive"};
const corvel::Name kReader{"_reader"};
const corvel::Name kSet{"_set"};
const corvel::Name kJob{"_job"};
const corvel::Name kEvent{"_event"};
const corvel::Name kPoll{"poll"};
const corvel::Name kInqueue{"_inqueue"};
const corvel::Name kRlock{"_rlock"};
const corvel::Name kWlock{"_wlock"};
const corvel::Name kSemlock{"_semlock"};
const corvel::Name kGuardedPools{"_guarded_pools"};
const corvel::Name kMpUtil{"_multiprocessing_util"};

constexpr const char* kWatchPoolsDoc =
    "The pool watch's thread: ends FAILED the runs whose pool worker dies before it hands back "
    "their result, and the runs of a pool that stopped before any worker took them.";
constexpr const char* kStopPoolWatchDoc =
    "Stop the pool watch for good (interpreter exit): its thread ends, and no later run is "
    "taken.";
constexpr const char* kApplyWatchedDoc =
    "Queue func(*args) on process_pool with apply_async(func=, args=, callback=, "
    "error_callback=), watched: when the worker that holds the job dies before the job has its "
    "result, or the pool stops before any worker took it, the run's handle ends with a "
    "RuntimeError that says what happened, naming the component name, which error_callback "
    "gets.";
constexpr const char* kRequireWatchableDoc =
    "Raise TypeError unless process_pool is a pool that the pool watch can follow.";
constexpr const char* kStatusDoc =
    "(the number of runs that the pool watch follows, whether its thread runs).";

constexpr const char* kThreadName = "corvel-pool-watch";
constexpr const char* kForkserverPopen = "multiprocessing.popen_forkserver";
constexpr const char* kBoardName = "corvel-pool-watch";
// How often the watch looks at its pools when no worker has ended meanwhile (new workers, a
// stopped pool, finished runs).
constexpr double kPeriod = 0.25;
// How long the thread stays once no run is pending, so that back-to-back runs reuse it.
constexpr double kIdleLinger = 2.0;
// A worker killed after its job had its result: how long the pool may go without reading
// anything before that result counts as lost with it.
constexpr double kResultGrace = 10.0;
// A worker whose sentinel fired is looked at again this soon until it has an exit code.
constexpr double kReapPause = 0.01;
// A run held by a worker that its pool has not listed yet (a new fork worker can take its first
// job before that) is looked at again this soon, for as long as the worker waits to be followed.
constexpr double kFollowRetry = 0.002;
constexpr double kFollowRetryFor = 5.0;
// The priority of the watch's stop among multiprocessing's finalisers at exit: above the
// pools' own (15).
constexpr int kStopPriority = 100;
// How long a job may wait in a pool's task queue, locked by no worker that reads it, before
// the pool counts as stuck.
constexpr double kStuckAfter = 3.0;
// How long interpreter exit waits for the thread.
constexpr double kStopWait = 2.0;

constexpr const char* kNotWatchable =
    "process_pool must be a process pool of multiprocessing (multiprocessing.Pool() or the "
    "Pool() of a multiprocessing context), not ";
constexpr const char* kComponent = "Component '";
constexpr const char* kLostWorker = "' lost its pool worker (pid ";
constexpr const char* kWhileRunning = " while it ran the component";
constexpr const char* kBeforeResult = " before the component's result came back";
constexpr const char* kOutOfMemory = "; it may have run out of memory";
constexpr const char* kInterrupted = ": the run was interrupted";
constexpr const char* kVanished = "the worker ended while it ran the component";
constexpr const char* kPoolStopped =
    "' lost its run: its process pool stopped before a worker ran it.";
constexpr const char* kPoolStoppedAfterResult =
    "' lost its run: its process pool stopped before the component's result came back.";
constexpr const char* kPoolStuck =
    "' lost its run: its process pool is stuck. An interrupt ended a pool worker that was "
    "waiting for a job, and the worker left the pool's task queue locked, so no worker could "
    "take the run. The queue is unlocked again and the pool takes new runs; to keep an "
    "interrupt from ending the idle workers of a pool, make the pool with "
    "initializer=signal.signal, initargs=(signal.SIGINT, signal.SIG_IGN).";
constexpr const char* kGuardName = "(pool guard)";
constexpr const char* kExiting = "' cannot start a pool run: the interpreter is exiting.";
constexpr const char* kBoardFull = "' cannot start a pool run: too many runs are pending.";

using Clock = corvel::SteadyClock;
using corvel::attr_get;

// ---- the state ------------------------------------------------------------------------------

struct Run {
    std::size_t slot = 0;
    std::string name;
    // Held by a worker that the watch did not find among its pool's workers, since `unfound_since`.
    bool unfound = false;
    Clock::time_point unfound_since;
    // A worker killed after the job had its result: the run is lost unless the result comes
    // back by `deadline`.
    bool suspect = false;
    Clock::time_point deadline;
    std::string message;
    // Given up while queued: a worker may still take its job later, so its slot stays its own.
    bool abandoned = false;
};

struct WatchState {
    pid_t owner = 0;
    int board_fd = -1;
    std::uint64_t* board = nullptr;
    std::string path;
    // The doorbell, a pipe: rung by a worker's first note and by the stop, so that the thread
    // looks at once. Workers open its reading end through /proc as `doorbell`, for writing.
    int wake_fd = -1;
    int ring_fd = -1;
    std::string doorbell;
    std::uint64_t last_token = 0;
    std::vector<std::size_t> free_slots;
    std::size_t fresh_slot = 0;
    std::map<std::uint64_t, Run> runs;
    // Registrations under way: the thread stays for them.
    int registering = 0;
    bool running = false;
    bool closed = false;

    WatchState() = default;
    WatchState(const WatchState&) = delete;
    WatchState& operator=(const WatchState&) = delete;
    ~WatchState() { drop_board(); }

    void drop_board() {
        if (board != nullptr) munmap(board, board::kBytes);
        if (board_fd >= 0) close(board_fd);
        if (wake_fd >= 0) close(wake_fd);
        if (ring_fd >= 0) close(ring_fd);
        board = nullptr;
        board_fd = wake_fd = ring_fd = -1;
        path.clear();
        doorbell.clear();
    }
};

py::dict watched_runs() { return py::reinterpret_borrow<py::dict>(global(kWatchedRuns)); }

// This process's watch. A forked child starts afresh: its parent's thread does not run here,
// and its parent's runs and board are not its own (nor are the child's copies of them).
WatchState& live_state() {
    WatchState& state = corvel::module_state<WatchState>(kModule, kWatchState);
    if (state.owner == getpid()) return state;
    state.drop_board();
    state.runs.clear();
    state.free_slots.clear();
    state.fresh_slot = 0;
    state.registering = 0;
    state.running = false;
    state.owner = getpid();
    watched_runs().clear();
    corvel::attr_set(corvel::loaded_module(kModule), kWatchThread, py::none());
    return state;
}

[[noreturn]] void raise_os_error() {
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
}

// The board, made on first use: a memfd that workers open through /proc.
void ensure_board(WatchState& state) {
    if (state.board != nullptr) return;
    const int fd = memfd_create(kBoardName, MFD_CLOEXEC);
    if (fd < 0) raise_os_error();
    state.board_fd = fd;
    if (ftruncate(fd, static_cast<off_t>(board::kBytes)) != 0) {
        const int error = errno;
        state.drop_board();
        errno = error;
        raise_os_error();
    }
    void* mapped = mmap(nullptr, board::kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    int bell[2] = {-1, -1};
    if (mapped == MAP_FAILED || pipe2(bell, O_CLOEXEC | O_NONBLOCK) != 0) {
        const int error = errno;
        if (mapped != MAP_FAILED) munmap(mapped, board::kBytes);
        state.drop_board();
        errno = error;
        raise_os_error();
    }
    state.board = static_cast<std::uint64_t*>(mapped);
    const int wake = bell[0];
    state.wake_fd = wake;
    state.ring_fd = bell[1];
    const std::string fds = board::fd_dir(getpid());
    state.path = fds + std::to_string(fd);
    state.doorbell = fds + std::to_string(wake);
}

// A slot of no pending run, cleared; the most recently freed first, so that few pages are used.
bool take_slot(WatchState& state, std::size_t& slot) {
    if (!state.free_slots.empty()) {
        slot = state.free_slots.back();
        state.free_slots.pop_back();
    } else if (state.fresh_slot < board::kSlots) {
        slot = state.fresh_slot++;
    } else {
        return false;
    }
    board::write(state.board, slot, 0);
    return true;
}

// The run `token` leaves the watch: its slot is free again, its Python objects are let go
// (returned: the caller may still need them).
py::object forget(std::uint64_t token) {
    WatchState& state = live_state();
    const auto found = state.runs.find(token);
    if (found != state.runs.end()) {
        if (!found->second.abandoned) state.free_slots.push_back(found->second.slot);
        state.runs.erase(found);
    }
    return watched_runs().attr("pop")(py::int_(token), py::none());
}

std::vector<std::uint64_t> pending_tokens() {
    std::vector<std::uint64_t> tokens;
    for (const auto& run : live_state().runs) tokens.push_back(run.first);
    return tokens;
}

Run* find_run(std::uint64_t token) {
    WatchState& state = live_state();
    const auto found = state.runs.find(token);
    return found == state.runs.end() ? nullptr : &found->second;
}

board::Holder holder_of(std::uint64_t token) {
    WatchState& state = live_state();
    const auto found = state.runs.find(token);
    if (found == state.runs.end() || state.board == nullptr) return {};
    return board::read(state.board, found->second.slot, token);
}

// ---- registering runs -----------------------------------------------------------------------

// multiprocessing.pool, imported when a pool is first given (importing the package does not
// need it). At exit, multiprocessing's own exit handler ends the pools' workers through their
// finalisers (priority 15); the watch's stop is made such a finaliser too, of a higher priority,
// so that the watch has stopped by then and does not take their end for a death, whichever exit
// handler was registered first.
py::object pool_module() {
    py::module_ module = corvel::loaded_module(kModule);
    if (corvel::has_attr(module, kPoolModule.text())) return global(kPoolModule);
    py::object pools = py::module_::import("multiprocessing.pool");
    corvel::attr_set(module, kMpUtil, py::module_::import("multiprocessing.util"));
    corvel::attr_set(module, kPoolModule, pools);
    py::module_::import("multiprocessing.util")
        .attr("Finalize")(py::none(), global(kStopPoolWatch),
                          py::arg("exitpriority") = kStopPriority);
    return pools;
}

// Whether the watch can follow `process_pool`: a standard process pool (not its thread pool,
// whose workers cannot die alone) with the internals the watch reads.
bool watchable(py::handle process_pool) {
    py::object pools = pool_module();
    if (!corvel::is_instance(process_pool, pools.attr("Pool")) ||
        corvel::is_instance(process_pool, pools.attr("ThreadPool"))) {
        return false;
    }
    for (const corvel::Name* field :
         {&kPoolWorkers, &kPoolState, &kPoolCache, &kOutqueue, &kWorkerHandler, &kInqueue}) {
        if (!corvel::has_attr(process_pool, field->text())) return false;
    }
    return true;
}

void require_watchable(py::object process_pool) {
    if (!watchable(process_pool)) {
        corvel::raise_type_error(kNotWatchable + corvel::type_name(process_pool));
    }
}

py::object apply_watched(py::object process_pool, py::object func, py::tuple args,
                         py::object callback, py::object error_callback, py::object name);

// The workers that a pool starts from now on ignore SIGINT from their start, as an idle kernel
// does: the front end's interrupt goes to the kernel's whole process group, and a worker that it
// ends while it waits for a job can leave the pool's task queue locked for good (the lock taken,
// the worker gone before it reads). A fork worker runs multiprocessing's after-fork hooks, which
// name the pool's task queue; a spawn or forkserver worker unpickles the queue, whose write lock
// (the pool never uses it: workers only read) is wrapped so that its unpickling protects the
// worker. Workers that run already are reached by a short watched guard job each: a worker
// that has held a run ignores SIGINT while it waits for the next (_pool_worker).
void guard_pool(py::object pool) {
    py::object guarded = global(kGuardedPools);
    if (corvel::truthy(guarded.attr("__contains__")(pool))) return;
    py::object inqueue = attr_get(pool, kInqueue);
    py::object worker = global(kWorkerModule);
    py::object guard = worker.attr("Guard");
    if (corvel::has_attr(inqueue, kWlock.text())) {
        py::object lock = attr_get(inqueue, kWlock);
        if (!lock.is_none() && !corvel::is_instance(lock, guard)) {
            corvel::attr_set(inqueue, kWlock, guard(lock));
        }
    }
    global(kMpUtil).attr("register_after_fork")(inqueue, worker.attr("_guard_forked"));
    guarded.attr("add")(pool);
    if (!corvel::text_equals(attr_get(pool, kPoolState), "RUN")) return;
    const std::size_t workers = py::len(attr_get(pool, kPoolWorkers));
    // The guard jobs' count: a slot that no run gets again (a late guard job may still count).
    WatchState& state = live_state();
    std::size_t count_slot = 0;
    if (workers == 0 || !take_slot(state, count_slot)) return;
    py::tuple args = py::make_tuple(state.path, count_slot, workers);
    for (std::size_t i = 0; i < workers; ++i) {
        apply_watched(pool, worker.attr("_guard_job"), args, py::none(), py::none(),
                      py::str(kGuardName));
    }
}

// A registration under way keeps the thread from ending for want of runs.
class Registering {
  public:
    explicit Registering(WatchState& state) : state_(state) { ++state_.registering; }
    ~Registering() { --state_.registering; }
    Registering(const Registering&) = delete;
    Registering& operator=(const Registering&) = delete;

  private:
    WatchState& state_;
};

// The thread, started when none runs.
void ensure_thread(WatchState& state) {
    if (state.running) return;
    py::object thread =
        global(kThreading)
            .attr("Thread")(py::arg("target") = global(kWatchPools), py::arg("name") = kThreadName,
                            py::arg("daemon") = true);
    py::module_ module = corvel::loaded_module(kModule);
    state.running = true;
    corvel::attr_set(module, kWatchThread, thread);
    corvel::on_failure([&] { thread.attr("start")(); },
                       [&] {
                           live_state().running = false;
                           corvel::attr_set(module, kWatchThread, py::none());
                       });
}

py::object apply_watched(py::object process_pool, py::object func, py::tuple args,
                         py::object callback, py::object error_callback, py::object name) {
    require_watchable(process_pool);
    const std::string component = corvel::message_text(name);
    WatchState& state = live_state();
    if (state.closed) corvel::raise_runtime_error(kComponent + component + kExiting);
    ensure_board(state);
    guard_pool(process_pool);
    Registering registering(state);
    ensure_thread(state);
    std::size_t slot = 0;
    if (!take_slot(state, slot)) corvel::raise_runtime_error(kComponent + component + kBoardFull);
    const std::uint64_t token = ++state.last_token;
    const std::string path = state.path;
    const std::string doorbell = state.doorbell;
    py::object handle;
    try {
        py::object worker = global(kWorkerModule);
        py::object hold = worker.attr(kHold.handle())(path, doorbell, slot, token);
        py::object job = global(kPartial)(worker.attr(kRunHeld.handle()), hold, func);
        handle = process_pool.attr("apply_async")(py::arg("func") = job, py::arg("args") = args,
                                                  py::arg("callback") = callback,
                                                  py::arg("error_callback") = error_callback);
    } catch (...) {
        state.free_slots.push_back(slot);
        throw;
    }
    Run run;
    run.slot = slot;
    run.name = component;
    state.runs.emplace(token, std::move(run));
    watched_runs()[py::int_(token)] = py::make_tuple(process_pool, handle);
    return handle;
}

// ---- ending a run ---------------------------------------------------------------------------

py::object entry_pool(py::handle entry) { return py::reinterpret_borrow<py::tuple>(entry)[0]; }
py::object entry_handle(py::handle entry) { return py::reinterpret_borrow<py::tuple>(entry)[1]; }

bool finished(py::handle entry) { return corvel::truthy(entry_handle(entry).attr("ready")()); }

// The job of `handle` leaves the pool's cache, if it is still there (which wakes a pool that
// closes once its cache is empty).
void leave_cache(py::handle pool, py::handle handle) {
    py::object cache = attr_get(pool, kPoolCache);
    py::object job = attr_get(handle, kJob);
    if (corvel::item_or_none(cache, job).is(handle)) cache.attr("__delitem__")(job);
}

// Ends the run of `entry` as the pool ends a failed job: its error callback gets `error`, its
// handle is ready (get() raises `error`) and its job leaves the pool's cache.
void end_handle(py::handle entry, py::object error) {
    py::object handle = entry_handle(entry);
    if (corvel::truthy(handle.attr("ready")())) return;
    try {
        attr_get(handle, kSet)(0, py::make_tuple(false, error));
        return;
    } catch (py::error_already_set& e) {
        // _set removes the job from the cache last; a job that had left it is ended all the same.
        if (e.matches(PyExc_KeyError) && corvel::truthy(handle.attr("ready")())) return;
        e.discard_as_unraisable("ending a run whose pool worker died");
    }
    // The error callback failed before the handle was set: waiters end all the same.
    attr_get(handle, kEvent).attr("set")();
    leave_cache(entry_pool(entry), handle);
}

// Ends the run `token` FAILED with `message`; the run leaves the watch.
void fail(std::uint64_t token, const std::string& message) {
    py::object entry = forget(token);
    if (entry.is_none()) return;
    try {
        py::object error = py::reinterpret_steal<py::object>(
            PyObject_CallFunction(PyExc_RuntimeError, "s", message.c_str()));
        if (!error) throw py::error_already_set();
        end_handle(entry, error);
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("ending a run whose pool worker died");
    }
}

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

std::string lost_worker(const std::string& name, long pid, const std::string& how) {
    return kComponent + name + kLostWorker + std::to_string(pid) + "): " + how + ".";
}

// ---- the thread -----------------------------------------------------------------------------

struct Followed {
    py::object process;
    py::object pool;
    long pid = 0;
    int fd = -1;
    bool fired = false;
};

class Watch {
  public:
    // The thread's loop; returns when the watch stops.
    void run() {
        Clock::time_point idle_since = Clock::now();
        bool idle = false;
        for (;;) {
            if (live_state().closed) break;
            const bool soon = look();
            WatchState& state = live_state();
            if (state.closed) break;
            const Clock::time_point now = Clock::now();
            if (state.runs.empty() && state.registering == 0) {
                if (!idle) idle_since = now;
                idle = true;
                // Decided under the GIL: a run queued from now on starts a new thread.
                if (now - idle_since >= corvel::steady_span(kIdleLinger)) break;
            } else {
                idle = false;
            }
            Clock::time_point wake = now + corvel::steady_span(soon ? kFollowRetry : kPeriod);
            for (const auto& run : state.runs) {
                if (run.second.suspect) wake = std::min(wake, run.second.deadline);
            }
            wait_until(wake, state.wake_fd);
        }
        live_state().running = false;
        corvel::attr_set(corvel::loaded_module(kModule), kWatchThread, py::none());
        followed_.clear();
    }

  private:
    // One look at the pools, with the GIL: finished runs leave, new workers are followed,
    // ended workers end their runs, stopped pools their queued runs. True when the watch should
    // look again soon (see acknowledge).
    bool look() {
        py::dict watched = watched_runs();
        std::vector<py::object> pools;
        for (std::uint64_t token : pending_tokens()) {
            py::object entry = corvel::item_or_none(watched, py::int_(token));
            if (entry.is_none()) continue;
            if (finished(entry)) {
                forget(token);
                continue;
            }
            py::object pool = entry_pool(entry);
            bool seen = false;
            for (const auto& known : pools) seen = seen || known.is(pool);
            if (!seen) pools.push_back(pool);
        }
        follow(pools);
        reap();
        const bool soon = acknowledge();
        vanished();
        stopped(pools);
        suspects();
        stuck(pools);
        return soon;
    }

    // Marks in the notes of the runs that followed workers hold that the watch follows those
    // workers: a worker's first run waits for it, so that the worker's process object is held
    // here before the run goes on. True while a run is held by a worker that the watch has not
    // found yet and that may still wait for it.
    bool acknowledge() {
        WatchState& state = live_state();
        if (state.board == nullptr) return false;
        const Clock::time_point now = Clock::now();
        bool soon = false;
        for (auto& entry : state.runs) {
            Run& run = entry.second;
            const board::Holder holder = board::read(state.board, run.slot, entry.first);
            if (holder.pid <= 0 || holder.done) continue;
            if (pids_.count(holder.pid) != 0) {
                if (!holder.followed) {
                    board::mark_followed(state.board, run.slot, entry.first, holder.pid);
                }
                continue;
            }
            if (!run.unfound) {
                run.unfound = true;
                run.unfound_since = now;
            }
            soon = soon || now - run.unfound_since < corvel::steady_span(kFollowRetryFor);
        }
        return soon;
    }

    // A followed worker's exit code, or None while it runs. A forkserver worker's code is read
    // once, from a pipe, by whichever thread polls first; another thread polling at the same
    // moment finds the pipe empty and records 255 over the true code. The pool's worker handler
    // polls its workers as they end, so while it runs the watch only reads what was recorded.
    static py::object exit_code(const Followed& worker) {
        py::object popen = corvel::attr_or(worker.process, "_popen", py::none());
        if (!popen.is_none() &&
            corvel::text_equals(py::type::of(popen).attr("__module__"), kForkserverPopen) &&
            corvel::truthy(attr_get(attr_get(worker.pool, kWorkerHandler), kIsAlive)())) {
            return corvel::attr_or(popen, "returncode", py::none());
        }
        return worker.process.attr("exitcode");
    }

    // The followed workers that have ended end their runs.
    void reap() {
        for (auto it = followed_.begin(); it != followed_.end();) {
            py::object exitcode = exit_code(*it);
            if (exitcode.is_none()) {
                ++it;
                continue;
            }
            const Followed worker = *it;
            pids_.erase(it->pid);
            it = followed_.erase(it);
            ended(worker, exitcode.cast<long>());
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

    // The worker `worker` ended with `exitcode`: the run it held ends FAILED if its job had no
    // result yet. A worker exits normally only from the pool's loop, once it has sent the job's
    // result whole; one killed after its job had its result may have sent it, which the pool
    // then hands back (else the run is lost after a grace).
    void ended(const Followed& worker, long exitcode) {
        py::dict watched = watched_runs();
        for (std::uint64_t token : pending_tokens()) {
            py::object entry = corvel::item_or_none(watched, py::int_(token));
            if (entry.is_none() || !entry_pool(entry).is(worker.pool)) continue;
            const board::Holder holder = holder_of(token);
            if (holder.pid != worker.pid || finished(entry)) continue;
            Run* run = find_run(token);
            if (run == nullptr) continue;
            if (!holder.done) {
                fail(token,
                     lost_worker(run->name, worker.pid, how_it_ended(exitcode, kWhileRunning)));
            } else if (exitcode != 0) {
                run->suspect = true;
                run->deadline = corvel::deadline_after(kResultGrace);
                run->message =
                    lost_worker(run->name, worker.pid, how_it_ended(exitcode, kBeforeResult));
            }
        }
    }

    // A run whose worker the watch never followed (one that gave up waiting to be followed, or
    // died while it waited, its end already collected by the pool): that worker is gone when no
    // process has its pid.
    void vanished() {
        py::dict watched = watched_runs();
        for (std::uint64_t token : pending_tokens()) {
            const board::Holder holder = holder_of(token);
            if (holder.pid <= 0 || holder.done || pids_.count(holder.pid) != 0) continue;
            if (kill(static_cast<pid_t>(holder.pid), 0) == 0 || errno != ESRCH) continue;
            py::object entry = corvel::item_or_none(watched, py::int_(token));
            Run* run = find_run(token);
            if (entry.is_none() || run == nullptr || finished(entry)) continue;
            fail(token, lost_worker(run->name, holder.pid, kVanished));
        }
    }

    // Whether `pool` has stopped for good: it no longer runs (closed or terminated), makes no
    // more workers (a closed pool replaces the workers that die while it has jobs, so its
    // worker handler must have ended) and has no live worker left.
    static bool has_stopped(py::handle pool) {
        if (corvel::text_equals(attr_get(pool, kPoolState), "RUN")) return false;
        if (corvel::truthy(attr_get(attr_get(pool, kWorkerHandler), kIsAlive)())) return false;
        py::list workers = corvel::copy_list(attr_get(pool, kPoolWorkers));
        for (py::handle process : workers) {
            if (process.attr("exitcode").is_none()) return false;
        }
        return true;
    }

    // Runs of a stopped pool cannot end by themselves: they are lost. A run that a worker took
    // is ended by that worker's end, however the watch came to see the two: every worker of
    // the pool is dead by now, so its workers' ends are collected first, and a run whose worker
    // the watch never followed ends as that worker's. What is left is the queued runs, and
    // those whose job had its result (unless their worker was killed after it: see ended).
    void stopped(const std::vector<py::object>& pools) {
        for (const auto& pool : pools) {
            if (!has_stopped(pool)) continue;
            follow({pool});
            reap();
            py::dict watched = watched_runs();
            for (std::uint64_t token : pending_tokens()) {
                py::object entry = corvel::item_or_none(watched, py::int_(token));
                Run* run = find_run(token);
                if (entry.is_none() || run == nullptr || run->suspect) continue;
                if (!entry_pool(entry).is(pool) || finished(entry)) continue;
                const std::string name = run->name;
                const board::Holder holder = holder_of(token);
                if (holder.pid > 0 && !holder.done) {
                    fail(token, lost_worker(name, holder.pid, kVanished));
                } else {
                    fail(token, kComponent + name +
                                    (holder.done ? kPoolStoppedAfterResult : kPoolStopped));
                }
            }
        }
    }

    // Runs whose worker was killed after the job had its result: the result still counts while
    // the pool reads (or is handing it back); once the pool has read nothing for the grace, the
    // run is lost.
    void suspects() {
        py::dict watched = watched_runs();
        for (std::uint64_t token : pending_tokens()) {
            Run* run = find_run(token);
            if (run == nullptr || !run->suspect) continue;
            py::object entry = corvel::item_or_none(watched, py::int_(token));
            if (entry.is_none()) continue;
            py::object handle = entry_handle(entry);
            // _set takes the result before it calls the callbacks, which may take a while.
            const bool arrived = corvel::has_attr(handle, "_success");
            const bool reading = !arrived && results_waiting(entry_pool(entry));
            run = find_run(token);
            if (run == nullptr) continue;
            if (arrived) {
                run->suspect = false;
            } else if (reading) {
                run->deadline = corvel::deadline_after(kResultGrace);
            } else if (Clock::now() >= run->deadline) {
                fail(token, std::string(run->message));
            }
        }
    }

    // A pool whose task queue has had a job waiting, its lock taken all the while, for
    // kStuckAfter is stuck: the lock's holder does not read. (An interrupt that ends an idle
    // worker between its taking the lock and its read leaves the lock taken for good, and every
    // other worker waits on it.) Its queued runs are given up, FAILED, and the lock is released,
    // so that the pool takes new runs again and its terminate(), which takes that lock, ends.
    void stuck(const std::vector<py::object>& pools) {
        const Clock::time_point now = Clock::now();
        std::map<PyObject*, Clock::time_point> blocked;
        for (const auto& pool : pools) {
            if (!queue_blocked(pool)) continue;
            const auto known = stuck_since_.find(pool.ptr());
            const Clock::time_point since = known == stuck_since_.end() ? now : known->second;
            if (now - since < corvel::steady_span(kStuckAfter)) {
                blocked[pool.ptr()] = since;
            } else {
                unstick(pool);
            }
        }
        stuck_since_.swap(blocked);
    }

    static bool queue_blocked(py::handle pool) {
        try {
            if (!corvel::text_equals(attr_get(pool, kPoolState), "RUN")) return false;
            py::object inqueue = attr_get(pool, kInqueue);
            py::object semlock = attr_get(attr_get(inqueue, kRlock), kSemlock);
            if (semlock.attr("_get_value")().cast<long>() != 0) return false;
            return corvel::truthy(attr_get(attr_get(inqueue, kReader), kPoll)());
        } catch (py::error_already_set& e) {
            // A closed queue, or a lock that cannot tell its value: not known to be stuck.
            if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError) &&
                !e.matches(PyExc_AttributeError) && !e.matches(PyExc_NotImplementedError)) {
                throw;
            }
            return false;
        }
    }

    void unstick(py::handle pool) {
        WatchState& state = live_state();
        py::dict watched = watched_runs();
        for (std::uint64_t token : pending_tokens()) {
            py::object entry = corvel::item_or_none(watched, py::int_(token));
            Run* run = find_run(token);
            if (entry.is_none() || run == nullptr || !entry_pool(entry).is(pool)) continue;
            if (finished(entry)) continue;
            run = find_run(token);
            // A run that a worker took meanwhile is that worker's.
            if (run == nullptr || state.board == nullptr ||
                !board::claim(state.board, run->slot, board::abandoned(token))) {
                continue;
            }
            run->abandoned = true;
            fail(token, kComponent + run->name + kPoolStuck);
        }
        try {
            attr_get(attr_get(pool, kInqueue), kRlock).attr("release")();
        } catch (py::error_already_set& e) {
            // Released meanwhile.
            if (!e.matches(PyExc_ValueError)) throw;
        }
    }

    // Whether results wait unread in the pool's queue.
    static bool results_waiting(py::handle pool) {
        try {
            return corvel::truthy(attr_get(attr_get(attr_get(pool, kOutqueue), kReader), kPoll)());
        } catch (py::error_already_set& e) {
            // A closed queue: nothing more comes.
            if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) throw;
            return false;
        }
    }

    // Waits without the GIL until `wake`, a followed worker's sentinel fires or the watch is
    // stopped.
    void wait_until(Clock::time_point wake, int wake_fd) {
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
        if (wake_fd >= 0) fds.push_back(pollfd{wake_fd, POLLIN, 0});
        // Taken back outside a destructor: the interpreter may end this thread there at exit.
        corvel::without_gil([&] {
            for (;;) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now());
                const int timeout = left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
                const int ready = poll(fds.data(), fds.size(), timeout);
                if (ready > 0 || Clock::now() >= wake) break;
                if (ready < 0 && errno != EINTR) break;
            }
        });
        for (std::size_t i = 0; i < polled.size(); ++i) {
            if (fds[i].revents != 0) polled[i]->fired = true;
        }
        // A rung doorbell is emptied; the stop's ring is read as state.closed.
        if (wake_fd >= 0 && fds.back().revents != 0 && !live_state().closed) {
            char rings[64];
            while (read(wake_fd, rings, sizeof rings) > 0) {
            }
        }
    }

    std::vector<Followed> followed_;
    std::unordered_set<long> pids_;
    // Pools whose task queue looked stuck, since when.
    std::map<PyObject*, Clock::time_point> stuck_since_;
};

void watch_pools() {
    try {
        Watch().run();
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("watching the workers of process pools");
        live_state().running = false;
        corvel::attr_set(corvel::loaded_module(kModule), kWatchThread, py::none());
    }
}

void stop_pool_watch() {
    WatchState& state = live_state();
    state.closed = true;
    if (state.ring_fd >= 0) {
        const char ring = 1;
        [[maybe_unused]] const ssize_t written = write(state.ring_fd, &ring, 1);
    }
    py::object thread = global(kWatchThread);
    if (!thread.is_none()) thread.attr("join")(kStopWait);
}

py::tuple watch_status() {
    const WatchState& state = live_state();
    return py::make_tuple(state.runs.size(), state.running);
}

}  // namespace

void def_pool_watch(py::module_& m) {
    corvel::attr_set(m, kWorkerModule, py::module_::import("corvel_core._pool_worker"));
    corvel::attr_set(m, kSignal, py::module_::import("signal"));
    corvel::attr_set(m, kPartial, py::module_::import("functools").attr(kPartial.handle()));
    corvel::attr_set(m, kThreading, py::module_::import("threading"));
    corvel::attr_set(m, kAtexit, py::module_::import("atexit"));
    corvel::init_module_state<WatchState>(m, kWatchState);
    corvel::attr_set(m, kWatchedRuns, py::dict());
    corvel::attr_set(m, kWatchThread, py::none());
    corvel::attr_set(m, kGuardedPools, py::module_::import("weakref").attr("WeakSet")());
    corvel::def(m, kWatchPools.text(), "", kWatchPoolsDoc, &watch_pools);
    corvel::def(m, kStopPoolWatch.text(), "", kStopPoolWatchDoc, &stop_pool_watch);
    corvel::def(m, "_apply_watched", corvel::from_args, kApplyWatchedDoc, &apply_watched,
                py::arg("process_pool"), py::arg("func"), py::arg("args"), py::arg("callback"),
                py::arg("error_callback"), py::arg("name"));
    corvel::def(m, "_require_watchable", corvel::from_args, kRequireWatchableDoc,
                &require_watchable, py::arg("process_pool"));
    corvel::def(m, "_pool_watch_status", "", kStatusDoc, &watch_status);
    // Also made a finaliser of multiprocessing's when a pool is first given (pool_module).
    m.attr(kAtexit.text()).attr("register")(m.attr(kStopPoolWatch.text()));
}

}  // namespace corvel_pool_road

// What a pool worker does for the pool watch of the kernel that queued a component's run
// (executors/node_runner/pool_watch.cpp keeps the kernel's side).
//
// The worker notes on the kernel's board (pool_board.hpp) that it holds the run from the moment
// it takes the run's job off the pool's queue: the job's first object, a Hold, is rebuilt by
// _hold, which writes the note while the job is still being unpickled, before the slow import of
// the routine that runs the cell. A worker that dies or is interrupted during that import is
// thus known to hold the run. A worker's first note for a kernel also rings that kernel's
// doorbell (a pipe), and the run goes on only once the kernel's watch follows the new worker
// (holds its process object, whose exit code outlives the pool's record of the worker): a fork
// worker can take its first job before its pool has even listed it, and once the pool has
// forgotten a dead worker nothing else would tell how it ended. The job itself runs in
// _run_held, which notes when it has its result. This module is kept apart and small so that
// importing it costs the worker next to nothing.
//
// While the worker holds a run, the front end's interrupt (SIGINT to the kernel's whole process
// group) ends the worker at once, after its buffered output, so that the watch ends the run
// FAILED as interrupted; nothing in the cell can swallow it. Once the job has its result the
// worker ignores SIGINT again, as an idle kernel does.
//
// A worker that holds no run must not die of the interrupt: one that dies just after taking the
// lock of its pool's task queue leaves it taken for good. The kernel's watch reaches the pool's
// workers through the guards below (the pool's later workers, as they start) and through short
// guard jobs (the workers that wait already), so that each ignores SIGINT while it waits.
#include <corvel/support/pybind.hpp>

#include <corvel/support/classes.hpp>
#include <corvel/support/clock.hpp>
#include <corvel/support/constructor.hpp>
#include <corvel/support/errors.hpp>
#include <corvel/support/module_state.hpp>
#include <corvel/support/modules.hpp>
#include <corvel/support/names.hpp>
#include <corvel/support/pool_board.hpp>
#include <corvel/support/thread_exit.hpp>
#include <corvel/support/values.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>

namespace {

namespace board = corvel::pool_board;

const corvel::Name kModule{"corvel_core._pool_worker"};
const corvel::Name kState{"_worker_state"};
const corvel::Name kSignal{"signal"};
const corvel::Name kSys{"sys"};
const corvel::Name kHoldClass{"Hold"};
const corvel::Name kHold{"_hold"};
const corvel::Name kInterrupted{"_interrupted"};
const corvel::Name kPath{"path"};
const corvel::Name kDoorbell{"doorbell"};
const corvel::Name kSlot{"slot"};
const corvel::Name kToken{"token"};
const corvel::Name kAbandoned{"abandoned"};
const corvel::Name kUnwatched{"unwatched"};
const corvel::Name kGuardClass{"Guard"};
const corvel::Name kGuarded{"_guarded"};
const corvel::Name kLock{"lock"};

// How long a worker's first run waits for the kernel's watch to follow the worker, at most (a
// kernel that holds its interpreter lock that long gets the run anyway, watched less closely),
// and its pauses while it waits.
constexpr double kFollowWait = 5.0;
constexpr long kFirstPauseNs = 50'000;
constexpr long kLongestPauseNs = 2'000'000;
constexpr double kGuardWait = 2.0;

constexpr const char* kUnwatchedText =
    "The run was not started: the kernel could not have watched it. Its pool worker (pid ";
constexpr const char* kUnwatchedBoard = ") cannot open the kernel's pool watch board ";
constexpr const char* kUnwatchedEnd =
    ", so the kernel would not learn if the worker died. Start the pool's workers as the "
    "kernel's own user, without dropping their rights.";
constexpr long kGuardPauseNs = 1'000'000;

constexpr const char* kHoldDoc =
    "The run token in slot slot of the pool watch's board at path (its doorbell at doorbell). "
    "Unpickled in a pool worker, it notes there that this worker holds the run.";
constexpr const char* kHoldFnDoc =
    "Note on the board at path that this worker holds the run token (slot slot), ringing the "
    "doorbell on the first note and waiting then until the kernel follows this worker, and let "
    "an interrupt end the worker while it holds the run (nothing of this in the kernel itself); "
    "the Hold that the job's pickle carried.";
constexpr const char* kRunHeldDoc =
    "Run func(*args) for the run that hold names, noting on its board when the job has its "
    "result.";
constexpr const char* kInterruptedDoc =
    "SIGINT while this worker holds a run: flush the standard streams and end the worker by "
    "that signal.";

constexpr const char* kGuardDoc =
    "The lock of a process pool's task queue that its workers never take (they only read that "
    "queue), carried to each worker the pool starts: unpickled in a new spawn or forkserver "
    "worker, it makes the worker ignore SIGINT before the worker first waits for a job.";
constexpr const char* kGuardedDoc =
    "Ignore SIGINT in this process (a pool worker that is being started) and give back lock.";
constexpr const char* kGuardJobDoc =
    "A pool job queued once for each worker of a pool that a component is first given: it "
    "waits until count guard jobs have counted themselves in word slot of the board at path "
    "(two seconds at most), so that each idle worker takes one and, having held a run, "
    "ignores SIGINT.";
constexpr const char* kGuardForkedDoc =
    "After a fork in multiprocessing: ignore SIGINT when this process is a worker of the pool "
    "whose task queue is inqueue.";

// The boards this worker has mapped (one per kernel whose runs it took), by path.
struct WorkerState {
    std::unordered_map<std::string, std::uint64_t*> boards;
    bool interrupt_armed = false;

    WorkerState() = default;
    WorkerState(const WorkerState&) = delete;
    WorkerState& operator=(const WorkerState&) = delete;
    ~WorkerState() {
        for (const auto& mapped : boards) munmap(mapped.second, board::kBytes);
    }
};

WorkerState& worker_state() { return corvel::module_state<WorkerState>(kModule, kState); }

struct Held {
    std::string path;
    std::string doorbell;
    std::size_t slot = 0;
    std::uint64_t token = 0;
};

// The fields of a run's hold, checked: the slot indexes the board's memory.
Held held_run(py::handle path, py::handle doorbell, py::handle slot, py::handle token) {
    Held held;
    held.path = corvel::require_text(path, "path");
    held.doorbell = corvel::require_text(doorbell, "doorbell");
    held.slot = static_cast<std::size_t>(
        corvel::require_int_between(slot, "slot", 0, static_cast<long>(board::kSlots) - 1));
    held.token =
        static_cast<std::uint64_t>(corvel::require_int_between(token, "token", 1, LONG_MAX));
    return held;
}

// Wakes the kernel's watch: a new worker holds one of its runs.
void ring(const std::string& doorbell) {
    const int fd = open(doorbell.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    const char ring = 1;
    [[maybe_unused]] const ssize_t written = write(fd, &ring, 1);
    close(fd);
}

// The board at `path` as this worker maps it (once: `first` says whether it was mapped now);
// null when it cannot be opened or is too short, with the reason in `failure` when given.
std::uint64_t* board_at(const std::string& path, bool& first, std::string* failure = nullptr) {
    WorkerState& state = worker_state();
    first = false;
    const auto known = state.boards.find(path);
    if (known != state.boards.end()) return known->second;
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        if (failure != nullptr) *failure = std::strerror(errno);
        return nullptr;
    }
    struct stat info{};
    void* mapped = MAP_FAILED;
    if (fstat(fd, &info) == 0 && static_cast<std::size_t>(info.st_size) >= board::kBytes) {
        mapped = mmap(nullptr, board::kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    close(fd);
    if (mapped == MAP_FAILED) {
        if (failure != nullptr) *failure = "not a board";
        return nullptr;
    }
    auto* slots = static_cast<std::uint64_t*>(mapped);
    state.boards.emplace(path, slots);
    first = true;
    return slots;
}

// Notes on the run's board that this worker holds it, claiming its slot. Returns the board when
// this was the worker's first note there (after ringing its doorbell), null otherwise;
// `abandoned` says that the kernel gave the run up before this worker came (the job must not
// run).
const std::uint64_t* note_held(const Held& held, bool& abandoned, std::string& failure) {
    bool first = false;
    abandoned = false;
    std::uint64_t* slots = board_at(held.path, first, &failure);
    if (slots == nullptr) return nullptr;
    if (!board::claim(slots, held.slot, board::note(held.token, getpid(), false))) {
        abandoned = true;
    }
    if (!first) return nullptr;
    ring(held.doorbell);
    return abandoned ? nullptr : slots;
}

// Notes that the job has its result.
void note_done(const Held& held) {
    bool first = false;
    std::uint64_t* slots = board_at(held.path, first);
    if (slots != nullptr) board::write(slots, held.slot, board::note(held.token, getpid(), true));
}

// Waits, without the interpreter lock, until the kernel's watch follows this worker, the run
// has left this worker's hands (the watch ended it) or kFollowWait has passed.
void await_follow(const std::uint64_t* slots, const Held& held) {
    corvel::without_gil([&] {
        const auto deadline = corvel::deadline_after(kFollowWait);
        const long pid = getpid();
        long pause = kFirstPauseNs;
        for (;;) {
            const board::Holder holder = board::read(slots, held.slot, held.token);
            if (holder.pid != pid || holder.followed) return;
            if (corvel::SteadyClock::now() >= deadline) return;
            const timespec span{0, pause};
            nanosleep(&span, nullptr);
            pause = std::min(pause * 2, kLongestPauseNs);
        }
    });
}

// SIGINT to `handler`; false where this thread may not set handlers (not the main thread).
bool set_sigint(py::handle handler) {
    py::object signal = corvel::module_global(kModule, kSignal);
    try {
        signal.attr("signal")(signal.attr("SIGINT"), handler);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return false;
    }
    return true;
}

// SIGINT ignored, as an idle kernel ignores it: the front end's interrupt is not this
// worker's while it holds no run.
void ignore_sigint() { set_sigint(corvel::module_global(kModule, kSignal).attr("SIG_IGN")); }

py::object hold(py::object path, py::object doorbell, py::object slot, py::object token) {
    const Held held = held_run(path, doorbell, slot, token);
    py::object rebuilt = corvel::module_global(kModule, kHoldClass)(path, doorbell, slot, token);
    // The process that queued the run unpickles it too when its pool's terminate drains the
    // pool's queue: it holds nothing, and its interrupt stays its own.
    if (board::own_file(held.path, getpid())) return rebuilt;
    bool abandoned = false;
    std::string failure;
    const std::uint64_t* first = note_held(held, abandoned, failure);
    // A run that the kernel cannot watch is not run: were this worker to die, nothing would
    // end it.
    if (!failure.empty()) {
        corvel::attr_set(rebuilt, kUnwatched,
                         py::str(kUnwatchedText + std::to_string(getpid()) + kUnwatchedBoard +
                                 held.path + " (" + failure + ")" + kUnwatchedEnd));
        return rebuilt;
    }
    if (abandoned) {
        corvel::attr_set(rebuilt, kAbandoned, py::bool_(true));
        return rebuilt;
    }
    if (set_sigint(corvel::module_global(kModule, kInterrupted))) {
        worker_state().interrupt_armed = true;
    }
    if (first != nullptr) await_follow(first, held);
    return rebuilt;
}

// The job has its result (a value, or an error the pool hands back): noted, and an interrupt
// no longer concerns this worker.
// The interrupt goes first: a worker interrupted after its note would die before it sends the
// result that the note promises.
void release(const Held& held) {
    if (worker_state().interrupt_armed) {
        worker_state().interrupt_armed = false;
        ignore_sigint();
    }
    note_done(held);
}

py::object run_held(py::args arguments) {
    if (arguments.size() < 2) corvel::raise_type_error("_run_held needs hold and func");
    py::handle hold = arguments[0];
    if (!corvel::is_instance(hold, corvel::module_global(kModule, kHoldClass))) {
        corvel::raise_type_error("hold must be a Hold, not " + corvel::type_name(hold));
    }
    const Held held = held_run(corvel::attr_get(hold, kPath), corvel::attr_get(hold, kDoorbell),
                               corvel::attr_get(hold, kSlot), corvel::attr_get(hold, kToken));
    py::object unwatched = corvel::attr_or(hold, kUnwatched.text(), py::none());
    if (!unwatched.is_none()) corvel::raise_runtime_error(corvel::message_text(unwatched));
    // The kernel ended this run before the worker took it (its pool was stuck): not run.
    if (corvel::truthy(corvel::attr_or(hold, kAbandoned.text(), py::bool_(false)))) {
        return py::none();
    }
    py::object func = arguments[1];
    py::tuple rest(arguments.size() - 2);
    for (std::size_t i = 2; i < arguments.size(); ++i) rest[i - 2] = arguments[i];
    py::object result;
    try {
        result = func(*rest);
    } catch (py::error_already_set& e) {
        // The pool hands an Exception back as the job's error; anything else ends the worker.
        if (e.matches(PyExc_Exception)) release(held);
        throw;
    }
    release(held);
    return result;
}

void interrupted(py::object /*signum*/, py::object /*frame*/) {
    for (const char* stream : {"stdout", "stderr"}) {
        try {
            py::object file = corvel::module_global(kModule, kSys).attr(stream);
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
    raise(SIGINT);
}

py::object guarded(py::object lock) {
    ignore_sigint();
    return lock;
}

void guard_forked(py::object inqueue) {
    py::object process = py::module_::import("multiprocessing.process").attr("current_process")();
    py::object args = corvel::attr_or(process, "_args", py::none());
    if (PyTuple_Check(args.ptr()) && PyTuple_GET_SIZE(args.ptr()) > 0 &&
        PyTuple_GET_ITEM(args.ptr(), 0) == inqueue.ptr()) {
        ignore_sigint();
    }
}

// A job that holds its worker until the pool's other guard jobs have been taken too (or
// kGuardWait has passed), so that each idle worker takes one: its hold protects the worker
// (see release). The guard jobs count themselves in the board's word `slot`.
void guard_job(py::object path, py::object slot, py::object count) {
    const std::string board_path = corvel::require_text(path, "path");
    const auto index = static_cast<std::size_t>(
        corvel::require_int_between(slot, "slot", 0, static_cast<long>(board::kSlots) - 1));
    const auto expected =
        static_cast<std::uint64_t>(corvel::require_int_between(count, "count", 0, LONG_MAX));
    bool first = false;
    std::uint64_t* slots = board_at(board_path, first);
    if (slots == nullptr) return;
    __atomic_add_fetch(slots + index, 1, __ATOMIC_ACQ_REL);
    corvel::without_gil([&] {
        const auto deadline = corvel::deadline_after(kGuardWait);
        while (__atomic_load_n(slots + index, __ATOMIC_ACQUIRE) < expected &&
               corvel::SteadyClock::now() < deadline) {
            const timespec span{0, kGuardPauseNs};
            nanosleep(&span, nullptr);
        }
    });
}

py::object guard_lock(py::handle self) { return corvel::attr_get(self, kLock); }

void register_guard(py::module_& m) {
    py::object cls =
        corvel::new_class(m, kGuardClass.text(), py::make_tuple(), kGuardDoc, [](py::object ns) {
            ns["__init__"] = corvel::init_method(
                corvel::from_args, kGuardDoc,
                [](py::object self, py::object lock) { corvel::attr_set(self, kLock, lock); },
                py::arg("lock"));
            ns["__reduce__"] = corvel::method("__reduce__", "self", nullptr, [](py::object self) {
                return py::make_tuple(corvel::module_global(kModule, kGuarded),
                                      py::make_tuple(guard_lock(self)));
            });
            // Where the kernel itself uses the queue's lock, it is the lock.
            ns["__enter__"] = corvel::method("__enter__", "self", nullptr, [](py::object self) {
                return guard_lock(self).attr("__enter__")();
            });
            ns["__exit__"] = corvel::method("__exit__", "self, *args", nullptr,
                                            [](py::object self, py::args args) {
                                                return guard_lock(self).attr("__exit__")(*args);
                                            });
            ns["acquire"] =
                corvel::method("acquire", "self, *args, **kwargs", nullptr,
                               [](py::object self, py::args args, py::kwargs kwargs) {
                                   return guard_lock(self).attr("acquire")(*args, **kwargs);
                               });
            ns["release"] = corvel::method("release", "self", nullptr, [](py::object self) {
                return guard_lock(self).attr("release")();
            });
        });
    corvel::attr_set(m, kGuardClass, cls);
}

void init_hold(py::object self, py::object path, py::object doorbell, py::object slot,
               py::object token) {
    held_run(path, doorbell, slot, token);
    corvel::attr_set(self, kPath, path);
    corvel::attr_set(self, kDoorbell, doorbell);
    corvel::attr_set(self, kSlot, slot);
    corvel::attr_set(self, kToken, token);
}

py::tuple reduce_hold(py::object self) {
    return py::make_tuple(
        corvel::module_global(kModule, kHold),
        py::make_tuple(corvel::attr_get(self, kPath), corvel::attr_get(self, kDoorbell),
                       corvel::attr_get(self, kSlot), corvel::attr_get(self, kToken)));
}

void register_hold(py::module_& m) {
    py::object cls =
        corvel::new_class(m, kHoldClass.text(), py::make_tuple(), kHoldDoc, [](py::object ns) {
            ns["__init__"] =
                corvel::init_method(corvel::from_args, kHoldDoc, &init_hold, py::arg("path"),
                                    py::arg("doorbell"), py::arg("slot"), py::arg("token"));
            ns["__reduce__"] = corvel::method("__reduce__", "self", nullptr, &reduce_hold);
        });
    corvel::attr_set(m, kHoldClass, cls);
}

}  // namespace

PYBIND11_MODULE(_pool_worker, m) {
    corvel::attr_set(m, kSignal, py::module_::import("signal"));
    corvel::attr_set(m, kSys, py::module_::import("sys"));
    corvel::init_module_state<WorkerState>(m, kState);
    register_hold(m);
    register_guard(m);
    corvel::def(m, kGuarded.text(), corvel::from_args, kGuardedDoc, &guarded, py::arg("lock"));
    corvel::def(m, "_guard_job", corvel::from_args, kGuardJobDoc, &guard_job, py::arg("path"),
                py::arg("slot"), py::arg("count"));
    corvel::def(m, "_guard_forked", corvel::from_args, kGuardForkedDoc, &guard_forked,
                py::arg("inqueue"));
    corvel::def(m, kHold.text(), corvel::from_args, kHoldFnDoc, &hold, py::arg("path"),
                py::arg("doorbell"), py::arg("slot"), py::arg("token"));
    corvel::def(m, "_run_held", "hold, func, *args", kRunHeldDoc, &run_held);
    corvel::def(m, kInterrupted.text(), corvel::from_args, kInterruptedDoc, &interrupted,
                py::arg("signum"), py::arg("frame"));
}

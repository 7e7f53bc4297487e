// write_diskcache and its writer: a write on this thread, or a forked writer process (in a process
// group of its own, with sqlite's mutexes held across the fork) that join_diskcache_task and
// cancel_diskcache_task end; _write_diskcache is the writer's body.
#include <corvel/support/pybind.hpp>

#include <corvel/support/containers.hpp>
#include <corvel/support/errors.hpp>
#include <corvel/support/names.hpp>
#include <corvel/support/thread_exit.hpp>
#include <corvel/support/values.hpp>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "component.hpp"

namespace corvel_graph_node {

namespace {

constexpr const char* kWriterPrefix = "CorvelComponentGraphNode-";
constexpr const char* kWriterSuffix = "-diskcache";
// How long a cancelled writer may take to honour its interrupt before it is terminated.
constexpr double kCancelGraceSeconds = 5.0;
constexpr double kTerminateGraceSeconds = 2.0;

using corvel::attr_get;
using corvel::attr_set;

// The writer process's name: "CorvelComponentGraphNode-<id>-diskcache", as Python text (an id
// may hold what UTF-8 cannot encode).
py::object writer_name(py::handle self) {
    return concat(concat(py::str(kWriterPrefix), py::str(attr_get(self, kIdField))),
                  py::str(kWriterSuffix));
}

// True inside the forked writer process of this component.
bool in_writer_process(py::handle self) {
    py::object multiprocessing = global(kMultiprocessing);
    if (multiprocessing.attr("parent_process")().is_none()) return false;
    py::object name = multiprocessing.attr("current_process")().attr("name");
    return PyUnicode_Check(name.ptr()) && name.equal(writer_name(self));
}

// The writer lives in a process group of its own: the front end interrupts a kernel by
// signalling the kernel's whole process group, and that interrupt is meant for the cell it runs,
// never for a write in progress (cancel_diskcache_task signals the writer alone, by its pid).
// SIGINT stays blocked on the forking thread from before the fork until the child is in its own
// group, so a group interrupt in between reaches the kernel (its other threads take it) and
// never the child: the child inherits the mask and drops such a pending interrupt once it has
// left the group (leave_kernel_group). Both sides move the child, whichever comes first.
class OwnProcessGroup {
  public:
    OwnProcessGroup() {
        sigset_t interrupt;
        sigemptyset(&interrupt);
        sigaddset(&interrupt, SIGINT);
        pthread_sigmask(SIG_BLOCK, &interrupt, &previous_);
    }
    ~OwnProcessGroup() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    OwnProcessGroup(const OwnProcessGroup&) = delete;
    OwnProcessGroup& operator=(const OwnProcessGroup&) = delete;

    void started(py::handle pid) {
        const long child = pid.cast<long>();
        // ESRCH or EACCES: the child has ended or moved itself already.
        if (child > 0) setpgid(static_cast<pid_t>(child), static_cast<pid_t>(child));
    }

  private:
    sigset_t previous_;
};

// In the writer process: its own process group, an interrupt sent to the kernel's group before
// that dropped, and SIGINT unblocked again.
void leave_kernel_group() {
    setpgid(0, 0);
    struct sigaction ignore{};
    struct sigaction before{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // A pending signal whose action is to ignore it is discarded.
    sigaction(SIGINT, &ignore, &before);
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
    sigaction(SIGINT, &before, nullptr);
}

// A finished process's exit status (0 while it has none).
int exit_status(py::handle task) {
    py::object code = task.attr("exitcode");
    return code.is_none() ? 0 : code.cast<int>();
}

bool alive(py::handle task) { return corvel::truthy(task.attr("is_alive")()); }

}  // namespace

py::object write_diskcache(py::object self, py::object cache_dir, py::object async_true) {
    require_exact_str(cache_dir, "cache_dir");
    refuse_reentrant_store_call(attr_get(self, kIdField));
    // Asked before anything changes: a refused truth test leaves the component as it was.
    const bool forked = corvel::truthy(async_true);
    cache_dir = absolute_store_dir(cache_dir);
    // A clearing of this component's store decided before this write must not come after it.
    await_store_work(self);
    const bool accepted = locked([&] {
        if (!corvel::truthy(attr_get(self, kUseDiskcache))) return false;
        if (!status_is(self, kSuccessful)) return false;
        // After a load the results live only in the store: writing the empty memory fields
        // would replace them with nothing.
        if (attr_get(self, kNonModuleOutputsField).is_none()) return false;
        // Refused before anything is written or changed.
        refuse_foreign_store_files(cache_dir);
        py::object nonce = new_nonce();
        // The store this write makes is the component's own while it reads as this write.
        claim_store(self, cache_dir, nonce);
        attr_set(self, kDiskcacheDirField, cache_dir);
        attr_set(self, kSpillPhaseField, spill_phase(kUpdating));
        // The stamp of this write, on every entry it makes (store_set).
        attr_set(self, kDiskcacheStampField, py::make_tuple(nonce, py::none()));
        return true;
    });
    if (!accepted) return py::none();
    if (!forked) {
        // The writer and the read-back share one open main store: each opening and closing
        // costs more than all the small entries together.
        bool opened = false, written = false;
        try {
            with_store_scope(cache_dir, [&](py::object) {
                opened = true;
                attr_get(self, kWriteDiskcacheInner)(py::arg("cache_dir") = cache_dir);
                written = true;
                take_outcome(self, cache_dir, 0, kUncached, true, false);
                return py::object(py::none());
            });
        } catch (py::error_already_set& e) {
            if (written) throw;
            // A failed writer has marked the store "failed" where it could; so is the component.
            attr_set(self, kSpillPhaseField, spill_phase(kFailed));
            // The writer reports its store's failures itself; here only a store that could not
            // even be opened for it is left to report.
            if (!opened && is_store_failure(e)) {
                raise_store_failure(store_failure(e), cache_dir);
            }
            throw;
        }
        // Known by its files from here on, now that the write has closed it.
        if (attr_get(self, kSpillPhaseField).equal(spill_phase(kCached))) {
            record_store_file(self, cache_dir);
        }
        return py::none();
    }

    // Writers that have finished unjoined keep no descriptors open past the next start.
    reap_finished_writers();
    py::object context = global(kMultiprocessing).attr("get_context")(py::arg("method") = "fork");
    py::object process =
        context.attr("Process")(py::arg("name") = writer_name(self),
                                py::arg("target") = attr_get(self, kWriteDiskcacheInner),
                                py::arg("args") = py::make_tuple(cache_dir));
    attr_set(self, kDiskcacheTaskField, process);
    try {
        sqlite_fork::resolve();
        sqlite_fork::Armed armed;
        OwnProcessGroup group;
        process.attr("start")();
        group.started(process.attr("pid"));
    } catch (py::error_already_set& e) {
        if (!(e.matches(PyExc_TypeError) || is_pickling_error(e))) {
            attr_set(self, kSpillPhaseField, spill_phase(kFailed));
            throw;
        }
        process.attr("close")();
        attr_set(self, kDiskcacheTaskField, py::none());
        py::str message(not_serializable_message(self));
        py::object id = attr_get(self, kIdField);
        with_store(cache_dir, [&](py::object main) -> py::object {
            StoreLock lock(main, id);
            lock.acquire();
            clear_keeping_lock(main, id);
            py::object tag = stamp_nonce(self);
            store_set(main, kStoreStatus, spill_phase(kFailed), tag);
            store_set(main, kStoreErrorMsg, message, tag);
            lock.release();
            return py::none();
        });
        attr_set(self, kSpillPhaseField, spill_phase(kFailed));
        show_stderr_line(self, message);
        return py::none();
    }
    return process;
}

void join_diskcache_task(py::object self) {
    py::object task = attr_get(self, kDiskcacheTaskField);
    if (task.is_none()) return;
    if (corvel::truthy(task.attr("is_alive")())) task.attr("join")();
    const int exitcode = exit_status(task);
    task.attr("close")();
    attr_set(self, kDiskcacheTaskField, py::none());
    // The read-back comes after the clearings of this store that were decided before it.
    await_store_work(self);
    take_outcome(self, attr_get(self, kDiskcacheDirField), exitcode, kUncached, true, true);
}

void cancel_diskcache_task(py::object self) {
    py::object task = attr_get(self, kDiskcacheTaskField);
    if (task.is_none()) return;
    bool killed = false;
    if (alive(task)) {
        global(kOs).attr("kill")(task.attr("pid"), global(kSignal).attr("SIGINT"));
        task.attr("join")(kCancelGraceSeconds);
        // A writer stuck where the interrupt cannot reach it is stopped outright, so that a
        // cancel never waits for ever.
        if (alive(task)) {
            killed = true;
            task.attr("terminate")();
            task.attr("join")(kTerminateGraceSeconds);
            if (alive(task)) task.attr("kill")();
            task.attr("join")();
        }
    }
    const int exitcode = exit_status(task);
    task.attr("close")();
    attr_set(self, kDiskcacheTaskField, py::none());
    py::object cache_dir = attr_get(self, kDiskcacheDirField);
    if (killed) abandon_store(self, cache_dir);
    // A cancel reports nothing: the writer's outcome is only read back, after the clearings of
    // this store that were decided before it.
    await_store_work(self);
    take_outcome(self, cache_dir, killed ? kExitFailed : exitcode, kFailed, false, false);
}

void run_writer(py::object self, py::object cache_dir) {
    require_exact_str(cache_dir, "cache_dir");
    const bool in_writer = in_writer_process(self);
    if (!in_writer) {
        write_store(self, cache_dir, false);
        return;
    }
    // The writer process answers a cancel's interrupt even when the kernel it was forked from
    // ignores SIGINT, and ends without the interpreter's shutdown: flushing a stream whose lock
    // another thread of the kernel held at the fork would hang it. Its outcome is in the store,
    // and its exit status tells whether (and with which errno) the store itself failed.
    leave_kernel_group();
    set_sigint(global(kSignal).attr("default_int_handler"));
    // A call back into the component from an output's pickling takes the module's state lock,
    // which another thread of the kernel may have held at the fork: here it starts free.
    py::object reinit = corvel::attr_or(global(kStateLock), "_at_fork_reinit", py::none());
    int code = 0;
    StoreFailure failure;
    failure.number = 0;
    try {
        if (!reinit.is_none()) reinit();
        write_store(self, cache_dir, true, &failure);
    } catch (py::error_already_set&) {
        code = failure.number != 0 ? exit_status_of(failure) : kExitFailed;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        code = kExitFailed;
    }
    _exit(code);
}

}  // namespace corvel_graph_node

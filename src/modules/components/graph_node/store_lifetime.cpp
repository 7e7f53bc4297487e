// The lifetime of a component's stores: clear_diskcache (emptying the component's own store under
// its locks, or deciding that under the state lock and running it after), and the removal of a
// component's stores with it (__del__), when its shell is told to exit and at interpreter exit.
#include <corvel/support/pybind.hpp>

#include <corvel/support/classes.hpp>
#include <corvel/support/containers.hpp>
#include <corvel/support/context.hpp>
#include <corvel/support/errors.hpp>
#include <corvel/support/names.hpp>
#include <corvel/support/safety.hpp>
#include <corvel/support/values.hpp>

#include <utility>
#include <vector>

#include "component.hpp"

namespace corvel_graph_node {

namespace {

// How long a finaliser waits for each store lock that another holder keeps. A finaliser runs
// wherever the last reference goes (the pool's result thread, the collector inside any
// allocation, interpreter exit), so it never waits for long: long enough for a writer that is
// writing its last entries, and past it the store stays as its holder leaves it (complete, or
// marked failed), to be cleared by whoever uses that directory next.
constexpr double kFinaliserStoreWaitSeconds = 1.0;

using corvel::attr_get;
using corvel::attr_set;

// Per thread: whether a finaliser is running on it (its store-lock waits are bounded).
thread_local int finalisers_running = 0;

// Marks the thread as running a finaliser for a scope: its store-lock waits are bounded.
class InFinaliser {
  public:
    InFinaliser() { ++finalisers_running; }
    ~InFinaliser() { --finalisers_running; }
    InFinaliser(const InFinaliser&) = delete;
    InFinaliser& operator=(const InFinaliser&) = delete;
};

// A clearing decided under the state lock: (component, directory, id, remove, wait seconds).
py::tuple clearing_plan(py::handle self, py::handle directory, py::handle id, bool remove,
                        double wait_seconds) {
    return py::make_tuple(self, directory, id, remove, wait_seconds);
}

// The removal of a store that the component reads and that is, file for file, as the component
// last knew it to be its own write: nothing can have written it since, so its files go as they
// are, without opening the store or waiting for its lock (which needs no free space either, and
// costs what deleting them costs). False when that is not known; the store is then cleared
// through the store library.
bool remove_unchanged_store(py::handle self, py::handle directory, py::handle claims) {
    if (!attr_get(self, kSpillPhaseField).equal(spill_phase(kCached))) return false;
    py::object nonce = stamp_nonce(self);
    py::object print = stamp_print(self);
    if (nonce.is_none() || !print_settled(print)) return false;
    const int own = PySet_Contains(claims.ptr(), nonce.ptr());
    if (own < 0) throw py::error_already_set();
    if (own == 0 || !store_print(directory).equal(print)) return false;
    remove_written_store(directory, nonce);
    drop_stale_store(self);
    py::object dirs = corvel::attr_or(self, kDiskcacheDirsField.text(), py::none());
    if (PyDict_Check(dirs.ptr())) corvel::forget_key(dirs, directory);
    return true;
}

// Removes the store in `directory` when, read from its database file alone (no connection has
// it open), it is one of `claims`: nothing is written to find that out, so a store goes also
// where the store library cannot open it just now (a full disk), and it costs little more than
// deleting its files.
bool remove_resting_store(py::handle directory, py::handle claims) {
    py::object status = resting_status_tag(directory);
    if (status.is_none()) return false;
    py::tuple found = py::reinterpret_borrow<py::tuple>(status);
    py::object tag = found[1];
    if (!claimed(claims, corvel::truthy(found[0]) ? tag : py::none(), tag)) return false;
    remove_written_store(directory, tag);
    return true;
}

// The store work of clear_diskcache, on a thread that holds no state lock: under the store
// locks (each waited for at most `wait_seconds`, or without limit below 0), the component's own
// store is emptied, and its spill phase follows. With `remove` the emptied store's files go,
// and the directory too when nothing else is left in it.
void clear_store_of(py::handle self, py::handle directory, py::handle id, bool remove,
                    double wait_seconds) {
    py::object claims = store_claims(self, directory);
    const bool current = directory.equal(attr_get(self, kDiskcacheDirField));
    if (remove && claims && current && remove_unchanged_store(self, directory, claims)) return;
    // A store at rest that its database shows to be the component's own goes the same way.
    if (remove && claims && remove_resting_store(directory, claims)) {
        if (current) drop_stale_store(self);
        py::object dirs = corvel::attr_or(self, kDiskcacheDirsField.text(), py::none());
        if (PyDict_Check(dirs.ptr())) corvel::forget_key(dirs, directory);
        return;
    }
    bool cleared = false;
    // Whether it is known what of the store is the component's (false while another holder
    // kept its lock, or it could not be read): the claim stays until it is.
    bool known = false;
    // A directory in which the component never wrote nor took a store holds nothing of its own
    // (a stored form or a write can name any directory): it is not even opened.
    if (claims) {
        try {
            // A store file of another kind is never opened as a store (opening writes to it):
            // nothing there is the component's.
            known = foreign_store_file(directory);
            if (!known) {
                // A directory without a store file has nothing to clear (and nothing of the
                // component's any more), and opening a store there would make one.
                py::object found =
                    with_existing_store(directory, py::bool_(true), [&](py::object store) {
                        // The main store's lock first, then the sub-store's, in the writer's order:
                        // no writer of the same identifier comes between the check and the
                        // clearing.
                        with_store_lock(store, id, wait_seconds, [&] {
                            known = true;
                            py::tuple status =
                                store.attr("get")(kStoreStatus, py::arg("default") = py::none(),
                                                  py::arg("tag") = true);
                            // Only while it still reads as one of the component's own writes: one
                            // taken over by another write, or never taken, is someone else's.
                            if (!claimed(claims, status[0], status[1])) return;
                            py::object sub_dir = outputs_substore_dir(directory);
                            if (foreign_store_file(sub_dir)) return;
                            // Not "cached" any more before anything else goes, so that a clearing
                            // cut short never leaves a store that a load would take for complete.
                            store.attr("delete")(kStoreStatus, py::arg("retry") = true);
                            bool sub_cleared = true;
                            with_existing_store(sub_dir, py::none(), [&](py::object sub) {
                                sub_cleared = with_store_lock(sub, id, wait_seconds,
                                                              [&] { clear_keeping_lock(sub, id); });
                                return py::object(py::none());
                            });
                            // A holder of the sub-store's lock alone is at work there: it stays.
                            if (!sub_cleared) return;
                            clear_keeping_lock(store, id);
                            cleared = true;
                        });
                        return py::object(py::none());
                    });
                if (!found.is_none()) known = true;
            }
        } catch (py::error_already_set& e) {
            // A store that cannot be opened or cleared (no store could be made there, its disk
            // is full, an identifier it cannot hold as its lock's key) stays as it is, and the
            // component stays usable.
            if (!(is_store_failure(e) || e.matches(PyExc_UnicodeError))) throw;
        }
    }
    // A store it emptied, or could not empty, is never read as this component's results again:
    // one that had only the store has nothing left to serve.
    if (current) drop_stale_store(self);
    if (cleared) {
        attr_set(self, kSpillPhaseField, spill_phase(kUncached));
        // The emptied store stays the component's own until another write takes it.
        settle_claim(self, directory, py::none());
    }
    if (remove && claims) {
        // Only what the component's store made goes: its files, when it emptied them, and the
        // directory once nothing at all is left in it, whoever made it.
        if (cleared) remove_store_files(directory);
        remove_if_empty(directory);
        py::object dirs = corvel::attr_or(self, kDiskcacheDirsField.text(), py::none());
        if (known && PyDict_Check(dirs.ptr())) corvel::forget_key(dirs, directory);
    }
}

void run_clearing(py::handle plan) {
    py::tuple p = py::reinterpret_borrow<py::tuple>(plan);
    clear_store_of(p[0], p[1], p[2], p[3].cast<bool>(), p[4].cast<double>());
}

// The stores of the component's other directories (written before its current one, or while
// its disk cache was on) go with it too, as far as they are its own.
void remove_other_stores(py::handle self) {
    py::object dirs = corvel::attr_or(self, kDiskcacheDirsField.text(), py::none());
    if (!PyDict_Check(dirs.ptr())) return;
    py::object current = attr_get(self, kDiskcacheDir);
    py::object id = attr_get(self, kIdField);
    for (py::handle directory : corvel::snapshot(dirs)) {
        if (!current.is_none() && current.equal(directory)) continue;
        if (StateLock::held_here()) {
            defer_store_work(self, &run_clearing,
                             clearing_plan(self, directory, id, true, kFinaliserStoreWaitSeconds));
        } else {
            clear_store_of(self, directory, id, true, kFinaliserStoreWaitSeconds);
        }
    }
}

// Closes the pipe ends that the process object of a writer that has finished still holds (two
// descriptors per writer), keeping the object itself: a join takes the writer's outcome from
// the store later, and a finished process's join and is_alive need no descriptor.
void close_finished_writer_pipes(py::handle task) {
    py::object popen = corvel::attr_or(task, "_popen", py::none());
    if (popen.is_none()) return;
    // Reaps the child when it has ended (waitpid); None while it runs.
    if (popen.attr("poll")().is_none()) return;
    py::object finalizer = corvel::attr_or(popen, "finalizer", py::none());
    // Closes them once; a later close() of the process finds them closed.
    if (!finalizer.is_none()) finalizer();
}

// A writer of this component that has finished is reaped (its process entry released) even
// though nobody joined it; one still running is left to finish, and the interpreter's exit
// waits for it.
void reap_finished_writer(py::handle self) {
    py::object task = corvel::attr_or(self, kDiskcacheTaskField.text(), py::none());
    if (task.is_none() || !corvel::has_attr(task, "is_alive")) return;
    if (corvel::truthy(task.attr("is_alive")())) return;
    task.attr("close")();
    attr_set(self, kDiskcacheTaskField, py::none());
}

// How long the exit waits for the writers still writing, all together, before it interrupts
// them, and how long the interrupted ones get before they are killed.
constexpr double kExitWriterWaitSeconds = 1.0;
constexpr double kExitInterruptWaitSeconds = 0.5;

// The writer processes of `components` that are still running.
std::vector<std::pair<py::object, py::object>> running_writers(py::handle components) {
    std::vector<std::pair<py::object, py::object>> running;
    for (py::handle component : corvel::snapshot(components)) {
        py::object task = corvel::attr_or(component, kDiskcacheTaskField.text(), py::none());
        if (task.is_none() || !corvel::has_attr(task, "is_alive")) continue;
        if (corvel::truthy(task.attr("is_alive")())) {
            running.emplace_back(py::reinterpret_borrow<py::object>(component), task);
        }
    }
    return running;
}

// Waits until every process of `running` has ended or `seconds` have passed.
void join_all(const std::vector<std::pair<py::object, py::object>>& running, double seconds) {
    py::object clock = py::module_::import("time").attr("monotonic");
    const double deadline = clock().cast<double>() + seconds;
    for (const auto& entry : running) {
        const double left = deadline - clock().cast<double>();
        if (left <= 0) break;
        entry.second.attr("join")(left);
    }
}

// At exit the writers still writing are given a moment, then interrupted as a cancel interrupts
// them, and killed when that does not end them; each component then takes its writer's outcome
// as a cancel does, so what a writer half wrote is cleared. The interpreter's exit would
// otherwise wait for them, for as long as their values take to write.
void end_writers(py::handle components) {
    std::vector<std::pair<py::object, py::object>> running = running_writers(components);
    if (running.empty()) return;
    join_all(running, kExitWriterWaitSeconds);
    py::object kill = global(kOs).attr("kill");
    py::object interrupt = global(kSignal).attr("SIGINT");
    for (const auto& entry : running) {
        if (corvel::truthy(entry.second.attr("is_alive")())) {
            try {
                kill(entry.second.attr("pid"), interrupt);
            } catch (py::error_already_set& e) {
                // It has ended in between.
                if (!e.matches(PyExc_ProcessLookupError)) throw;
            }
        }
    }
    join_all(running, kExitInterruptWaitSeconds);
    for (const auto& entry : running) {
        if (corvel::truthy(entry.second.attr("is_alive")())) entry.second.attr("kill")();
        entry.second.attr("join")();
    }
    for (const auto& entry : running) {
        try {
            attr_get(entry.first, kCancelDiskcacheTask)();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            e.discard_as_unraisable("ending a component's disk-cache writer at exit");
        }
    }
}

constexpr const char* kDropStoresAtExitDoc =
    "Remove the disk stores of every component still alive, as dropping each would.";

// At interpreter exit every component's stores go, as its finaliser would remove them, before
// the exit handlers of multiprocessing run: those join the pools and processes still open, and
// a pool whose workers the front end's interrupt killed can hang there until the front end's
// client terminates the kernel, when no finaliser runs any more.
void drop_stores_at_exit() {
    py::object live =
        corvel::attr_or(corvel::loaded_module(kModule), kLiveComponents.text(), py::none());
    if (live.is_none()) return;
    try {
        end_writers(live);
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("ending the disk-cache writers at exit");
    }
    for (py::handle component : corvel::snapshot(live)) {
        try {
            finalise(py::reinterpret_borrow<py::object>(component));
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("removing a component's disk stores at exit");
        }
    }
}

constexpr const char* kOnShellExitDoc =
    "Remove the disk stores of every live component once the shell is told to exit.";

void on_shell_exit(py::object change) {
    if (corvel::truthy(change["new"])) drop_stores_at_exit();
}

// A kernel asked to shut down or restart sets its shell's exit_now first, and may then not
// get as far as the interpreter's exit (a process pool still open keeps it running until the
// front end's client terminates it): the stores go when the shell is told to exit.
void watch_shell_exit(py::handle shell) {
    if (!corvel::has_attr(shell, "has_trait")) return;
    if (!corvel::truthy(shell.attr("has_trait")("exit_now"))) return;
    // The same handler is added once per shell (traitlets keeps one of each).
    shell.attr("observe")(global(kOnShellExit), py::arg("names") = "exit_now");
}

}  // namespace

void clear_diskcache(py::object self, py::object rmtree) {
    if (!corvel::truthy(attr_get(self, kUseDiskcache))) return;
    py::object directory = attr_get(self, kDiskcacheDir);
    if (directory.is_none()) return;
    py::object id = attr_get(self, kIdField);
    // From inside this component's own write the lock below would wait for ever.
    refuse_reentrant_store_call(id);
    const bool remove = corvel::truthy(rmtree);
    const double wait_seconds = finalisers_running > 0 ? kFinaliserStoreWaitSeconds : -1.0;
    if (StateLock::held_here()) {
        // Under the state lock no store lock is waited for (the lock order in component.hpp):
        // the component stops reading the store now, and the store is emptied once this
        // thread's hold has ended.
        drop_stale_store(self);
        defer_store_work(self, &run_clearing,
                         clearing_plan(self, directory, id, remove, wait_seconds));
        return;
    }
    clear_store_of(self, directory, id, remove, wait_seconds);
}

void finalise(py::object self) {
    // In the interpreter's last collections the module table is gone, and nothing may be looked
    // up: every live component's stores were removed at exit already (drop_stores_at_exit).
    if (_Py_IsFinalizing()) return;
    InFinaliser bounded;
    try {
        // A writer still writing would keep the store, and the interpreter's exit would wait
        // for it: it is ended as at exit, and what it half wrote goes with the store.
        py::list alone;
        alone.append(self);
        end_writers(alone);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    try {
        reap_finished_writer(self);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    try {
        attr_get(self, kClearDiskcache)(py::arg("rmtree") = true);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    try {
        remove_other_stores(self);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

void reap_finished_writers() {
    py::object live = global(kLiveComponents);
    for (py::handle component : corvel::snapshot(live)) {
        py::object task = corvel::attr_or(component, kDiskcacheTaskField.text(), py::none());
        if (task.is_none()) continue;
        try {
            close_finished_writer_pipes(task);
        } catch (py::error_already_set& e) {
            // A process object of another kind (set by hand) is the join's to refuse.
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
}

void track_component(py::handle self, py::handle shell) {
    global(kLiveComponents).attr("add")(self);
    watch_shell_exit(shell);
}

void def_store_lifetime(py::module_& m) {
    corvel::attr_set(m, kLiveComponents, py::module_::import("weakref").attr("WeakSet")());
    // Registered after multiprocessing's own exit handler exists, so that it runs before it
    // (exit handlers run last registered first).
    py::module_::import("multiprocessing.util");
    corvel::def(m, "_drop_stores_at_exit", corvel::from_args, kDropStoresAtExitDoc,
                &drop_stores_at_exit);
    py::module_::import("atexit").attr("register")(m.attr("_drop_stores_at_exit"));
    corvel::def(m, kOnShellExit.text(), corvel::from_args, kOnShellExitDoc, &on_shell_exit,
                py::arg("change"));
}

}  // namespace corvel_graph_node

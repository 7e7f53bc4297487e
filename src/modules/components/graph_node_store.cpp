// The component's disk-cache writer and its process control, its stored form and its
// asynchronous execution: the members that store_members() hands to the class body, and the
// cross-process store lock that the writer and clear_diskcache share.
#include <corvel/support/pybind.hpp>

#include <corvel/support/classes.hpp>
#include <corvel/support/context.hpp>
#include <corvel/support/errors.hpp>
#include <corvel/support/values.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "graph_node.hpp"

namespace corvel_graph_node {

namespace {

constexpr const char* kFromModelDoc = "Create a CorvelComponentGraphNode from Pydantic model.";
constexpr const char* kToModelDoc = "Convert to Pydantic model.";
constexpr const char* kWriteDiskcacheDoc = "Write cache from disk.";
constexpr const char* kJoinDiskcacheTaskDoc = "Wait until the diskcache task terminates.";
constexpr const char* kCancelDiskcacheTaskDoc = "Cancel the diskcache task.";
constexpr const char* kExecuteAsyncDoc = "Execute asynchronously.";
constexpr const char* kWriteDiskcacheInnerDoc = "Write cache to disk.";
constexpr const char* kExecuteAsyncResultDoc = "Callback when asynchronous execution is complete.";
constexpr const char* kResultCallbackDoc =
    "Take the response of one asynchronous run into its component, unless a newer run or a "
    "change of the component has superseded it.";
constexpr const char* kErrorCallbackDoc =
    "Mark the component of one asynchronous run failed with the job's error, unless a newer run "
    "or a change of the component has superseded it.";

constexpr const char* kNotSerializable1 =
    "Error: The cache can't be written to disk because there are non-serializable objects ";
constexpr const char* kNotSerializable2 = "in the component '";
constexpr const char* kNotSerializable3 =
    "'. Remove those objects from the component and try again.";
constexpr const char* kRemoteFailed = "An error occurred creating CorvelRemoteNodeRunner: ";
constexpr const char* kWriterPrefix = "CorvelComponentGraphNode-";
constexpr const char* kWriterSuffix = "-diskcache";

// Main-store keys.
constexpr const char* kStatus = "status";
constexpr const char* kIdentifier = "identifier";
constexpr const char* kCode = "code";
constexpr const char* kModuleStatements = "module_statements";
constexpr const char* kLastOutput = "last_output";
constexpr const char* kCaptured = "captured";
constexpr const char* kOutputsSummary = "outputs_summary";
constexpr const char* kErrorMsg = "_error_msg";
// diskcache's eviction policy that never evicts.
constexpr const char* kNoEviction = "none";

// A store lock entry names its holder: tag, host, pid, process start time, nonce.
constexpr const char* kLockTag = "corvel-store-lock";
// How long a cancelled writer may take to honour its interrupt before it is terminated.
constexpr double kCancelGraceSeconds = 5.0;
constexpr double kTerminateGraceSeconds = 2.0;

py::dict instance_dict(py::handle self) { return self.attr("__dict__"); }

py::object field(py::handle self, const char* name) { return instance_dict(self)[name]; }

void set_field(py::handle self, const char* name, py::handle value) {
    instance_dict(self)[name] = value;
}

void require_str(py::handle obj, const char* argument) {
    if (!PyUnicode_CheckExact(obj.ptr())) {
        corvel::raise_type_error(std::string(argument) + " must be a str, not " +
                                 corvel::type_name(obj));
    }
}

bool equal(py::handle a, py::handle b) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Every store is opened with eviction off. A store evicts its oldest entries once it holds more
// than its size limit (1 GB by default): one large output would take the status, the lock entry
// or other outputs with it, and a store that reads "cached" would have lost them. The setting is
// kept in the store's own settings, so a directory written before keeps working and stops
// evicting the first time it is opened here.
py::object open_store(const Deps& d, py::handle directory) {
    return d.diskcache.attr("Cache")(py::arg("directory") = directory,
                                     py::arg("eviction_policy") = kNoEviction);
}

// The stores that this thread holds open for the operation under way, keyed by (pid,
// directory): a store of another pid came through a fork and is never used.
py::dict scoped_stores(const Deps& d) {
    py::object stores = py::getattr(d.open_stores, "stores", py::none());
    if (!PyDict_CheckExact(stores.ptr())) {
        stores = py::dict();
        d.open_stores.attr("stores") = stores;
    }
    return py::reinterpret_borrow<py::dict>(stores);
}

py::object scope_key(py::handle directory) {
    return py::make_tuple(static_cast<long>(getpid()), directory);
}

// The store that an enclosing scope holds open for `key`, or a null object.
py::object scoped_store(py::handle stores, py::handle key) {
    PyObject* found = PyDict_GetItemWithError(stores.ptr(), key.ptr());
    if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(found);
}

// Takes a store out of the scope's table on every way out, without disturbing an error that
// is on its way.
class ScopeEntry {
  public:
    ScopeEntry(py::dict stores, py::object key, py::handle store)
        : stores_(std::move(stores)), key_(std::move(key)) {
        stores_[key_] = store;
    }
    ~ScopeEntry() {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        if (PyDict_DelItem(stores_.ptr(), key_.ptr()) != 0) PyErr_Clear();
        PyErr_Restore(type, value, tb);
    }
    ScopeEntry(const ScopeEntry&) = delete;
    ScopeEntry& operator=(const ScopeEntry&) = delete;

  private:
    py::dict stores_;
    py::object key_;
};

py::object substore_dir(const Deps& d, py::handle cache_dir) {
    return d.os.attr("path").attr("join")(cache_dir, kOutputsSubstore);
}

// ---- the store lock -----------------------------------------------------------------------

// Start time of a process (clock ticks since boot) and whether it is still running; false when
// /proc knows no such process or only its zombie.
struct ProcState {
    bool running = false;
    unsigned long long start = 0;
};

ProcState proc_state(long pid) {
    ProcState st;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!in || !std::getline(in, line)) return st;
    // The command name in parentheses may hold spaces; the fields follow its last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return st;
    std::istringstream fields(line.substr(close + 1));
    std::string state;
    fields >> state;
    // Fields 4 to 21 lie between the state and the start time (field 22).
    std::string skip;
    for (int i = 4; i < 22 && fields >> skip; ++i) {
    }
    if (!(fields >> st.start)) return st;
    st.running = state != "Z" && state != "X" && state != "x";
    return st;
}

std::string host_name() {
    char buffer[256] = {0};
    if (gethostname(buffer, sizeof(buffer) - 1) != 0) return std::string();
    return std::string(buffer);
}

// A new holder value for this process: (tag, host, pid, start time, nonce).
py::tuple new_holder() {
    std::random_device random;
    const unsigned long long nonce = (static_cast<unsigned long long>(random()) << 32) ^
                                     static_cast<unsigned long long>(random());
    const long pid = static_cast<long>(getpid());
    return py::make_tuple(kLockTag, host_name(), pid, proc_state(pid).start, nonce);
}

// A holder on this host whose process has ended (or whose pid now belongs to a newer process)
// can release nothing any more. Holders on other hosts and entries of unknown form are trusted.
bool holder_gone(py::handle value) {
    if (!PyTuple_Check(value.ptr()) || PyTuple_GET_SIZE(value.ptr()) != 5) return false;
    py::tuple t = py::reinterpret_borrow<py::tuple>(value);
    py::object tag = t[0], host = t[1], pid = t[2], start = t[3];
    if (!corvel::text_equals(tag, kLockTag)) return false;
    if (!PyUnicode_Check(host.ptr()) || host.cast<std::string>() != host_name()) return false;
    if (!PyLong_Check(pid.ptr()) || !PyLong_Check(start.ptr())) return false;
    const long holder_pid = PyLong_AsLong(pid.ptr());
    const unsigned long long holder_start = PyLong_AsUnsignedLongLong(start.ptr());
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    const ProcState st = proc_state(holder_pid);
    if (!st.running) {
        // Without /proc nothing can be told about the holder.
        std::ifstream self_stat("/proc/self/stat");
        return static_cast<bool>(self_stat);
    }
    return st.start != holder_start;
}

// A fresh object() that no store entry can be.
py::object sentinel() {
    PyObject* fresh = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    if (fresh == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(fresh);
}

// One attempt at taking the lock, in one transaction of the store: free, or held by a holder
// that is gone, makes `holder` the holder.
bool try_take(py::handle cache, py::handle key, py::handle holder) {
    // A free lock is taken by one atomic add; only a held one needs a look at its holder.
    if (corvel::truthy(cache.attr("add")(key, holder, py::arg("retry") = true))) return true;
    py::object taken = corvel::with_context(
        cache.attr("transact")(py::arg("retry") = true), [&](py::object) -> py::object {
            py::object none_left = sentinel();
            py::object current = cache.attr("get")(key, py::arg("default") = none_left);
            if (current.is(none_left) || holder_gone(current)) {
                cache.attr("set")(key, holder, py::arg("retry") = true);
                return py::bool_(true);
            }
            return py::bool_(false);
        });
    return corvel::truthy(taken);
}

void drop_holder(py::handle cache, py::handle key, py::handle holder) {
    corvel::with_context(
        cache.attr("transact")(py::arg("retry") = true), [&](py::object) -> py::object {
            py::object none_left = sentinel();
            py::object current = cache.attr("get")(key, py::arg("default") = none_left);
            // Never another holder's entry.
            if (!current.is(none_left) && equal(current, holder)) {
                cache.attr("delete")(key, py::arg("retry") = true);
            }
            return py::none();
        });
}

// The store lock of `key` in the open store `cache`: taken by acquire() (waiting without a time
// limit while a live holder keeps it, interruptible by signals), released by release() or, on
// the way out of the scope, by the destructor.
class StoreLock {
  public:
    StoreLock(py::handle cache, py::handle key)
        : cache_(py::reinterpret_borrow<py::object>(cache)),
          key_(py::reinterpret_borrow<py::object>(key)) {}
    ~StoreLock() {
        if (!held_) return;
        try {
            release();
        } catch (py::error_already_set& e) {
            // At interpreter exit the store may be gone already; the holder check frees the
            // entry for the next holder.
            if (!_Py_IsFinalizing())
                e.discard_as_unraisable("releasing a component's disk-store lock");
        } catch (...) {
        }
    }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

    void acquire() {
        auto pause = std::chrono::microseconds(500);
        while (!try_acquire()) {
            {
                py::gil_scoped_release nogil;
                std::this_thread::sleep_for(pause);
            }
            pause = std::min(pause * 2, std::chrono::microseconds(20000));
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        }
    }
    bool try_acquire() {
        if (held_) return true;
        py::tuple holder = new_holder();
        if (try_take(cache_, key_, holder)) {
            holder_ = holder;
            held_ = true;
        }
        return held_;
    }
    void release() {
        if (!held_) return;
        held_ = false;
        drop_holder(cache_, key_, holder_);
    }
    bool held() const { return held_; }

  private:
    py::object cache_, key_, holder_;
    bool held_ = false;
};

// ---- disk store -----------------------------------------------------------------------------

// The store keeps text as UTF-8: what that cannot encode in a name (a lone surrogate) goes
// into the message as a backslash escape, so the failure is still recorded and shown.
std::string not_serializable_message(py::handle self) {
    return std::string(kNotSerializable1) + kNotSerializable2 +
           corvel::message_text(field(self, "_name")) + kNotSerializable3;
}

// One standard-error stream item of this component, shown through CorvelCapturedIO.
void show_message(const Deps& d, py::handle self, py::handle text) {
    py::list captured;
    captured.append(d.CorvelCapturedModel(py::arg("type") = "stream", py::arg("name") = "stderr",
                                          py::arg("text") = text));
    d.CorvelCapturedIO(py::arg("captured") = captured,
                       py::arg("ipython_shell") = field(self, "_ipython_shell"))
        .attr("show")(py::arg("component_id") = field(self, "_id"));
}

bool is_pickling_error(py::error_already_set& e, const Deps& d) {
    return e.matches(d.pickle.attr("PickleError")) || e.matches(d.pickle.attr("PicklingError"));
}

std::string writer_name(py::handle self) {
    return std::string(kWriterPrefix) + py::str(field(self, "_id")).cast<std::string>() +
           kWriterSuffix;
}

// True inside the forked writer process of this component.
bool in_writer_process(const Deps& d, py::handle self) {
    if (d.multiprocessing.attr("parent_process")().is_none()) return false;
    py::object name = d.multiprocessing.attr("current_process")().attr("name");
    return PyUnicode_Check(name.ptr()) && name.cast<std::string>() == writer_name(self);
}

void set_sigint(const Deps& d, py::handle handler) {
    try {
        d.signal.attr("signal")(d.signal.attr("SIGINT"), handler);
    } catch (py::error_already_set& e) {
        // Only the main thread may set handlers; the writer process has no other.
        if (!e.matches(PyExc_ValueError)) throw;
    }
}

// Empties `cache` in one transaction, keeping the entry of the store lock keyed by `key` so that
// a holder of that lock keeps it.
void clear_keeping_lock(py::handle cache, py::handle key) {
    corvel::with_context(
        cache.attr("transact")(py::arg("retry") = true), [&](py::object) -> py::object {
            py::object none_left = sentinel();
            py::object held = cache.attr("get")(key, py::arg("default") = none_left);
            cache.attr("clear")(py::arg("retry") = true);
            if (!held.is(none_left)) {
                cache.attr("set")(key, held, py::arg("retry") = true);
            }
            return py::none();
        });
}

// Deletes every entry of the sub-store `cache` whose name is not one of `outputs` (a map or
// None), keeping the entry of the store lock keyed by `key`.
void drop_other_names(py::handle cache, py::handle key, py::handle outputs) {
    py::list names = py::reinterpret_steal<py::list>(PySequence_List(cache.ptr()));
    if (!names) throw py::error_already_set();
    for (py::handle name : names) {
        if (equal(name, key)) continue;
        if (!outputs.is_none()) {
            const int kept = PySequence_Contains(outputs.ptr(), name.ptr());
            if (kept < 0) throw py::error_already_set();
            if (kept) continue;
        }
        cache.attr("delete")(name, py::arg("retry") = true);
    }
}

void store_set(py::handle cache, const char* key, py::handle value) {
    cache.attr("set")(py::arg("key") = key, py::arg("value") = value);
}

// The writer: the results held in memory go into the store under its lock; on failure the main
// store says "failed" (with the message after a type error) and the failure goes on.
void write_store(const Deps& d, py::handle self, py::handle cache_dir, bool in_writer) {
    py::object id = field(self, "_id");
    with_store(d, cache_dir, [&](py::object main) -> py::object {
        StoreLock lock(main, id);
        try {
            lock.acquire();
            store_set(main, kStatus, spill_phase(d, "UPDATING"));
            store_set(main, kIdentifier, id);
            store_set(main, kCode, field(self, "_cell_code"));
            store_set(main, kModuleStatements, field(self, "_module_statements"));
            try {
                store_set(main, kLastOutput, field(self, "_last_output"));
            } catch (py::error_already_set& e) {
                if (!is_pickling_error(e, d)) throw;
                store_set(main, kLastOutput, py::none());
            }
            py::list unserialisable;
            with_store(d, substore_dir(d, cache_dir), [&](py::object sub) -> py::object {
                StoreLock sub_lock(sub, id);
                sub_lock.acquire();
                py::object outputs = field(self, "_non_module_outputs");
                // Names of an earlier write would read as outputs of this one; names
                // written again are simply replaced.
                drop_other_names(sub, id, outputs);
                if (outputs.is_none()) return py::none();
                // A snapshot: values are pickled (user code) while we walk them.
                py::list items = py::reinterpret_steal<py::list>(
                    PySequence_List(py::object(outputs.attr("items")()).ptr()));
                if (!items) throw py::error_already_set();
                for (py::handle item : items) {
                    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
                    py::object name = pair[0], value = pair[1];
                    try {
                        sub.attr("set")(py::arg("key") = name, py::arg("value") = value);
                    } catch (py::error_already_set& e) {
                        if (!is_pickling_error(e, d)) throw;
                        unserialisable.append(name);
                    }
                }
                return py::none();
            });
            if (!unserialisable.empty()) {
                // No message: which names failed is reported nowhere.
                PyErr_SetNone(PyExc_TypeError);
                throw py::error_already_set();
            }
            store_set(main, kCaptured, field(self, "_captured"));
            store_set(main, kOutputsSummary, field(self, "_outputs_summary"));
            // Marked while the lock is held, so no clearing can come between the entries and it.
            store_set(main, kStatus, spill_phase(d, "CACHED"));
            lock.release();
        } catch (py::error_already_set& e) {
            if (!(e.matches(PyExc_Exception) || e.matches(PyExc_KeyboardInterrupt) ||
                  e.matches(PyExc_SystemExit))) {
                throw;
            }
            // A second interrupt must not cut the failure handling short.
            if (in_writer) set_sigint(d, d.signal.attr("SIG_IGN"));
            // A writer that never got the lock wrote nothing: the store is its holder's.
            if (lock.try_acquire()) {
                corvel::while_handling(e, [&]() -> py::object {
                    clear_keeping_lock(main, id);
                    store_set(main, kStatus, spill_phase(d, "FAILED"));
                    if (e.matches(PyExc_TypeError)) {
                        store_set(main, kErrorMsg, py::str(not_serializable_message(self)));
                    }
                    return py::none();
                });
                lock.release();
            }
            throw;
        }
        return py::none();
    });
}

// Reads the main store's status back into the component, showing a stored failure message once
// when `show` is set; `fallback` stands for a store without status.
void read_back(const Deps& d, py::handle self, py::handle cache_dir, const char* fallback,
               bool show) {
    with_store(d, cache_dir, [&](py::object main) -> py::object {
        py::object phase = main.attr("get")(kStatus, py::arg("default") = spill_phase(d, fallback));
        set_field(self, "_spill_phase", phase);
        if (show && equal(phase, spill_phase(d, "FAILED"))) {
            py::object message =
                main.attr("get")(py::arg("key") = kErrorMsg, py::arg("default") = py::none());
            if (!message.is_none()) show_message(d, self, message);
        }
        return py::none();
    });
}

// Takes a lock entry left by a holder that is gone out of the store, if there is one.
void reap_lock(py::handle cache, py::handle key) {
    StoreLock lock(cache, key);
    if (lock.try_acquire()) lock.release();
}

py::object write_diskcache(const Deps& d, py::object self, py::object cache_dir,
                           py::object async_true) {
    require_str(cache_dir, "cache_dir");
    {
        StateLock state(d);
        if (!corvel::truthy(self.attr("use_diskcache"))) return py::none();
        if (!equal(self.attr("status"), node_phase(d, "SUCCESSFUL"))) return py::none();
        // After a load the results live only in the store: writing the empty memory fields
        // would replace them with nothing.
        if (field(self, "_non_module_outputs").is_none()) return py::none();
        set_field(self, "_diskcache_dir", cache_dir);
        set_field(self, "_spill_phase", spill_phase(d, "UPDATING"));
    }
    if (!corvel::truthy(async_true)) {
        // The writer and the read-back share one open main store: each opening and closing
        // costs more than all the small entries together.
        bool written = false;
        try {
            with_store_scope(d, cache_dir, [&](py::object) {
                self.attr("_write_diskcache")(py::arg("cache_dir") = cache_dir);
                written = true;
                read_back(d, self, cache_dir, "UNCACHED", true);
                return py::object(py::none());
            });
        } catch (py::error_already_set&) {
            // A failed writer has marked the store "failed" by now; so is the component.
            if (!written) set_field(self, "_spill_phase", spill_phase(d, "FAILED"));
            throw;
        }
        return py::none();
    }

    py::object context = d.multiprocessing.attr("get_context")(py::arg("method") = "fork");
    py::object process = context.attr("Process")(py::arg("name") = writer_name(self),
                                                 py::arg("target") = self.attr("_write_diskcache"),
                                                 py::arg("args") = py::make_tuple(cache_dir));
    set_field(self, "_diskcache_task", process);
    try {
        process.attr("start")();
    } catch (py::error_already_set& e) {
        if (!(e.matches(PyExc_TypeError) || is_pickling_error(e, d))) {
            set_field(self, "_spill_phase", spill_phase(d, "FAILED"));
            throw;
        }
        process.attr("close")();
        set_field(self, "_diskcache_task", py::none());
        py::str message(not_serializable_message(self));
        py::object id = field(self, "_id");
        with_store(d, cache_dir, [&](py::object main) -> py::object {
            StoreLock lock(main, id);
            lock.acquire();
            clear_keeping_lock(main, id);
            store_set(main, kStatus, spill_phase(d, "FAILED"));
            store_set(main, kErrorMsg, message);
            lock.release();
            return py::none();
        });
        set_field(self, "_spill_phase", spill_phase(d, "FAILED"));
        show_message(d, self, message);
        return py::none();
    }
    return process;
}

void join_diskcache_task(const Deps& d, py::object self) {
    py::object task = field(self, "_diskcache_task");
    if (task.is_none()) return;
    if (corvel::truthy(task.attr("is_alive")())) task.attr("join")();
    task.attr("close")();
    set_field(self, "_diskcache_task", py::none());
    read_back(d, self, field(self, "_diskcache_dir"), "UNCACHED", true);
}

bool alive(py::handle task) { return corvel::truthy(task.attr("is_alive")()); }

void cancel_diskcache_task(const Deps& d, py::object self) {
    py::object task = field(self, "_diskcache_task");
    if (task.is_none()) return;
    bool killed = false;
    if (alive(task)) {
        d.os.attr("kill")(task.attr("pid"), d.signal.attr("SIGINT"));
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
    task.attr("close")();
    set_field(self, "_diskcache_task", py::none());
    py::object cache_dir = field(self, "_diskcache_dir");
    if (killed) {
        // The stopped writer reached no failure handling: its store is marked failed here and
        // the lock entries it left are taken out.
        py::object id = field(self, "_id");
        with_store(d, cache_dir, [&](py::object main) -> py::object {
            StoreLock lock(main, id);
            if (lock.try_acquire()) {
                py::object status = main.attr("get")(kStatus, py::arg("default") = py::none());
                if (!equal(status, spill_phase(d, "CACHED"))) {
                    clear_keeping_lock(main, id);
                    store_set(main, kStatus, spill_phase(d, "FAILED"));
                }
                lock.release();
            }
            return py::none();
        });
        with_store(d, substore_dir(d, cache_dir), [&](py::object sub) -> py::object {
            reap_lock(sub, id);
            return py::none();
        });
    }
    read_back(d, self, cache_dir, "FAILED", false);
}

void run_writer(const Deps& d, py::object self, py::object cache_dir) {
    require_str(cache_dir, "cache_dir");
    const bool in_writer = in_writer_process(d, self);
    if (!in_writer) {
        write_store(d, self, cache_dir, false);
        return;
    }
    // The writer process answers a cancel's interrupt even when the kernel it was forked from
    // ignores SIGINT, and ends without the interpreter's shutdown: flushing a stream whose lock
    // another thread of the kernel held at the fork would hang it. Its outcome is in the store.
    set_sigint(d, d.signal.attr("default_int_handler"));
    int code = 0;
    try {
        write_store(d, self, cache_dir, true);
    } catch (py::error_already_set&) {
        code = 1;
    } catch (...) {
        code = 1;
    }
    _exit(code);
}

// ---- stored form -----------------------------------------------------------------------------

py::object list_or_empty(py::handle value) {
    return value.is_none() ? py::object(py::list()) : py::reinterpret_borrow<py::object>(value);
}

py::object to_model(const Deps& d, py::object self) {
    py::object summary = field(self, "_outputs_summary");
    if (summary.is_none()) summary = d.CorvelComponentOutputsSummaryModel();
    py::object captured = list_or_empty(field(self, "_captured"));
    return d.CorvelComponentModel(
        py::arg("identifier") = self.attr("id"), py::arg("name") = self.attr("name"),
        py::arg("code") = self.attr("cell_code"), py::arg("metadata") = self.attr("metadata"),
        py::arg("execution_status") = self.attr("status"),
        py::arg("parents") = self.attr("parents"),
        py::arg("spill_phase") = self.attr("spill_phase"),
        py::arg("diskcache_dir") = self.attr("diskcache_dir"),
        py::arg("imports") = list_or_empty(field(self, "_import_statements")),
        py::arg("inputs") = list_or_empty(field(self, "_non_module_inputs_names")),
        py::arg("outputs") = list_or_empty(field(self, "_non_module_outputs_names")),
        py::arg("summary") = summary, py::arg("captured") = captured,
        py::arg("last_execution") = "");
}

// The member of an enumeration named by the upper-cased text of a member or of its value.
py::object member_by_name(py::handle enumeration, py::handle value) {
    return enumeration[value.attr("upper")()];
}

py::object from_model(const Deps& d, py::object cls, py::object model) {
    // Everything that can refuse the record is looked up before the component exists: a
    // component dropped half-built would remove the store directory it had been given.
    py::object status = member_by_name(d.CorvelNodePhase, model.attr("execution_status"));
    py::object phase = member_by_name(d.CorvelSpillPhase, model.attr("spill_phase"));
    py::dict parents;
    py::object entries = model.attr("parents");
    for (py::handle entry : entries) parents[entry["id"]] = entry["name"];

    py::object component =
        cls(py::arg("identifier") = model.attr("identifier"), py::arg("name") = model.attr("name"),
            py::arg("code") = model.attr("code"), py::arg("metadata") = model.attr("metadata"));
    py::object cache_dir = model.attr("diskcache_dir");
    set_field(component, "_status", status);
    set_field(component, "_parents", parents);
    set_field(component, "_diskcache_dir", cache_dir);
    set_field(component, "_spill_phase", phase);
    set_field(component, "_import_statements", model.attr("imports"));
    set_field(component, "_non_module_inputs_names", model.attr("inputs"));
    set_field(component, "_non_module_outputs_names", model.attr("outputs"));
    set_field(component, "_outputs_summary", model.attr("summary"));
    set_field(component, "_captured", model.attr("captured"));
    if (!cache_dir.is_none()) {
        try {
            component.attr("load_diskcache")(py::arg("cache_dir") = cache_dir);
        } catch (...) {
            // The caller never gets this component: its finaliser must leave the store alone.
            set_field(component, "_diskcache_dir", py::none());
            throw;
        }
    }
    return component;
}

// ---- asynchronous execution ------------------------------------------------------------------

// Whether the run that started with the import-lines list `lines` and the code `code` is still
// the component's current run.
bool current_run(const Deps& d, py::handle self, py::handle lines, py::handle code) {
    py::dict fields = instance_dict(self);
    if (!fields.contains("_import_statements")) return false;
    py::object current = fields["_import_statements"];
    if (!current.is(lines)) return false;
    return equal(fields["_cell_code"], code) && equal(fields["_status"], node_phase(d, "RUNNING"));
}

py::list formatted_lines(const Deps& d, py::error_already_set& error) {
    py::object lines = d.traceback.attr("format_exception")(corvel::exception_of(error));
    return py::reinterpret_steal<py::list>(PySequence_List(lines.ptr()));
}

// The component of a callback that failed, or of an asynchronous run that could not start,
// ends FAILED with that error's lines, whatever else fails on the way: nothing may leave a
// callback for the pool's result thread.
void fail_with(const Deps& d, py::handle self, py::error_already_set& error) {
    try {
        corvel::while_handling(error, [&]() -> py::object {
            StateLock state(d);
            self.attr("handle_error")(error.value());
            return py::none();
        });
        if (equal(field(self, "_status"), node_phase(d, "FAILED"))) return;
    } catch (py::error_already_set&) {
    }
    try {
        StateLock state(d);
        set_field(self, "_status", node_phase(d, "FAILED"));
        set_field(self, "_exception_msg", formatted_lines(d, error));
    } catch (py::error_already_set& last) {
        last.discard_as_unraisable("marking a failed asynchronous run of a component");
    }
}

// A C++ exception from `body` as the Python error it stands for.
template <typename Body>
void as_python_error(Body body) {
    try {
        body();
    } catch (py::error_already_set&) {
        throw;
    } catch (py::builtin_exception& cpp_error) {
        cpp_error.set_error();
        throw py::error_already_set();
    } catch (std::exception& cpp_error) {
        PyErr_SetString(PyExc_RuntimeError, cpp_error.what());
        throw py::error_already_set();
    }
}

template <typename Body>
void guarded(const Deps& d, py::handle self, Body body) {
    try {
        as_python_error(body);
    } catch (py::error_already_set& error) {
        fail_with(d, self, error);
    }
}

py::object pool_callback(const DepsPtr& deps, py::object self, py::object lines, py::object code) {
    return corvel::function(
        "_execute_async_result", "response", kResultCallbackDoc,
        [deps, self, lines, code](py::object response) {
            const Deps& d = *deps;
            guarded(d, self, [&] {
                StateLock state(d);
                if (!current_run(d, self, lines, code)) return;
                self.attr("_execute_async_result")(response);
            });
        },
        py::arg("response"));
}

py::object pool_error_callback(const DepsPtr& deps, py::object self, py::object lines,
                               py::object code) {
    return corvel::function(
        "handle_error", "exc", kErrorCallbackDoc,
        [deps, self, lines, code](py::object exc) {
            const Deps& d = *deps;
            guarded(d, self, [&] {
                StateLock state(d);
                if (!current_run(d, self, lines, code)) return;
                self.attr("handle_error")(exc);
            });
        },
        py::arg("exc"));
}

// Python's unpacking of exactly two items.
std::pair<py::object, py::object> two_items(py::handle value) {
    py::list items = py::reinterpret_steal<py::list>(PySequence_List(value.ptr()));
    if (!items) throw py::error_already_set();
    const auto n = PyList_GET_SIZE(items.ptr());
    if (n > 2) corvel::raise_value_error("too many values to unpack (expected 2)");
    if (n < 2) {
        corvel::raise_value_error("not enough values to unpack (expected 2, got " +
                                  std::to_string(n) + ")");
    }
    return {items[0], items[1]};
}

py::object start_async(const DepsPtr& deps, py::object self, py::object process_pool,
                       py::object iopub_port, py::object module_statements,
                       py::object non_module_inputs, py::object parameters,
                       py::object send_to_front) {
    const Deps& d = *deps;
    py::object request, lines, code;
    {
        StateLock state(d);
        request = prepare_run(d, self, module_statements, non_module_inputs, parameters);
        lines = field(self, "_import_statements");
        code = field(self, "_cell_code");
    }
    py::object request_bytes = d.cloudpickle.attr("dumps")(request);
    py::dict metadata = component_metadata_map(self);
    py::object func;
    py::tuple args;
    py::object remote = self.attr("remote_config");
    if (!remote.is_none()) {
        py::object runner = d.CorvelRemoteNodeRunner(
            py::arg("identifier") = self.attr("id"), py::arg("name") = self.attr("name"),
            py::arg("backend") = remote.attr("backend"), py::arg("broker") = remote.attr("broker"));
        auto [answered, message] = two_items(runner.attr("ping")());
        if (!corvel::truthy(answered)) {
            // The caller makes the component FAILED with this failure's own lines.
            corvel::raise_runtime_error(std::string(kRemoteFailed) +
                                        py::str(message).cast<std::string>());
        }
        func = runner.attr("execute");
        args = py::make_tuple(request_bytes, false, false, metadata);
    } else {
        func = d.execute_in_process;
        args = py::make_tuple(iopub_port, request_bytes, send_to_front, false, metadata);
    }
    return process_pool.attr("apply_async")(
        py::arg("func") = func, py::arg("args") = args,
        py::arg("callback") = pool_callback(deps, self, lines, code),
        py::arg("error_callback") = pool_error_callback(deps, self, lines, code));
}

py::object execute_async(const DepsPtr& deps, py::object self, py::object process_pool,
                         py::object iopub_port, py::object module_statements,
                         py::object non_module_inputs, py::object parameters,
                         py::object send_to_front) {
    corvel::require_int(iopub_port, "iopub_port");
    check_run_maps(module_statements, non_module_inputs, parameters);
    py::object handle;
    try {
        as_python_error([&] {
            handle = start_async(deps, self, process_pool, iopub_port, module_statements,
                                 non_module_inputs, parameters, send_to_front);
        });
    } catch (py::error_already_set& error) {
        // Whatever fails once the run has started (a closed pool, an input that cannot be
        // serialised, a refused request, a failed ping) ends it FAILED with that error's lines
        // instead of leaving it RUNNING with no job to end it; the error still reaches the
        // caller.
        fail_with(*deps, self, error);
        throw;
    }
    return handle;
}

py::object execute_async_result(const Deps& d, py::object self, py::object response) {
    corvel::require_exact_bytes(response, "response");
    py::object loaded = d.cloudpickle.attr("loads")(response);
    take_result(d, self, loaded.attr("result"));
    return self.attr("last_output");
}

}  // namespace

py::object with_store(const Deps& d, py::handle directory,
                      const std::function<py::object(py::object)>& body) {
    py::object open = scoped_store(scoped_stores(d), scope_key(directory));
    if (open) return body(open);
    return corvel::with_context(open_store(d, directory), body);
}

py::object with_store_scope(const Deps& d, py::handle directory,
                            const std::function<py::object(py::object)>& body) {
    py::dict stores = scoped_stores(d);
    py::object key = scope_key(directory);
    py::object open = scoped_store(stores, key);
    if (open) return body(open);
    return corvel::with_context(open_store(d, directory), [&](py::object store) {
        ScopeEntry entry(stores, key, store);
        return body(store);
    });
}

py::object with_store_lock(const Deps&, py::handle store, py::handle key,
                           const std::function<py::object()>& body) {
    StoreLock lock(store, key);
    lock.acquire();
    py::object result = body();
    lock.release();
    return result;
}

void clear_locked_store(const Deps&, py::handle store, py::handle key) {
    clear_keeping_lock(store, key);
}

py::dict store_members(const DepsPtr& deps) {
    py::dict members;
    members["from_model"] = corvel::classmethod(
        "from_model", "cls, model", kFromModelDoc,
        [deps](py::object cls, py::object model) { return from_model(*deps, cls, model); },
        py::arg("cls"), py::arg("model"));
    members["to_model"] = corvel::method("to_model", "self", kToModelDoc,
                                         [deps](py::object self) { return to_model(*deps, self); });
    members["write_diskcache"] = corvel::method(
        "write_diskcache", "self, cache_dir, async_true=False", kWriteDiskcacheDoc,
        [deps](py::object self, py::object cache_dir, py::object async_true) {
            return write_diskcache(*deps, self, cache_dir, async_true);
        },
        py::arg("cache_dir"), py::arg("async_true") = false);
    members["join_diskcache_task"] =
        corvel::method("join_diskcache_task", "self", kJoinDiskcacheTaskDoc,
                       [deps](py::object self) { join_diskcache_task(*deps, self); });
    members["cancel_diskcache_task"] =
        corvel::method("cancel_diskcache_task", "self", kCancelDiskcacheTaskDoc,
                       [deps](py::object self) { cancel_diskcache_task(*deps, self); });
    members["execute_async"] = corvel::method(
        "execute_async",
        "self, process_pool, iopub_port=0, module_statements=None, non_module_inputs=None, "
        "parameters=None, send_to_front=True",
        kExecuteAsyncDoc,
        [deps](py::object self, py::object process_pool, py::object iopub_port,
               py::object module_statements, py::object non_module_inputs, py::object parameters,
               py::object send_to_front) {
            return execute_async(deps, self, process_pool, iopub_port, module_statements,
                                 non_module_inputs, parameters, send_to_front);
        },
        py::arg("process_pool"), py::arg("iopub_port") = 0,
        py::arg("module_statements") = py::none(), py::arg("non_module_inputs") = py::none(),
        py::arg("parameters") = py::none(), py::arg("send_to_front") = true);
    members["_write_diskcache"] = corvel::method(
        "_write_diskcache", "self, cache_dir", kWriteDiskcacheInnerDoc,
        [deps](py::object self, py::object cache_dir) { run_writer(*deps, self, cache_dir); },
        py::arg("cache_dir"));
    members["_execute_async_result"] = corvel::method(
        "_execute_async_result", "self, response", kExecuteAsyncResultDoc,
        [deps](py::object self, py::object response) {
            return execute_async_result(*deps, self, response);
        },
        py::arg("response"));
    return members;
}

}  // namespace corvel_graph_node

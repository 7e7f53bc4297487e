// The component's disk-cache writer and its process control, its stored form and its
// asynchronous execution: the members that store_members() hands to the class body, and the
// cross-process store lock that the writer and clear_diskcache share.
#include <corvel/support/pybind.hpp>

#include <corvel/support/classes.hpp>
#include <corvel/support/clock.hpp>
#include <corvel/support/containers.hpp>
#include <corvel/support/context.hpp>
#include <corvel/support/errors.hpp>
#include <corvel/support/names.hpp>
#include <corvel/support/safety.hpp>
#include <corvel/support/streams.hpp>
#include <corvel/support/values.hpp>

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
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
constexpr const char* kWriterPrefix = "CorvelComponentGraphNode-";
constexpr const char* kWriterSuffix = "-diskcache";

// diskcache's eviction policy that never evicts.
constexpr const char* kNoEviction = "none";

// A store lock entry names its holder: tag, host, pid, process start time, nonce.
constexpr const char* kLockTag = "corvel-store-lock";
// How long a cancelled writer may take to honour its interrupt before it is terminated.
constexpr double kCancelGraceSeconds = 5.0;
constexpr double kTerminateGraceSeconds = 2.0;

constexpr const char* kReentrantMsg =
    "A component's disk cache cannot be cleared or written from inside its own write (an output "
    "whose pickling calls back into its component): the write holds the store's lock.";
// A writer process's exit status: 0 after a complete write, kExitFailed after a failure that its
// failure handling took care of, kExitStoreFailed plus the errno when the store's files failed ...
constexpr int kExitFailed = 1;
constexpr int kExitStoreFailed = 64;
constexpr int kExitErrnoLimit = 128;
// ... or kExitSqliteFailed plus sqlite's primary result code when the store library failed.
constexpr int kExitSqliteFailed = 192;
constexpr long kExitSqliteLimit = 64;
// sqlite's primary result codes that name a failure of the store's files.
constexpr long kSqlitePerm = 3;
constexpr long kSqliteReadonly = 8;
constexpr long kSqliteFull = 13;
constexpr long kSqliteAuth = 23;
// The store keeps a large value in a file of its own: <directory>/<xx>/<yy>/<name>.val.
constexpr const char* kValueSuffix = ".val";
// The TypeError of a write that refused outputs its store cannot hold; the names follow.
constexpr const char* kUnserialisableMsg = "outputs that cannot be serialised: ";

// Refusals of a stored form of the wrong kind (refuse_kind): "<field> must be <kind>, not <type>".
constexpr const char* kComponentModelKind = "a CorvelComponentModel";
constexpr const char* kStatusKind = "a CorvelNodePhase or a str";
constexpr const char* kPhaseKind = "a CorvelSpillPhase or a str";
constexpr const char* kParentsKind = "a list of dicts";
constexpr const char* kParentKind = "a dict";
constexpr const char* kNamesKind = "a list of str";
constexpr const char* kRecordSummaryKind = "a CorvelComponentOutputsSummaryModel";
constexpr const char* kRecordCapturedKind = "a list of CorvelCapturedModel";
// Whose answer a pool job's response is, in the refusal of one of the wrong kind.
constexpr const char* kJobAnswer = "the pool job's answer";
// The store's Disk: how values are kept (diskcache's own Disk for everything else).
constexpr const char* kStoreDiskName = "_CorvelStoreDisk";
constexpr const char* kStoreDiskDoc =
    "The disk of a component's stores: what a cell defined is kept by value, and text that "
    "UTF-8 cannot hold is kept pickled.";
// diskcache's MODE_PICKLE: the entry's value is a pickle, read back with pickle.loads.
constexpr int kModePickle = 4;
// The store's file and its sqlite companions, in the store's directory.
constexpr const char* kStoreFiles[] = {kStoreFile, "cache.db-wal", "cache.db-shm",
                                       "cache.db-journal"};

const corvel::Name kMetadata{"metadata"};
const corvel::Name kIo{"io"};
const corvel::Name kStoreDisk{"_CorvelStoreDisk"};
const corvel::Name kParents{"parents"};
const corvel::Name kLoadDiskcache{"load_diskcache"};
const corvel::Name kStores{"stores"};
const corvel::Name kWriteDiskcacheInner{"_write_diskcache"};
const corvel::Name kExecuteAsyncResult{"_execute_async_result"};
const corvel::Name kResultCallback{"_async_result_callback"};
const corvel::Name kErrorCallback{"_async_error_callback"};
const corvel::Name kExecutionStatus{"execution_status"};
const corvel::Name kImports{"imports"};
const corvel::Name kInputs{"inputs"};
const corvel::Name kOutputs{"outputs"};
const corvel::Name kSummary{"summary"};
const corvel::Name kCaptured{"captured"};

using corvel::attr_get;
using corvel::attr_set;

// Every store is opened with eviction off. A store evicts its oldest entries once it holds more
// than its size limit (1 GB by default): one large output would take the status, the lock entry
// or other outputs with it, and a store that reads "cached" would have lost them. The setting is
// kept in the store's own settings, so a directory written before keeps working and stops
// evicting the first time it is opened here. Every store is opened with the store's own Disk
// (what a cell defined is kept by value: store_value).
py::object open_store(py::handle directory) {
    return global(kDiskcache)
        .attr("Cache")(py::arg("directory") = directory, py::arg("disk") = global(kStoreDisk),
                       py::arg("eviction_policy") = kNoEviction);
}

// Whether `text` holds a lone surrogate (what os.fsdecode makes of a byte that is no UTF-8):
// only such text cannot be encoded as UTF-8, which the store keeps raw text in.
bool holds_surrogate(PyObject* text) {
    const int kind = PyUnicode_KIND(text);
    if (kind == PyUnicode_1BYTE_KIND) return false;
    const void* data = PyUnicode_DATA(text);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 0xD800 && c <= 0xDFFF) return true;
    }
    return false;
}

// Whether the store library keeps `value` as it is (text, a 64-bit int, a float, bytes).
bool kept_raw(py::handle value) {
    PyObject* raw = value.ptr();
    if (PyUnicode_CheckExact(raw)) return !holds_surrogate(raw);
    if (PyFloat_CheckExact(raw) || PyBytes_CheckExact(raw)) return true;
    if (!PyLong_CheckExact(raw)) return false;
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(raw, &overflow);
    if (PyErr_Occurred()) throw py::error_already_set();
    return overflow == 0;
}

// Disk.store of the store's Disk. Values that the store library would pickle are pickled with
// cloudpickle, as the pool and remote roads send them: a function, a class or an instance of a
// class that the cell defined is kept by value, so another kernel can read it back (plain
// pickle would keep a reference to this kernel's __main__). Any pickle reads back with plain
// pickle, so stores written before keep loading and readers need no special Disk. The store
// always passes `key`; its only use is the name of a value file, which the Disk makes up.
py::object store_value(py::object self, py::object value, py::object read, py::object key) {
    if (corvel::truthy(read) || kept_raw(value)) {
        return corvel::super_of(global(kStoreDisk), self).attr("store")(value, read, key);
    }
    py::object data = global(kCloudpickle)
                          .attr("dumps")(value, py::arg("protocol") = self.attr("pickle_protocol"));
    const Py_ssize_t size = PyBytes_GET_SIZE(data.ptr());
    py::object none = py::none();
    if (py::int_(size) < self.attr("min_file_size")) {
        return py::make_tuple(0, kModePickle, none, global(kSqlite3).attr("Binary")(data));
    }
    py::tuple names = self.attr("filename")(key, value);
    self.attr("_write")(names[1], global(kIo).attr("BytesIO")(data), "xb");
    return py::make_tuple(size, kModePickle, names[0], none);
}

// The stores that this thread holds open for the operation under way, keyed by (pid,
// directory): a store of another pid came through a fork and is never used.
py::dict scoped_stores() {
    py::object open_stores = global(kOpenStores);
    py::object stores = corvel::attr_or(open_stores, kStores.text(), py::none());
    if (!PyDict_CheckExact(stores.ptr())) {
        stores = py::dict();
        attr_set(open_stores, kStores, stores);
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
    ~ScopeEntry() { corvel::forget_key(stores_, key_); }
    ScopeEntry(const ScopeEntry&) = delete;
    ScopeEntry& operator=(const ScopeEntry&) = delete;

  private:
    py::dict stores_;
    py::object key_;
};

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

// A write's stamp: a random positive 63-bit number (a store's tags are sqlite integers).
py::object new_nonce() {
    std::random_device random;
    const unsigned long long nonce = (static_cast<unsigned long long>(random()) << 32) ^
                                     static_cast<unsigned long long>(random());
    return py::int_(static_cast<long long>(nonce >> 1));
}

// This process's live holders of store locks: the registry maps each holder's nonce to (pid,
// thread, key, store directory). A lock entry that names this very process but no live holder of
// it was left by a release that failed (a full disk): it can release nothing any more.
py::dict live_holders() { return global(kStoreLockHolders); }

unsigned long this_thread() { return PyThread_get_thread_ident(); }

// A holder on this host whose process has ended (or whose pid now belongs to a newer process),
// or an entry of this process that no live holder of it owns, can release nothing any more.
// Holders on other hosts and entries of unknown form are trusted.
bool holder_gone(py::handle value) {
    if (!PyTuple_Check(value.ptr()) || PyTuple_GET_SIZE(value.ptr()) != 5) return false;
    py::tuple t = py::reinterpret_borrow<py::tuple>(value);
    py::object tag = t[0], host = t[1], pid = t[2], start = t[3], nonce = t[4];
    if (!corvel::text_equals(tag, kLockTag)) return false;
    if (!corvel::text_equals(host, host_name().c_str())) return false;
    if (!PyLong_Check(pid.ptr()) || !PyLong_Check(start.ptr())) return false;
    const long holder_pid = PyLong_AsLong(pid.ptr());
    const unsigned long long holder_start = PyLong_AsUnsignedLongLong(start.ptr());
    if (PyErr_Occurred()) {
        // Numbers no process can have (out of range, negative): an entry of unknown form.
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    const long own_pid = static_cast<long>(getpid());
    const ProcState st = proc_state(holder_pid);
    if (!st.running) {
        // Without /proc nothing can be told about the holder.
        std::ifstream self_stat("/proc/self/stat");
        return static_cast<bool>(self_stat);
    }
    if (st.start != holder_start) return true;
    if (holder_pid != own_pid) return false;
    const int live = PyDict_Contains(live_holders().ptr(), nonce.ptr());
    if (live < 0) throw py::error_already_set();
    return live == 0;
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
            if (!current.is(none_left) && current.equal(holder)) {
                cache.attr("delete")(key, py::arg("retry") = true);
            }
            return py::none();
        });
}

// Whether this thread of this process holds a store lock of `key`, in the store of `directory`
// when that is given (else in any store).
bool held_by_this_thread(py::handle key, py::handle directory) {
    const long pid = static_cast<long>(getpid());
    const unsigned long thread = this_thread();
    for (py::handle entry : corvel::snapshot(live_holders().attr("values")())) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(entry);
        if (t[0].cast<long>() != pid || t[1].cast<unsigned long>() != thread) continue;
        if (!py::object(t[2]).equal(key)) continue;
        if (directory && !py::object(t[3]).equal(directory)) continue;
        return true;
    }
    return false;
}

// The store lock of `key` in the open store `cache`: taken by acquire() (waiting while a live
// holder keeps it, interruptible by signals, for at most the given seconds when they are 0 or
// more), released by release() or, on the way out of the scope, by the destructor. A thread
// that asks again for a lock it holds gets a RuntimeError instead of waiting for itself. Never
// waited for while the state lock is held (the lock order in graph_node.hpp).
class StoreLock {
  public:
    StoreLock(py::handle cache, py::handle key)
        : cache_(py::reinterpret_borrow<py::object>(cache)),
          key_(py::reinterpret_borrow<py::object>(key)) {}
    ~StoreLock() {
        if (!held_) return;
        // A release that fails here (the store is gone, or its disk full) leaves an entry that
        // names no live holder: the next taker of the lock takes it over.
        try {
            release();
        } catch (py::error_already_set&) {
        } catch (...) {
        }
    }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

    // True once held; false when `wait_seconds` (0 or more) passed while another holder kept it.
    bool acquire(double wait_seconds = -1.0) {
        if (held_) return true;
        if (held_by_this_thread(key_, cache_.attr("directory"))) {
            corvel::raise_runtime_error(kReentrantMsg);
        }
        using Clock = corvel::SteadyClock;
        const auto deadline = corvel::deadline_after(std::max(wait_seconds, 0.0));
        auto pause = std::chrono::microseconds(500);
        while (!try_acquire()) {
            if (wait_seconds >= 0 && Clock::now() >= deadline) return false;
            {
                py::gil_scoped_release nogil;
                std::this_thread::sleep_for(pause);
            }
            pause = std::min(pause * 2, std::chrono::microseconds(20000));
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        }
        return true;
    }
    bool try_acquire() {
        if (held_) return true;
        py::tuple holder = new_holder();
        py::object nonce = holder[4];
        // Registered before the entry exists, so this process never takes it for a left-over.
        live_holders()[nonce] = py::make_tuple(static_cast<long>(getpid()), this_thread(), key_,
                                               py::object(cache_.attr("directory")));
        bool taken = false;
        try {
            taken = try_take(cache_, key_, holder);
        } catch (...) {
            forget(nonce);
            throw;
        }
        if (!taken) {
            forget(nonce);
            return false;
        }
        holder_ = holder;
        held_ = true;
        return true;
    }
    void release() {
        if (!held_) return;
        held_ = false;
        py::object nonce = holder_[py::int_(4)];
        try {
            drop_holder(cache_, key_, holder_);
        } catch (...) {
            forget(nonce);
            throw;
        }
        forget(nonce);
    }
    bool held() const { return held_; }

  private:
    void forget(py::handle nonce) { corvel::forget_key(live_holders(), nonce); }

    py::object cache_, key_, holder_;
    bool held_ = false;
};

// ---- forking while other threads are inside sqlite ------------------------------------------
//
// A writer is forked from a kernel whose other threads may be inside sqlite at that moment
// (IPython's history thread writes its database at the start of every cell; optuna storages and
// user code do too), holding one of the library's process-wide static mutexes, its allocator's
// among them. A child forked then inherits that mutex locked and waits for ever in its first
// store call. So the thread that forks a writer holds every static mutex of the very sqlite
// library that the interpreter's sqlite3 module uses (found through that module's own shared
// object, never a second copy) from just before the fork until just after it, in the parent and
// in the child: the fork then happens when no other thread is inside one of those sections.
// Other forks of the process are left alone: the handlers act only on a thread that is starting a
// writer.
//
// No deadlock: the mutexes are taken in the order in which sqlite nests them (a mutex before any
// that sqlite takes while holding it; the allocator's, which it takes inside all the others,
// last), and no thread holding one of them waits for the GIL (sqlite calls no Python code inside
// those sections; where the sqlite3 module calls sqlite while holding the GIL, no other thread
// runs Python), so the forking thread, which holds the GIL, only waits for sections that end by
// themselves.
namespace sqlite_fork {

using MutexAlloc = void* (*)(int);
using MutexCall = void (*)(void*);
using IntCall = int (*)();
using ErrorText = const char* (*)(int);

// sqlite3.h's static mutex ids in taking order: OPEN, PRNG, MAIN, VFS1, VFS2, VFS3, LRU, PMEM,
// MEM.
constexpr int kTakingOrder[] = {4, 5, 2, 11, 12, 13, 6, 7, 3};
constexpr int kFirstVfsMutex = 11;
// The VFS mutexes exist from this library version on (before it the ids name no mutex).
constexpr int kVfsMutexesSince = 3027000;
constexpr int kMutexCount = sizeof(kTakingOrder) / sizeof(kTakingOrder[0]);

// Written once, under the GIL, before the handlers are registered; afterwards only read, also by
// the handlers, which run inside fork() and cannot call into Python. They describe the process's
// one loaded sqlite library, so they are process state by nature.
MutexCall enter_mutex = nullptr;
MutexCall leave_mutex = nullptr;
// The library's own text of a result code (sqlite3_errstr), for the errors of its stores.
ErrorText error_text = nullptr;
void* mutexes[kMutexCount] = {};
int mutex_count = 0;
bool resolved = false;
// Per thread: asked for by the thread that starts a writer, for that one fork.
thread_local bool armed = false;
thread_local bool holding = false;

void before_fork() {
    if (!armed) return;
    for (int i = 0; i < mutex_count; ++i) enter_mutex(mutexes[i]);
    holding = true;
}

void after_fork_in_parent() {
    if (!holding) return;
    for (int i = mutex_count - 1; i >= 0; --i) leave_mutex(mutexes[i]);
    holding = false;
}

void after_fork_in_child() {
    after_fork_in_parent();
    armed = false;
}

// Finds sqlite's mutex functions in the library that the interpreter's _sqlite3 module loaded,
// and registers the fork handlers, once per process. Where they cannot be found (a build
// without thread safety has no mutexes to hold) nothing is registered.
void resolve() {
    if (resolved) return;
    resolved = true;
    void* library = nullptr;
    try {
        py::object module = py::module_::import("_sqlite3");
        py::object file = corvel::attr_or(module, "__file__", py::none());
        if (file.is_none()) {
            // Built into the interpreter: its symbols are the program's own.
            library = dlopen(nullptr, RTLD_LAZY);
        } else {
            py::bytes path = global(kOs).attr("fsencode")(file);
            library = dlopen(std::string(path).c_str(), RTLD_LAZY | RTLD_NOLOAD);
        }
    } catch (py::error_already_set& e) {
        // No such module, or none that says where it was loaded from: nothing to hold. An
        // interrupt goes on, and the next writer looks again.
        if (!e.matches(PyExc_Exception)) {
            resolved = false;
            throw;
        }
        return;
    }
    if (library == nullptr) return;
    // Looked up through the module's own handle: its dependencies, never the global scope.
    auto alloc = reinterpret_cast<MutexAlloc>(dlsym(library, "sqlite3_mutex_alloc"));
    auto enter = reinterpret_cast<MutexCall>(dlsym(library, "sqlite3_mutex_enter"));
    auto leave = reinterpret_cast<MutexCall>(dlsym(library, "sqlite3_mutex_leave"));
    auto threadsafe = reinterpret_cast<IntCall>(dlsym(library, "sqlite3_threadsafe"));
    auto version = reinterpret_cast<IntCall>(dlsym(library, "sqlite3_libversion_number"));
    error_text = reinterpret_cast<ErrorText>(dlsym(library, "sqlite3_errstr"));
    if (!alloc || !enter || !leave || !threadsafe || !version || threadsafe() == 0) return;
    const int number = version();
    int count = 0;
    for (int id : kTakingOrder) {
        if (id >= kFirstVfsMutex && number < kVfsMutexesSince) continue;
        void* mutex = alloc(id);
        if (mutex != nullptr) mutexes[count++] = mutex;
    }
    enter_mutex = enter;
    leave_mutex = leave;
    mutex_count = count;
    if (pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child) != 0) {
        mutex_count = 0;
    }
}

// Arms the handlers on this thread for the scope of one writer's start.
class Armed {
  public:
    Armed() { armed = true; }
    ~Armed() { armed = false; }
    Armed(const Armed&) = delete;
    Armed& operator=(const Armed&) = delete;
};

}  // namespace sqlite_fork

// ---- disk store -----------------------------------------------------------------------------

// The store keeps text as UTF-8: what that cannot encode in a name (a lone surrogate) goes
// into the message as a backslash escape, so the failure is still recorded and shown.
std::string not_serializable_message(py::handle self) {
    return std::string(kNotSerializable1) + kNotSerializable2 +
           corvel::message_text(attr_get(self, kNameField)) + kNotSerializable3;
}

bool is_pickling_error(py::error_already_set& e) {
    py::object pickle = global(kPickle);
    return e.matches(pickle.attr("PickleError")) || e.matches(pickle.attr("PicklingError"));
}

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

void set_sigint(py::handle handler) {
    try {
        py::object signal = global(kSignal);
        signal.attr("signal")(signal.attr("SIGINT"), handler);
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
        if (name.equal(key)) continue;
        if (!outputs.is_none()) {
            const int kept = PySequence_Contains(outputs.ptr(), name.ptr());
            if (kept < 0) throw py::error_already_set();
            if (kept) continue;
        }
        cache.attr("delete")(name, py::arg("retry") = true);
    }
}

// Every entry of a write carries the write's stamp as its tag, so a reader can tell its own
// write's entries from another write's at the cost of the read it makes anyway.
void store_set(py::handle cache, const char* key, py::handle value, py::handle tag = py::none()) {
    cache.attr("set")(py::arg("key") = key, py::arg("value") = value, py::arg("tag") = tag);
}

// ---- store failures ---------------------------------------------------------------------------

// A store failure as the writer reports it: an errno, and sqlite's primary result code when the
// store library failed (else -1).
struct StoreFailure {
    int number = EIO;
    long sqlite_code = -1;
};

// A failure of the store library with sqlite's primary result code `primary`, and the errno that
// matches its class.
StoreFailure sqlite_failure(long primary) {
    StoreFailure failure;
    if (primary <= 0 || primary >= kExitSqliteLimit) return failure;
    failure.sqlite_code = primary;
    switch (primary) {
        case kSqliteFull:
            failure.number = ENOSPC;
            break;
        case kSqliteReadonly:
            failure.number = EROFS;
            break;
        case kSqlitePerm:
        case kSqliteAuth:
            failure.number = EACCES;
            break;
        default:
            failure.number = EIO;
    }
    return failure;
}

// An int attribute of an error as a C long; -1 for one that is no int or beyond a long (no
// errno and no result code is).
long int_attribute(py::handle value, const char* name) {
    py::object number = corvel::attr_or(value, name, py::none());
    if (!PyLong_Check(number.ptr())) return -1;
    const long n = PyLong_AsLong(number.ptr());
    if (n == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
    }
    return n;
}

// The errno that stands for a store failure: an OSError's own, or the one that matches a store
// library error's class (its sqlite result code).
StoreFailure store_failure(py::error_already_set& error) {
    StoreFailure failure;
    py::object value = error.value();
    if (error.matches(PyExc_OSError)) {
        const long n = int_attribute(value, "errno");
        if (n > 0 && n < kExitErrnoLimit) failure.number = static_cast<int>(n);
        return failure;
    }
    const long code = int_attribute(value, "sqlite_errorcode");
    if (code == -1) return failure;
    return sqlite_failure(code & 0xff);
}

// Raises OSError(errno, text, directory): one error that names the store's directory, in place
// of the store library's own, whose text and frames say nothing of the component's store. The
// text is the system's for the errno, or sqlite's own for its result code.
[[noreturn]] void raise_store_failure(const StoreFailure& failure, py::handle directory) {
    py::object text;
    if (failure.sqlite_code >= 0) sqlite_fork::resolve();
    if (failure.sqlite_code >= 0 && sqlite_fork::error_text != nullptr) {
        text = py::str(sqlite_fork::error_text(static_cast<int>(failure.sqlite_code)));
    } else {
        text = global(kOs).attr("strerror")(failure.number);
    }
    py::object error =
        py::reinterpret_borrow<py::object>(PyExc_OSError)(failure.number, text, directory);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

// Runs `step`, swallowing an ordinary error: the clean-up after a failed write goes as far as the
// store lets it, and the write's own failure is what its caller learns.
void best_effort(const std::function<void()>& step) {
    try {
        step();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// A two-hex-digit name, as the store names the two directory levels above its value files.
bool hex_level(const std::string& name) {
    return name.size() == 2 && std::isxdigit(static_cast<unsigned char>(name[0])) &&
           std::isxdigit(static_cast<unsigned char>(name[1]));
}

// Removes the value files of the store in `directory` (<directory>/<xx>/<yy>/<name>.val) and the
// directories they leave empty. Only for a store that no reader may use (not "cached") and whose
// lock the caller holds: it takes also the files that a failed write left without an entry.
void remove_value_files(py::handle directory) {
    py::object os = global(kOs);
    py::object path = os.attr("path");
    py::object listdir = os.attr("listdir");
    for (py::handle first : corvel::snapshot(listdir(directory))) {
        if (!PyUnicode_Check(first.ptr()) || !hex_level(corvel::message_text(first))) continue;
        py::object outer = path.attr("join")(directory, first);
        if (!corvel::truthy(path.attr("isdir")(outer))) continue;
        for (py::handle second : corvel::snapshot(listdir(outer))) {
            if (!PyUnicode_Check(second.ptr()) || !hex_level(corvel::message_text(second)))
                continue;
            py::object inner = path.attr("join")(outer, second);
            if (!corvel::truthy(path.attr("isdir")(inner))) continue;
            for (py::handle name : corvel::snapshot(listdir(inner))) {
                if (!corvel::truthy(py::str(name).attr("endswith")(kValueSuffix))) continue;
                best_effort([&] { os.attr("remove")(path.attr("join")(inner, name)); });
            }
            best_effort([&] { os.attr("rmdir")(inner); });
        }
        best_effort([&] { os.attr("rmdir")(outer); });
    }
}

// The failure handling of a write, with the main store open and the write's lock still held
// (unless taking it was what failed). It clears the main store and marks it "failed", with the
// message after a type error. A store failure (full disk, file-size limit) takes away everything
// the write put there: the outputs' sub-store as a whole and every value file of the main store,
// also those that a failed set left behind without an entry. Nothing here raises an ordinary
// error: the write's own failure is the one that counts.
void handle_failed_write(py::handle self, py::handle main, py::handle cache_dir, StoreLock& lock,
                         py::error_already_set& error) {
    bool held = false;
    best_effort([&] { held = lock.try_acquire(); });
    // A writer that never got the lock wrote nothing: the store is its holder's.
    if (!held) return;
    const bool store_failed = is_store_failure(error);
    py::object id = attr_get(self, kIdField);
    if (store_failed) {
        // Every name in the sub-store is this write's (it dropped the others under the lock).
        best_effort([&] {
            global(kShutil).attr("rmtree")(outputs_substore_dir(cache_dir),
                                           py::arg("ignore_errors") = true);
        });
    }
    best_effort([&] { clear_keeping_lock(main, id); });
    if (store_failed) best_effort([&] { remove_value_files(cache_dir); });
    best_effort([&] {
        store_set(main, kStoreStatus, spill_phase(kFailed));
        if (error.matches(PyExc_TypeError)) {
            store_set(main, kStoreErrorMsg, py::str(not_serializable_message(self)));
        }
    });
    best_effort([&] { lock.release(); });
}

// ", ".join(repr(name) for name in names), as Python text (a name may hold a lone surrogate).
py::object reprs_joined(py::handle names) {
    py::list shown;
    for (py::handle name : corvel::snapshot(names)) {
        PyObject* text = PyObject_Repr(name.ptr());
        if (text == nullptr) throw py::error_already_set();
        shown.append(py::reinterpret_steal<py::object>(text));
    }
    return py::str(", ").attr("join")(shown);
}

// The writer: the results held in memory go into the store under its lock; on failure the main
// store says "failed" (with the message after a type error) and the failure goes on, a store
// failure as one OSError that names the directory.
void write_store(py::handle self, py::handle cache_dir, bool in_writer,
                 StoreFailure* failed = nullptr) {
    py::object id = attr_get(self, kIdField);
    py::object tag = stamp_nonce(self);
    try {
        with_store(cache_dir, [&](py::object main) -> py::object {
            StoreLock lock(main, id);
            try {
                lock.acquire();
                // The new stamp goes on the status first: from here on a reader holding the
                // stamp of an earlier write finds it gone before any entry of it changes.
                store_set(main, kStoreStatus, spill_phase(kUpdating), tag);
                store_set(main, kStoreIdentifier, id, tag);
                store_set(main, kStoreCode, attr_get(self, kCellCodeField), tag);
                store_set(main, kStoreModuleStatements, attr_get(self, kModuleStatementsField),
                          tag);
                try {
                    store_set(main, kStoreLastOutput, attr_get(self, kLastOutputField), tag);
                } catch (py::error_already_set& e) {
                    if (!is_pickling_error(e)) throw;
                    store_set(main, kStoreLastOutput, py::none(), tag);
                }
                py::list unserialisable;
                with_store(outputs_substore_dir(cache_dir), [&](py::object sub) -> py::object {
                    StoreLock sub_lock(sub, id);
                    sub_lock.acquire();
                    py::object outputs = attr_get(self, kNonModuleOutputsField);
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
                            sub.attr("set")(py::arg("key") = name, py::arg("value") = value,
                                            py::arg("tag") = tag);
                        } catch (py::error_already_set& e) {
                            if (!is_pickling_error(e)) throw;
                            unserialisable.append(name);
                        }
                    }
                    return py::none();
                });
                if (!unserialisable.empty()) {
                    // The caller learns which outputs were refused; the store keeps its own
                    // fixed message (the failure handling).
                    corvel::raise(PyExc_TypeError, concat(py::str(kUnserialisableMsg),
                                                          reprs_joined(unserialisable)));
                }
                store_set(main, kStoreCaptured, attr_get(self, kCapturedField), tag);
                store_set(main, kStoreOutputsSummary, attr_get(self, kOutputsSummaryField), tag);
                // Marked while the lock is held, so no clearing can come between the entries
                // and it.
                store_set(main, kStoreStatus, spill_phase(kCached), tag);
                lock.release();
            } catch (py::error_already_set& e) {
                if (!(e.matches(PyExc_Exception) || e.matches(PyExc_KeyboardInterrupt) ||
                      e.matches(PyExc_SystemExit))) {
                    throw;
                }
                // A second interrupt must not cut the failure handling short.
                if (in_writer) set_sigint(global(kSignal).attr("SIG_IGN"));
                handle_failed_write(self, main, cache_dir, lock, e);
                throw;
            }
            return py::none();
        });
    } catch (py::error_already_set& e) {
        // Also when no store could be opened at all (no directory can be made there).
        if (!is_store_failure(e)) throw;
        const StoreFailure failure = store_failure(e);
        if (failed != nullptr) *failed = failure;
        raise_store_failure(failure, cache_dir);
    }
}

// What a writer left in the store of `cache_dir`: None when there is no store there or it cannot
// be read (nothing is created to find out), else ("status" or None, the stored message when
// `with_message` is set and the status is "failed", else None, the status's stamp).
py::object read_outcome(py::handle cache_dir, bool with_message) {
    try {
        return with_existing_store(cache_dir, py::none(), [&](py::object main) -> py::object {
            py::tuple tagged = main.attr("get")(kStoreStatus, py::arg("default") = py::none(),
                                                py::arg("tag") = true);
            py::object status = tagged[0];
            py::object message = py::none();
            if (with_message && status.equal(spill_phase(kFailed))) {
                message = main.attr("get")(py::arg("key") = kStoreErrorMsg,
                                           py::arg("default") = py::none());
            }
            return py::make_tuple(status, message, tagged[1]);
        });
    } catch (py::error_already_set& e) {
        if (!is_store_failure(e)) throw;
        return py::none();
    }
}

// The store failure that a writer process's exit status carries, if any.
bool exit_failure(int exitcode, StoreFailure& failure) {
    if (exitcode >= kExitSqliteFailed && exitcode < kExitSqliteFailed + kExitSqliteLimit) {
        failure = sqlite_failure(exitcode - kExitSqliteFailed);
        return true;
    }
    const int number = exitcode - kExitStoreFailed;
    if (number <= 0 || number >= kExitErrnoLimit) return false;
    failure = StoreFailure();
    failure.number = number;
    return true;
}

// The exit status of a writer process whose store failed with `failure`.
int exit_status_of(const StoreFailure& failure) {
    if (failure.sqlite_code >= 0) return kExitSqliteFailed + static_cast<int>(failure.sqlite_code);
    return kExitStoreFailed + failure.number;
}

// After a writer that was stopped outright (killed by a signal): it reached no failure handling,
// so unless it had completed, what it half wrote is cleared and its store marked failed here,
// and the lock entries it left are taken out, as far as the store lets us.
void abandon_store(py::handle self, py::handle cache_dir) {
    py::object id = attr_get(self, kIdField);
    best_effort([&] {
        with_existing_store(cache_dir, py::none(), [&](py::object main) -> py::object {
            StoreLock lock(main, id);
            if (lock.try_acquire()) {
                py::object status = main.attr("get")(kStoreStatus, py::arg("default") = py::none());
                if (!status.equal(spill_phase(kCached))) {
                    clear_keeping_lock(main, id);
                    remove_value_files(cache_dir);
                    store_set(main, kStoreStatus, spill_phase(kFailed));
                }
                lock.release();
            }
            return py::none();
        });
    });
    best_effort([&] {
        with_existing_store(outputs_substore_dir(cache_dir), py::none(),
                            [&](py::object sub) -> py::object {
                                StoreLock lock(sub, id);
                                if (lock.try_acquire()) {
                                    // The half-written outputs of the stopped write go too.
                                    clear_keeping_lock(sub, id);
                                    lock.release();
                                }
                                return py::none();
                            });
    });
}

// Takes a writer's outcome into the component. `exitcode` is the writer process's (0 for a write
// on this thread; negative for a process ended by a signal, which reached no failure handling):
// a writer that failed leaves the component FAILED even where the store could not say so, and
// one whose store failed raises the OSError naming the directory when `raise_failure` is set.
// `fallback` stands for a store without status; a stored message is shown once when `show`.
void take_outcome(py::handle self, py::handle cache_dir, int exitcode, const corvel::Name& fallback,
                  bool show, bool raise_failure) {
    if (exitcode < 0) abandon_store(self, cache_dir);
    py::object outcome = read_outcome(cache_dir, show);
    py::object phase = py::none(), message = py::none();
    if (!outcome.is_none()) {
        phase = outcome[py::int_(0)];
        message = outcome[py::int_(1)];
    }
    if (phase.is_none()) {
        phase = spill_phase(exitcode != 0 ? kFailed : fallback);
    } else if (exitcode != 0 && phase.equal(spill_phase(kUpdating))) {
        phase = spill_phase(kFailed);
    } else if (phase.equal(spill_phase(kCached)) &&
               !py::object(outcome[py::int_(2)]).equal(stamp_nonce(self))) {
        // Complete, but another write's (a component of the same identifier wrote the same
        // directory since): none of this component's results are there.
        phase = spill_phase(kUncached);
    }
    if (phase.equal(spill_phase(kCached))) record_store_file(self, cache_dir);
    attr_set(self, kSpillPhaseField, phase);
    if (show && !message.is_none()) show_stderr_item(self, message);
    StoreFailure failure;
    if (raise_failure && exit_failure(exitcode, failure)) {
        raise_store_failure(failure, cache_dir);
    }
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

py::object write_diskcache(py::object self, py::object cache_dir, py::object async_true) {
    require_exact_str(cache_dir, "cache_dir");
    refuse_reentrant_store_call(attr_get(self, kIdField));
    // Asked before anything changes: a refused truth test leaves the component as it was.
    const bool forked = corvel::truthy(async_true);
    // A clearing of this component's store decided before this write must not come after it.
    await_store_work(self);
    const bool accepted = locked([&] {
        if (!corvel::truthy(attr_get(self, kUseDiskcache))) return false;
        if (!status_is(self, kSuccessful)) return false;
        // After a load the results live only in the store: writing the empty memory fields
        // would replace them with nothing.
        if (attr_get(self, kNonModuleOutputsField).is_none()) return false;
        remember_store_dir(self, cache_dir,
                           !corvel::truthy(global(kOs).attr("path").attr("isdir")(cache_dir)));
        attr_set(self, kDiskcacheDirField, cache_dir);
        attr_set(self, kSpillPhaseField, spill_phase(kUpdating));
        // The stamp of this write, on every entry it makes (store_set).
        attr_set(self, kDiskcacheStampField, py::make_tuple(new_nonce(), py::none(), py::none()));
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
        return py::none();
    }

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
            store_set(main, kStoreStatus, spill_phase(kFailed));
            store_set(main, kStoreErrorMsg, message);
            lock.release();
            return py::none();
        });
        attr_set(self, kSpillPhaseField, spill_phase(kFailed));
        show_stderr_item(self, message);
        return py::none();
    }
    return process;
}

// A finished process's exit status (0 while it has none).
int exit_status(py::handle task) {
    py::object code = task.attr("exitcode");
    return code.is_none() ? 0 : code.cast<int>();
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

bool alive(py::handle task) { return corvel::truthy(task.attr("is_alive")()); }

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
    } catch (...) {
        code = kExitFailed;
    }
    _exit(code);
}

// ---- stored form -----------------------------------------------------------------------------

py::object list_or_empty(py::handle value) {
    return value.is_none() ? py::object(py::list()) : py::reinterpret_borrow<py::object>(value);
}

py::object to_model(py::object self) {
    py::object summary = attr_get(self, kOutputsSummaryField);
    if (summary.is_none()) summary = global(kSummaryModel)();
    py::object captured = list_or_empty(attr_get(self, kCapturedField));
    return global(kComponentModel)(
        py::arg("identifier") = attr_get(self, kId), py::arg("name") = attr_get(self, kName),
        py::arg("code") = attr_get(self, kCellCode),
        py::arg("metadata") = attr_get(self, kMetadata),
        py::arg("execution_status") = attr_get(self, kStatus),
        py::arg("parents") = attr_get(self, kParents),
        py::arg("spill_phase") = attr_get(self, kSpillPhaseProperty),
        py::arg("diskcache_dir") = attr_get(self, kDiskcacheDir),
        py::arg("imports") = list_or_empty(attr_get(self, kImportStatementsField)),
        py::arg("inputs") = list_or_empty(attr_get(self, kInputNamesField)),
        py::arg("outputs") = list_or_empty(attr_get(self, kOutputNamesField)),
        py::arg("summary") = summary, py::arg("captured") = captured,
        py::arg("last_execution") = "");
}

// The member of an enumeration named by the upper-cased text of a member or of its value.
py::object member_by_name(py::handle enumeration, py::handle value) {
    return enumeration[value.attr("upper")()];
}

// The entries of a stored parents list: dicts whose "id" and "name" are texts. A missing key is
// left to from_model's own walk, which refuses it with the KeyError it has always raised.
void check_parents(py::handle parents) {
    if (!PyList_Check(parents.ptr())) refuse_kind("model.parents", kParentsKind, parents);
    // Held item by item, and the size read again: a lookup may run a key's own __eq__.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parents.ptr()); ++i) {
        py::object entry = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(parents.ptr(), i));
        const std::string where = "model.parents[" + std::to_string(i) + "]";
        if (!PyDict_Check(entry.ptr())) refuse_kind(where, kParentKind, entry);
        for (const char* key : {"id", "name"}) {
            PyObject* found = PyDict_GetItemWithError(entry.ptr(), py::str(key).ptr());
            if (found == nullptr) {
                if (PyErr_Occurred()) throw py::error_already_set();
                continue;
            }
            py::object value = py::reinterpret_borrow<py::object>(found);
            if (!PyUnicode_Check(value.ptr())) {
                refuse_kind(where + "['" + key + "']", kTextKind, value);
            }
        }
    }
}

// from_model takes only what to_model gives back, so that a rebuilt component can be saved
// again: every field it reads is checked before the component exists, and the first of the
// wrong kind is named. The texts (identifier, name, code) are the constructor's to check.
void check_component_record(py::handle model) {
    require_record(model, kComponentModel, "model", kComponentModelKind, false);
    require_record(attr_get(model, kMetadata), kMetadataModel, "model.metadata",
                   kMetadataKind, true);
    py::object status = attr_get(model, kExecutionStatus);
    if (!PyUnicode_Check(status.ptr())) refuse_kind("model.execution_status", kStatusKind, status);
    check_parents(attr_get(model, kParents));
    py::object phase = attr_get(model, kSpillPhaseProperty);
    if (!PyUnicode_Check(phase.ptr())) refuse_kind("model.spill_phase", kPhaseKind, phase);
    corvel::require_str(attr_get(model, kDiskcacheDir), "model.diskcache_dir", true);
    require_list_of(attr_get(model, kImports), str_type(), "model.imports", kNamesKind, kTextKind,
                    false);
    require_list_of(attr_get(model, kInputs), str_type(), "model.inputs", kNamesKind, kTextKind,
                    false);
    require_list_of(attr_get(model, kOutputs), str_type(), "model.outputs", kNamesKind, kTextKind,
                    false);
    require_record(attr_get(model, kSummary), kSummaryModel, "model.summary", kRecordSummaryKind,
                   false);
    require_list_of(attr_get(model, kCaptured), global(kCapturedModel), "model.captured",
                    kRecordCapturedKind, kCapturedKind, false);
}

py::object from_model(py::object cls, py::object model) {
    check_component_record(model);
    // Everything that can refuse the record is looked up before the component exists: a
    // component dropped half-built would remove the store directory it had been given.
    py::object status = member_by_name(global(kNodePhase), model.attr("execution_status"));
    py::object phase = member_by_name(global(kSpillPhase), model.attr("spill_phase"));
    py::dict parents;
    py::object entries = model.attr("parents");
    for (py::handle entry : entries) parents[entry["id"]] = entry["name"];

    py::object component =
        cls(py::arg("identifier") = model.attr("identifier"), py::arg("name") = model.attr("name"),
            py::arg("code") = model.attr("code"), py::arg("metadata") = model.attr("metadata"));
    py::object cache_dir = model.attr("diskcache_dir");
    attr_set(component, kStatusField, status);
    attr_set(component, kParentsField, parents);
    attr_set(component, kDiskcacheDirField, cache_dir);
    attr_set(component, kSpillPhaseField, phase);
    attr_set(component, kImportStatementsField, model.attr("imports"));
    attr_set(component, kInputNamesField, model.attr("inputs"));
    attr_set(component, kOutputNamesField, model.attr("outputs"));
    attr_set(component, kOutputsSummaryField, model.attr("summary"));
    attr_set(component, kCapturedField, model.attr("captured"));
    bool adopted = false;
    if (!cache_dir.is_none()) {
        try {
            adopted = corvel::truthy(
                attr_get(component, kLoadDiskcache)(py::arg("cache_dir") = cache_dir));
        } catch (...) {
            // The caller never gets this component: its finaliser must leave the store alone.
            attr_set(component, kDiskcacheDirField, py::none());
            throw;
        }
    }
    if (adopted) return component;
    // Nothing in this session will finish a run that was in flight when the record was saved,
    // and a store that was not adopted (gone with its component, left "updating" by a killed
    // writer, another component's) serves no results: such a component needs a run, and its
    // disk cache is neither cached nor being updated.
    const bool running = status.equal(node_phase(kRunning));
    const bool successful = status.equal(node_phase(kSuccessful));
    if (running || (successful && !cache_dir.is_none())) {
        attr_set(component, kStatusField, node_phase(kInvalid));
        for (const corvel::Name* name :
             {&kCapturedField, &kImportStatementsField, &kInputNamesField, &kOutputNamesField,
              &kOutputsSummaryField}) {
            attr_set(component, *name, py::none());
        }
    }
    if (!cache_dir.is_none()) attr_set(component, kSpillPhaseField, spill_phase(kUncached));
    return component;
}

// ---- asynchronous execution ------------------------------------------------------------------

// Whether the run that started with the import-lines list `lines` and the code `code` is still
// the component's current run. A component without its fields (never initialised) has none.
bool current_run(py::handle self, py::handle lines, py::handle code) {
    py::object current = corvel::attr_or(self, kImportStatementsField.text(), py::none());
    if (!current.is(lines)) return false;
    return attr_get(self, kCellCodeField).equal(code) &&
           attr_get(self, kStatusField).equal(node_phase(kRunning));
}

// Runs one pool callback's `body` for the run started with `lines` and `code`, inside locked():
// nothing when a newer run or a change of the component has superseded it. Whatever fails ends
// the component FAILED with that error's lines: nothing may leave a callback for the pool's
// result thread.
template <typename Body>
void for_current_run(py::handle self, py::handle lines, py::handle code, Body body) {
    try {
        as_python_error([&] {
            locked([&] {
                if (current_run(self, lines, code)) body();
            });
        });
    } catch (py::error_already_set& error) {
        end_failed(self, error, "marking a failed asynchronous run of a component");
    }
}

// The pool's callbacks of one run: module functions, handed to the pool bound to the run by
// functools.partial (component, import lines, code), so the garbage collector sees what they
// hold. A local run's closing messages wait until the relay has passed on its output (the pool
// road's _wait_relayed_run), so that none of it arrives after them.
void async_result_callback(py::object self, py::object lines, py::object code,
                           py::object relay_port, py::object relay_mark, py::object response) {
    try {
        corvel::module_global(kRunRoutines, kWaitRelayedRun)(relay_port, relay_mark);
    } catch (py::error_already_set& error) {
        error.discard_as_unraisable("waiting for the relay of an asynchronous run");
    }
    for_current_run(self, lines, code, [&] { attr_get(self, kExecuteAsyncResult)(response); });
}

void async_error_callback(py::object self, py::object lines, py::object code, py::object exc) {
    for_current_run(self, lines, code, [&] { attr_get(self, kHandleError)(exc); });
}

py::object start_async(py::object self, py::object process_pool, py::object iopub_port,
                       py::object module_statements, py::object non_module_inputs,
                       py::object parameters, py::object send_to_front) {
    py::object request, lines, code;
    locked([&] {
        request = prepare_run(self, module_statements, non_module_inputs, parameters);
        lines = attr_get(self, kImportStatementsField);
        code = attr_get(self, kCellCodeField);
    });
    py::object request_bytes = global(kCloudpickle).attr("dumps")(request);
    py::dict metadata = component_metadata_map(self);
    py::object func;
    py::tuple args;
    py::object relay_mark = py::none();
    py::object remote = attr_get(self, kRemoteConfig);
    if (!remote.is_none()) {
        py::object runner = global(kRemoteNodeRunner)(
            py::arg("identifier") = attr_get(self, kId), py::arg("name") = attr_get(self, kName),
            py::arg("backend") = remote.attr("backend"), py::arg("broker") = remote.attr("broker"));
        auto [answered, message] = ping_answer(runner);
        // On this road a worker that does not answer is raised; the caller makes the component
        // FAILED with this failure's own lines (execute returns none instead).
        if (!answered) raise_unanswered_ping(message);
        func = runner.attr("execute");
        args = py::make_tuple(request_bytes, false, false, metadata);
    } else {
        func = global(kExecuteInProcess);
        args = py::make_tuple(iopub_port, request_bytes, send_to_front, false, metadata);
        if (iopub_port > py::int_(0)) relay_mark = corvel::relay_mark(request_bytes);
    }
    // The pool road (run_routines) queues the job and watches the worker that runs it.
    py::object partial = global(kPartial);
    return corvel::module_global(kRunRoutines, kApplyWatched)(
        process_pool, func, args,
        partial(global(kResultCallback), self, lines, code, iopub_port, relay_mark),
        partial(global(kErrorCallback), self, lines, code), attr_get(self, kNameField));
}

py::object execute_async(py::object self, py::object process_pool, py::object iopub_port,
                         py::object module_statements, py::object non_module_inputs,
                         py::object parameters, py::object send_to_front) {
    corvel::require_int(iopub_port, "iopub_port");
    check_run_maps(module_statements, non_module_inputs, parameters);
    try {
        return as_python_error([&] {
            return start_async(self, process_pool, iopub_port, module_statements, non_module_inputs,
                               parameters, send_to_front);
        });
    } catch (py::error_already_set& error) {
        // Whatever fails once the run has started (a closed pool, an input that cannot be
        // serialised, a refused request, a failed ping) ends it FAILED with that error's lines
        // instead of leaving it RUNNING with no job to end it; the error still reaches the
        // caller.
        end_failed(self, error, "marking a failed asynchronous run of a component");
        throw;
    }
}

py::object execute_async_result(py::object self, py::object response) {
    corvel::require_exact_bytes(response, "response");
    py::object loaded = global(kCloudpickle).attr("loads")(response);
    take_result(self, response_result(loaded, kJobAnswer));
    return attr_get(self, kLastOutput);
}

}  // namespace

py::object with_store(py::handle directory, const std::function<py::object(py::object)>& body) {
    py::object open = scoped_store(scoped_stores(), scope_key(directory));
    if (open) return body(open);
    return corvel::with_context(open_store(directory), body);
}

py::object with_store_scope(py::handle directory,
                            const std::function<py::object(py::object)>& body) {
    py::dict stores = scoped_stores();
    py::object key = scope_key(directory);
    py::object open = scoped_store(stores, key);
    if (open) return body(open);
    return corvel::with_context(open_store(directory), [&](py::object store) {
        ScopeEntry entry(stores, key, store);
        return body(store);
    });
}

bool with_store_lock(py::handle store, py::handle key, double wait_seconds,
                     const std::function<void()>& body) {
    StoreLock lock(store, key);
    if (!lock.acquire(wait_seconds)) return false;
    body();
    lock.release();
    return true;
}

void clear_locked_store(py::handle store, py::handle key) { clear_keeping_lock(store, key); }

void remove_store_files(py::handle directory, bool remove_directory) {
    py::object os = global(kOs);
    py::object join = os.attr("path").attr("join");
    py::object sub = outputs_substore_dir(directory);
    for (py::handle place : {py::handle(sub), directory}) {
        best_effort([&] { remove_value_files(place); });
        for (const char* name : kStoreFiles) {
            best_effort([&] { os.attr("remove")(join(place, name)); });
        }
    }
    // A directory holding anything else stays: rmdir removes only an empty one.
    best_effort([&] { os.attr("rmdir")(sub); });
    if (remove_directory) best_effort([&] { os.attr("rmdir")(directory); });
}

py::object with_existing_store(py::handle directory, py::handle absent,
                               const std::function<py::object(py::object)>& body) {
    py::object open = scoped_store(scoped_stores(), scope_key(directory));
    if (open) return body(open);
    // A directory without the store's file holds no store (one whose store was removed and
    // the directory kept, or never written).
    py::object path = global(kOs).attr("path");
    if (!corvel::truthy(path.attr("isfile")(path.attr("join")(directory, kStoreFile)))) {
        return py::reinterpret_borrow<py::object>(absent);
    }
    return corvel::with_context(open_store(directory), body);
}

bool is_store_failure(py::error_already_set& error) {
    return error.matches(PyExc_OSError) || error.matches(global(kSqlite3).attr("DatabaseError"));
}

void refuse_reentrant_store_call(py::handle id) {
    if (held_by_this_thread(id, py::handle())) corvel::raise_runtime_error(kReentrantMsg);
}

py::dict store_members() {
    py::dict members;
    py::object none = py::none();
    members["from_model"] = corvel::classmethod("from_model", corvel::from_args, kFromModelDoc,
                                                &from_model, py::arg("cls"), py::arg("model"));
    members["to_model"] = corvel::method("to_model", corvel::from_args, kToModelDoc, &to_model);
    members["write_diskcache"] =
        corvel::method("write_diskcache", corvel::from_args, kWriteDiskcacheDoc, &write_diskcache,
                       py::arg("cache_dir"), py::arg("async_true") = false);
    members["join_diskcache_task"] = corvel::method("join_diskcache_task", corvel::from_args,
                                                    kJoinDiskcacheTaskDoc, &join_diskcache_task);
    members["cancel_diskcache_task"] =
        corvel::method("cancel_diskcache_task", corvel::from_args, kCancelDiskcacheTaskDoc,
                       &cancel_diskcache_task);
    members["execute_async"] =
        corvel::method("execute_async", corvel::from_args, kExecuteAsyncDoc, &execute_async,
                       py::arg("process_pool"), py::arg("iopub_port") = 0,
                       py::arg("module_statements") = none, py::arg("non_module_inputs") = none,
                       py::arg("parameters") = none, py::arg("send_to_front") = true);
    members["_write_diskcache"] =
        corvel::method("_write_diskcache", corvel::from_args, kWriteDiskcacheInnerDoc, &run_writer,
                       py::arg("cache_dir"));
    members["_execute_async_result"] =
        corvel::method("_execute_async_result", corvel::from_args, kExecuteAsyncResultDoc,
                       &execute_async_result, py::arg("response"));
    return members;
}

void def_store_functions(py::module_& m) {
    corvel::attr_set(m, kPartial, py::module_::import("functools").attr(kPartial.handle()));
    corvel::attr_set(m, kIo, py::module_::import("io"));
    py::object disk = m.attr("diskcache").attr("Disk");
    corvel::attr_set(
        m, kStoreDisk,
        corvel::new_class(
            m, kStoreDiskName, py::make_tuple(disk), kStoreDiskDoc, [&](py::object ns) {
                ns["store"] =
                    corvel::method("store", corvel::from_args, nullptr, &store_value,
                                   py::arg("value"), py::arg("read"), py::arg("key") = py::none());
            }));
    corvel::def(m, kResultCallback.text(), corvel::from_args, kResultCallbackDoc,
                &async_result_callback, py::arg("component"), py::arg("lines"), py::arg("code"),
                py::arg("relay_port"), py::arg("relay_mark"), py::arg("response"));
    corvel::def(m, kErrorCallback.text(), corvel::from_args, kErrorCallbackDoc,
                &async_error_callback, py::arg("component"), py::arg("lines"), py::arg("code"),
                py::arg("exc"));
}

}  // namespace corvel_graph_node

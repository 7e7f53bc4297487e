// The store lock: a lock across processes kept as an entry of the store it guards (keyed by the
// component id, naming its holder), and this process's registry of the holders it has live.
#include <corvel/support/pybind.hpp>

#include <corvel/support/clock.hpp>
#include <corvel/support/containers.hpp>
#include <corvel/support/context.hpp>
#include <corvel/support/errors.hpp>
#include <corvel/support/module_state.hpp>
#include <corvel/support/names.hpp>
#include <corvel/support/safety.hpp>
#include <corvel/support/thread_exit.hpp>
#include <corvel/support/values.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>

#include "component.hpp"

namespace corvel_graph_node {

namespace {

// A store lock entry names its holder: tag, host, pid, process start time, nonce.
constexpr const char* kLockTag = "corvel-store-lock";

constexpr const char* kReentrantMsg =
    "A component's disk cache cannot be cleared or written from inside its own write (an output "
    "whose pickling calls back into its component): the write holds the store's lock.";

using corvel::attr_get;
using corvel::attr_set;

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

// A new holder's nonce: a random 64-bit number.
unsigned long long new_holder_nonce() {
    std::random_device random;
    return (static_cast<unsigned long long>(random()) << 32) ^
           static_cast<unsigned long long>(random());
}

// The holder value of this process with `nonce`: (tag, host, pid, start time, nonce).
py::tuple holder_value(unsigned long long nonce) {
    const long pid = static_cast<long>(getpid());
    return py::make_tuple(kLockTag, host_name(), pid, proc_state(pid).start, nonce);
}

unsigned long this_thread() { return PyThread_get_thread_ident(); }

// A key or a store directory as the registry below keeps it: a str as its UTF-8 bytes (a lone
// surrogate kept as it is, so two texts are equal exactly when their bytes are), anything else as
// its repr after a byte that no UTF-8 text holds.
std::string registry_text(py::handle value) {
    if (!PyUnicode_Check(value.ptr())) return "\xff" + corvel::repr(value);
    PyObject* bytes = PyUnicode_AsEncodedString(value.ptr(), "utf-8", "surrogatepass");
    if (bytes == nullptr) throw py::error_already_set();
    std::string text(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
    Py_DECREF(bytes);
    return text;
}

// One live holder of a store lock in this process: which process and thread holds the lock of
// which key in the store of which directory.
struct LiveHolder {
    long pid = 0;
    unsigned long thread = 0;
    std::string key;
    std::string directory;
};

// The module's _store_lock_holders: this process's live holders of store locks, by the nonce of
// each holder's entry. A lock entry that names this very process but no live holder of it was
// left by a release that failed (a full disk): it can release nothing any more.
using LiveHolders = std::unordered_map<unsigned long long, LiveHolder>;

LiveHolders& live_holders() {
    return corvel::module_state<LiveHolders>(kModule, kStoreLockHolders);
}

void forget_holder(unsigned long long nonce) { live_holders().erase(nonce); }

// Whether the registry holds the nonce `nonce` of a store entry (of any kind).
bool live_nonce(py::handle nonce) {
    if (!PyLong_Check(nonce.ptr())) return false;
    const unsigned long long number = PyLong_AsUnsignedLongLong(nonce.ptr());
    if (PyErr_Occurred()) {
        // A negative or too large number is no nonce this process made.
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    return live_holders().count(number) != 0;
}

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
    return !live_nonce(nonce);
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
    const std::string key_text = registry_text(key);
    const std::string directory_text = directory ? registry_text(directory) : std::string();
    for (const auto& entry : live_holders()) {
        const LiveHolder& holder = entry.second;
        if (holder.pid != pid || holder.thread != thread || holder.key != key_text) continue;
        if (directory && holder.directory != directory_text) continue;
        return true;
    }
    return false;
}

}  // namespace

// The store lock of `key` in the open store `cache` (component.hpp).
StoreLock::StoreLock(py::handle cache, py::handle key)
    : cache_(py::reinterpret_borrow<py::object>(cache)),
      key_(py::reinterpret_borrow<py::object>(key)) {}

StoreLock::~StoreLock() {
    // A thread that the interpreter ends at exit unwinds without it (thread_exit.hpp): its entry
    // is left, like one that a release below fails to drop.
    if (!held_ || !corvel::holds_interpreter()) return;
    // A release that fails here (the store is gone, or its disk full) leaves an entry that
    // names no live holder: the next taker of the lock takes it over.
    try {
        release();
    } catch (const std::exception&) {
        // Nothing a destructor could do about it.
    }
}

bool StoreLock::acquire(double wait_seconds) {
    if (held_) return true;
    if (held_by_this_thread(key_, cache_.attr("directory"))) {
        corvel::raise_runtime_error(kReentrantMsg);
    }
    using Clock = corvel::SteadyClock;
    const auto deadline = corvel::deadline_after(std::max(wait_seconds, 0.0));
    auto pause = std::chrono::microseconds(500);
    while (!try_acquire()) {
        if (wait_seconds >= 0 && Clock::now() >= deadline) return false;
        corvel::without_gil([&] { std::this_thread::sleep_for(pause); });
        pause = std::min(pause * 2, std::chrono::microseconds(20000));
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
    return true;
}

bool StoreLock::try_acquire() {
    if (held_) return true;
    const unsigned long long nonce = new_holder_nonce();
    py::tuple holder = holder_value(nonce);
    // Registered before the entry exists, so this process never takes it for a left-over.
    LiveHolder live{static_cast<long>(getpid()), this_thread(), registry_text(key_),
                    registry_text(cache_.attr("directory"))};
    live_holders()[nonce] = std::move(live);
    const bool taken = corvel::on_failure([&] { return try_take(cache_, key_, holder); },
                                          [&] { forget_holder(nonce); });
    if (!taken) {
        forget_holder(nonce);
        return false;
    }
    holder_ = holder;
    nonce_ = nonce;
    held_ = true;
    return true;
}

void StoreLock::release() {
    if (!held_) return;
    held_ = false;
    corvel::finally([&] { drop_holder(cache_, key_, holder_); }, [&] { forget_holder(nonce_); });
}

bool with_store_lock(py::handle store, py::handle key, double wait_seconds,
                     const std::function<void()>& body) {
    StoreLock lock(store, key);
    if (!lock.acquire(wait_seconds)) return false;
    body();
    lock.release();
    return true;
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

void refuse_reentrant_store_call(py::handle id) {
    if (held_by_this_thread(id, py::handle())) corvel::raise_runtime_error(kReentrantMsg);
}

void def_store_lock(py::module_& m) {
    corvel::init_module_state<LiveHolders>(m, kStoreLockHolders);
}

}  // namespace corvel_graph_node

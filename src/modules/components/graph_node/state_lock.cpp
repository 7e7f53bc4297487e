// The state lock over every component's status and results, and the store work decided under it
// and run after the thread's outermost hold has ended (the lock order is in component.hpp).
#include <corvel/support/pybind.hpp>

#include <corvel/support/module_state.hpp>
#include <corvel/support/names.hpp>
#include <corvel/support/thread_exit.hpp>

#include <stdexcept>
#include <unordered_map>

#include "component.hpp"

namespace corvel_graph_node {

namespace {

const corvel::Name kAcquire{"acquire"};
const corvel::Name kRelease{"release"};
const corvel::Name kWait{"wait"};
const corvel::Name kNotifyAll{"notify_all"};

// Per thread: how deep this thread holds the state lock, and the outermost locked()'s list of
// work for after it (null when none). C++ values only: the lock and the work are Python objects
// owned by the module and the outermost locked().
thread_local int state_lock_depth = 0;
thread_local AfterStateLock* after_lock = nullptr;

// The module's _pending_store_work: how many pieces of store work decided under the state lock
// each component still has to come, keyed by the component's address (its pending work holds the
// component, so the address names no other object meanwhile).
using PendingStoreWork = std::unordered_map<const void*, long>;

PendingStoreWork& pending_store_work() {
    return corvel::module_state<PendingStoreWork>(kModule, kPendingStoreWork);
}

// The store work of `component` is done (or dropped): its count of pending store work goes down
// and the threads waiting for it are woken. Never raises; an error on its way stays. Nothing is
// done on a thread that the interpreter ends at exit (thread_exit.hpp).
void finish_store_work(py::handle component) {
    if (!corvel::holds_interpreter()) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    try {
        locked([&] {
            PendingStoreWork& pending = pending_store_work();
            const auto found = pending.find(component.ptr());
            if (found != pending.end() && --found->second <= 0) pending.erase(found);
            py::object done = global(kStoreWorkDone);
            PyObject* woken = PyObject_CallMethodNoArgs(done.ptr(), kNotifyAll.ptr());
            if (woken == nullptr) throw py::error_already_set();
            Py_DECREF(woken);
        });
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("finishing the clearing of a component's disk store");
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        // Only Python calls run above; nothing else may leave a destructor that calls this.
    }
    PyErr_Restore(type, value, tb);
}

// The component of one entry (component, args) of the work list.
py::handle entry_component(py::handle entry) { return PyTuple_GET_ITEM(entry.ptr(), 0); }

}  // namespace

StateLock::StateLock() : lock_(global(kStateLock)) {
    PyObject* taken = PyObject_CallMethodNoArgs(lock_.ptr(), kAcquire.ptr());
    if (taken == nullptr) throw py::error_already_set();
    Py_DECREF(taken);
    ++state_lock_depth;
}

StateLock::~StateLock() {
    --state_lock_depth;
    // A thread that the interpreter ends at exit unwinds without it: the lock goes with it.
    if (!corvel::holds_interpreter()) return;
    PyObject* released = PyObject_CallMethodNoArgs(lock_.ptr(), kRelease.ptr());
    if (released == nullptr) {
        py::error_already_set e;
        e.discard_as_unraisable("releasing the component state lock");
    } else {
        Py_DECREF(released);
    }
}

bool StateLock::held_here() { return state_lock_depth > 0; }

AfterStateLock::AfterStateLock() {
    if (after_lock == nullptr) {
        after_lock = this;
        outermost_ = true;
    }
}

AfterStateLock::~AfterStateLock() {
    if (!outermost_ || !corvel::holds_interpreter()) return;
    // The locked body failed: its store work is dropped (the component reads none of those
    // stores any more) and whoever waits for it is let go.
    after_lock = nullptr;
    if (!work_) return;
    py::object work = std::move(work_);
    for (py::handle entry : py::reinterpret_borrow<py::list>(work)) {
        finish_store_work(entry_component(entry));
    }
}

void AfterStateLock::run() {
    if (!outermost_) return;
    // The work below takes the lock again: what it decides there is its own.
    outermost_ = false;
    after_lock = nullptr;
    if (!work_) return;
    py::list work = py::reinterpret_steal<py::list>(work_.release());
    const std::vector<StoreWork> runners = std::move(runners_);
    const Py_ssize_t n = static_cast<Py_ssize_t>(work.size());
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object entry = work[i];
        // The first failure goes on; what was still to run is dropped.
        corvel::on_failure(
            [&] { runners[static_cast<std::size_t>(i)](PyTuple_GET_ITEM(entry.ptr(), 1)); },
            [&] {
                for (Py_ssize_t j = i; j < n; ++j) finish_store_work(entry_component(work[j]));
            });
        finish_store_work(entry_component(entry));
    }
}

void defer_store_work(py::handle component, StoreWork work, py::object args) {
    // Every hold of the state lock is a locked() with its list (StateLock is made nowhere else).
    if (after_lock == nullptr) throw std::logic_error("state lock held outside locked()");
    if (!after_lock->work_) after_lock->work_ = py::list();
    // The work list and its runners stay in step: an entry is listed only with its runner.
    py::tuple entry = py::make_tuple(component, args);
    after_lock->runners_.push_back(work);
    try {
        py::reinterpret_borrow<py::list>(after_lock->work_).append(entry);
    } catch (...) {
        after_lock->runners_.pop_back();
        throw;
    }
    ++pending_store_work()[component.ptr()];
}

void await_store_work(py::handle self) {
    if (StateLock::held_here()) return;
    const void* key = self.ptr();
    auto pending_now = [&] { return pending_store_work().count(key) != 0; };
    if (!pending_now()) return;
    locked([&] {
        py::object done = global(kStoreWorkDone);
        // The condition's wait gives the state lock up while it waits.
        while (pending_now()) {
            PyObject* woken = PyObject_CallMethodNoArgs(done.ptr(), kWait.ptr());
            if (woken == nullptr) throw py::error_already_set();
            Py_DECREF(woken);
        }
    });
}

void def_state_lock(py::module_& m) {
    // The state lock comes first in the lock order: no store lock is ever waited for while it
    // is held (component.hpp, "Lock order").
    py::module_ threading = py::module_::import("threading");
    py::object state_lock = threading.attr("RLock")();
    corvel::attr_set(m, kStateLock, state_lock);
    corvel::attr_set(m, kStoreWorkDone, threading.attr("Condition")(state_lock));
    corvel::init_module_state<PendingStoreWork>(m, kPendingStoreWork);
}

}  // namespace corvel_graph_node

// The interrupt watch of a run in the kernel's shell (see interrupt_watch.hpp).
#include <corvel/support/pybind.hpp>

#include <corvel/support/modules.hpp>
#include <corvel/support/names.hpp>
#include <corvel/support/thread_exit.hpp>

#include <utility>

#include "interrupt_watch.hpp"

namespace corvel_run_routines {

namespace {

const corvel::Name kRunRoutines{"corvel_core.executors.node_runner.run_routines"};
const corvel::Name kSigint{"SIGINT"};
const corvel::Name kGetSignal{"getsignal"};
const corvel::Name kSetSignal{"signal"};

// The innermost watched run. Only the main thread watches, and only it runs the handler.
InterruptWatch* innermost = nullptr;

py::object signal_module() { return corvel::module_global(kRunRoutines, kSignal); }

}  // namespace

py::object InterruptWatch::note(py::object signum, py::object frame) {
    InterruptWatch* watch = innermost;
    // Left in place without a run (a cell that kept it and put it back later): an interrupt
    // is what the kernel's own handler makes of it.
    if (watch == nullptr) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw py::error_already_set();
    }
    for (;;) {
        watch->seen_ = true;
        if (!watch->passing_) return py::none();
        if (watch->outer_ == nullptr) return watch->previous_(std::move(signum), std::move(frame));
        watch = watch->outer_;
    }
}

InterruptWatch::InterruptWatch() {
    if (!_PyOS_IsMainThread()) return;
    py::object signal = signal_module();
    py::object sigint = corvel::attr_get(signal, kSigint);
    py::object previous = corvel::attr_get(signal, kGetSignal)(sigint);
    if (!PyCallable_Check(previous.ptr())) return;
    py::object handler = corvel::module_global(kRunRoutines, kNoteInterrupt);
    // A run inside a watched run's cell: the outer watch stays the one that passes it on.
    const bool nested = innermost != nullptr && previous.is(handler);
    corvel::attr_get(signal, kSetSignal)(sigint, handler);
    previous_ = std::move(previous);
    outer_ = nested ? innermost : nullptr;
    innermost = this;
    watching_ = true;
}

void InterruptWatch::stop() {
    if (!watching_) return;
    watching_ = false;
    py::object signal = signal_module();
    py::object sigint = corvel::attr_get(signal, kSigint);
    // signal.signal runs a pending handler before it replaces it: that interrupt is noted too.
    const bool ours = corvel::attr_get(signal, kGetSignal)(sigint).is(
        corvel::module_global(kRunRoutines, kNoteInterrupt));
    try {
        if (ours && outer_ == nullptr) corvel::attr_get(signal, kSetSignal)(sigint, previous_);
    } catch (...) {
        innermost = outer_;
        throw;
    }
    innermost = outer_;
}

InterruptWatch::~InterruptWatch() {
    // A thread that the interpreter ends at exit unwinds without it (thread_exit.hpp).
    if (!watching_ || !corvel::holds_interpreter()) return;
    try {
        stop();
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("restoring the interrupt handler after an execution");
    }
}

}  // namespace corvel_run_routines

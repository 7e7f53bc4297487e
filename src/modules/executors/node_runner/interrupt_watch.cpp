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

py::object signal_module() { return corvel::module_global(kRunRoutines, kSignal); }

}  // namespace

struct InterruptWatch::State {
    py::object previous;
    bool passing = false;
    bool seen = false;
};

InterruptWatch::InterruptWatch() {
    if (!_PyOS_IsMainThread()) return;
    py::object signal = signal_module();
    py::object sigint = signal.attr("SIGINT");
    py::object previous = signal.attr("getsignal")(sigint);
    if (!PyCallable_Check(previous.ptr())) return;
    auto state = std::make_shared<State>();
    state->previous = previous;
    // The handler holds the state, not the watch: nothing refers back to the handler.
    py::object handler = py::cpp_function([state](py::object signum, py::object frame) {
        state->seen = true;
        if (state->passing) return state->previous(std::move(signum), std::move(frame));
        return py::object(py::none());
    });
    signal.attr("signal")(sigint, handler);
    state_ = std::move(state);
    handler_ = std::move(handler);
}

void InterruptWatch::stop() {
    if (!handler_) return;
    py::object handler = std::move(handler_);
    handler_ = py::object();
    py::object signal = signal_module();
    py::object sigint = signal.attr("SIGINT");
    // signal.signal runs a pending handler before it replaces it: that interrupt is noted too.
    if (signal.attr("getsignal")(sigint).is(handler))
        signal.attr("signal")(sigint, state_->previous);
}

bool InterruptWatch::seen() const { return state_ && state_->seen; }

InterruptWatch::~InterruptWatch() {
    // A thread that the interpreter ends at exit unwinds without it (thread_exit.hpp).
    if (!handler_ || !corvel::holds_interpreter()) return;
    try {
        stop();
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("restoring the interrupt handler after an execution");
    }
}

InterruptWatch::Passing::Passing(InterruptWatch* watch) : watch_(watch) {
    if (watch_ && watch_->state_) watch_->state_->passing = true;
}

InterruptWatch::Passing::~Passing() {
    if (watch_ && watch_->state_) watch_->state_->passing = false;
}

}  // namespace corvel_run_routines

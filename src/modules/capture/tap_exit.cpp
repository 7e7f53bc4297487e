// The kernel's IOPub thread at interpreter exit. ipykernel stops it from an exit handler and
// then closes the sockets that other threads reach it through; a thread that is inside a send
// to it meanwhile (a daemon thread of a run, still writing) uses a socket while another thread
// closes it, and libzmq aborts the process. So every publication of a tap passes a gate that an
// exit handler of this module closes before that thread stops: the handler waits for the
// publications inside, and the taps publish nothing after it. The text and displays of the
// run are still recorded; only what would go to a front end that the kernel is leaving is
// dropped, as the kernel's own streams drop what waits at that point.
#include <corvel/support/pybind.hpp>

#include "tap_state.hpp"

#include <corvel/support/classes.hpp>
#include <corvel/support/clock.hpp>
#include <corvel/support/module_state.hpp>
#include <corvel/support/modules.hpp>
#include <corvel/support/thread_exit.hpp>
#include <corvel/support/values.hpp>

#include <chrono>
#include <functional>
#include <thread>

namespace corvel_output_tap {

namespace {

constexpr const char* kCloseDoc =
    "Let the publications that are on their way to the kernel's IOPub thread end, and let no "
    "tap publish after (run at interpreter exit, before the kernel stops that thread).";

// How long the exit handler waits for the publications under way: each is a hand-over to the
// IOPub thread, which is still running; a bound all the same, so that an exit never hangs.
constexpr double kDrainSeconds = 5.0;
constexpr auto kDrainPoll = std::chrono::microseconds(500);

constexpr const char* kThroughGateDoc =
    "Call send(*args, **kwargs), a send through `pub_socket` (ipykernel's background socket), "
    "unless interpreter exit has closed the gate before the kernel stops the IOPub thread "
    "behind it.";

const corvel::Name kGateState{"_publication_gate"};
const corvel::Name kCloseFn{"_close_publications_at_exit"};
const corvel::Name kThroughGateFn{"_through_exit_gate"};
const corvel::Name kIoThread{"io_thread"};
// The IOPub threads that the exit handler was registered after (a weakref.WeakSet).
const corvel::Name kGatedThreads{"_gated_io_threads"};
const corvel::Name kAtexit{"atexit"};
const corvel::Name kAdd{"add"};
const corvel::Name kRegister{"register"};

struct Gate {
    bool closed = false;
    int inside = 0;  // publications under way, on any thread
};

void close_publications_at_exit() {
    py::object capsule = corvel::module_global(kModule, kGateState);
    Gate& gate = corvel::state_in<Gate>(capsule, kGateState);
    gate.closed = true;
    const auto deadline = corvel::deadline_after(kDrainSeconds);
    while (gate.inside > 0 && corvel::SteadyClock::now() < deadline)
        corvel::without_gil([] { std::this_thread::sleep_for(kDrainPoll); });
}

// Other modules' sends to the front end (a component's own messages, a replay of its output)
// pass the same gate.
void through_exit_gate(py::object socket, py::object send, py::args args, py::kwargs kwargs) {
    close_publications_before(corvel::attr_or(socket, kIoThread.text(), py::none()));
    publish_through_gate([&] { send(*args, **kwargs); });
}

// A forked child has no publication under way, and its own kernel, if any, is not leaving.
void reopen_in_child() {
    Gate& gate = corvel::module_state<Gate>(kModule, kGateState);
    gate = Gate{};
}

}  // namespace

bool publish_through_gate(const std::function<void()>& publish) {
    py::object capsule = corvel::module_global(kModule, kGateState);
    Gate& gate = corvel::state_in<Gate>(capsule, kGateState);
    if (gate.closed) return false;
    ++gate.inside;
    corvel::finally(publish, [&] { --gate.inside; });
    return true;
}

void close_publications_before(py::handle io_thread) {
    if (io_thread.is_none()) return;
    py::object gated = corvel::module_global(kModule, kGatedThreads);
    const int known = PySequence_Contains(gated.ptr(), io_thread.ptr());
    if (known < 0) throw py::error_already_set();
    if (known) return;
    // The kernel registers the thread's stop when it starts the thread; an exit handler
    // registered after that runs before it.
    py::object thread = corvel::attr_or(io_thread, kThread.text(), py::none());
    if (thread.is_none() || !corvel::truthy(corvel::attr_get(thread, kIsAlive)())) return;
    corvel::attr_get(gated, kAdd)(io_thread);
    corvel::attr_get(corvel::module_global(kModule, kAtexit),
                     kRegister)(corvel::module_global(kModule, kCloseFn));
}

void def_exit_gate(py::module_& m) {
    corvel::attr_set(m, kAtexit, py::module_::import("atexit"));
    corvel::attr_set(m, kGatedThreads, py::module_::import("weakref").attr("WeakSet")());
    corvel::init_module_state<Gate>(m, kGateState);
    corvel::def(m, kCloseFn.text(), corvel::from_args, kCloseDoc, &close_publications_at_exit);
    corvel::def(m, kThroughGateFn.text(), "pub_socket, send, /, *args, **kwargs", kThroughGateDoc,
                &through_exit_gate);
    py::module_::import("os").attr("register_at_fork")(py::arg("after_in_child") =
                                                           py::cpp_function(&reopen_in_child));
}

}  // namespace corvel_output_tap

// The relay's side of a pool run. A local run's output reaches the front end through the relay,
// on a road of its own, so the component's closing messages of a pool run wait until the relay
// has passed on all of it: the run carries a mark of its own to its worker, which sends it to
// the relay once the run is over, and the result callback waits for that mark. The run also
// carries the parent header of the cell that submitted it: the worker publishes under it, and
// the relay passes its output on under it, whichever cell the kernel runs by then.
#include <corvel/support/pybind.hpp>

#include <corvel/support/classes.hpp>
#include <corvel/support/errors.hpp>
#include <corvel/support/names.hpp>
#include <corvel/support/streams.hpp>
#include <corvel/support/thread_exit.hpp>

#include "pool_road.hpp"

namespace corvel_pool_road {

namespace {

constexpr const char* kWaitRelayedRunDoc =
    "Wait until the relay of this process has passed on the output of the run whose worker "
    "sent mark to port, for a few seconds at most; nothing when mark is None or no relay "
    "was ever made here.";
constexpr const char* kRelayedJobDoc =
    "Run func(*args) in a pool worker as the run marked mark, submitted from the cell whose "
    "header is parent (or None): execute_in_process publishes under that parent and sends the "
    "mark to its relay when the run is over.";

// A relay that is gone or never comes is waited for no longer than this.
constexpr double kRelayWait = 5.0;

const corvel::Name kSetParent{"set_parent"};
const corvel::Name kGetParent{"get_parent"};

// The run that this thread of a pool worker runs, while _relayed_job runs it: borrowed from the
// job's arguments, which outlive it.
struct RelayedRun {
    py::handle mark;
    py::handle parent;
};
thread_local const RelayedRun* relayed_run = nullptr;

void wait_relayed_run(py::object port, py::object mark) {
    if (mark.is_none()) return;
    PyObject* relay_module = PyImport_GetModule(py::str(corvel::kRelayModule).ptr());
    if (relay_module == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return;  // no relay was ever made in this process
    }
    py::object module = py::reinterpret_steal<py::object>(relay_module);
    module.attr("_wait_relayed")(port, mark, kRelayWait);
}

py::object relayed_job(py::args arguments) {
    if (arguments.size() < 3) corvel::raise_type_error("_relayed_job needs mark, parent and func");
    corvel::require_str(arguments[0], "mark");
    corvel::require_dict_or_none(arguments[1], "parent");
    py::tuple rest(arguments.size() - 3);
    for (std::size_t i = 3; i < arguments.size(); ++i) rest[i - 3] = arguments[i];
    const RelayedRun run{arguments[0], arguments[1]};
    // Plain C++ on every way out.
    struct Current {
        const RelayedRun* previous = relayed_run;
        ~Current() { relayed_run = previous; }
    } current;
    relayed_run = &run;
    return arguments[2](*rest);
}

// Tells the relay that this run is over: sent after everything the run published, on the same
// socket and through the same session, so the relay sees it last. A mark that cannot be sent
// costs its waiter a delay, not the run its result.
void send_relay_mark(py::handle shell, py::handle mark) {
    try {
        py::object pub = shell.attr("display_pub");
        py::dict content;
        content["mark"] = mark;
        pub.attr("session").attr("send")(pub.attr("pub_socket"), corvel::kRelayMarkTopic, content,
                                         py::arg("ident") = py::bytes(corvel::kRelayMarkTopic));
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("telling the relay that a run is over");
    }
}

}  // namespace

py::object run_relayed(py::handle shell, bool connected, const std::function<py::object()>& run) {
    const RelayedRun* relayed = relayed_run;
    if (relayed == nullptr || !connected) return run();
    const bool with_parent =
        !relayed->parent.is_none() && corvel::has_attr(shell, kSetParent.text());
    py::object previous = py::none();
    if (with_parent) {
        previous = corvel::attr_get(shell, kGetParent)();
        corvel::attr_get(shell, kSetParent)(relayed->parent);
    }
    py::object out = corvel::finally(run, [&] {
        if (with_parent) corvel::attr_get(shell, kSetParent)(previous);
    });
    send_relay_mark(shell, relayed->mark);
    return out;
}

void def_relay_wait(py::module_& m) {
    corvel::def(m, "_wait_relayed_run", corvel::from_args, kWaitRelayedRunDoc, &wait_relayed_run,
                py::arg("port"), py::arg("mark"));
    corvel::def(m, "_relayed_job", "mark, parent, func, *args", kRelayedJobDoc, &relayed_job);
}

}  // namespace corvel_pool_road

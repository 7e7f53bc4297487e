// The pool road's mechanisms, built into the module corvel_core.executors.node_runner.run_routines
// beside the routine that runs a component in a pool worker (execute_in_process). A component
// reaches them through the module's globals, as it reaches execute_in_process:
//   pool_watch.cpp  _require_watchable, _apply_watched: queues one run on a process pool and
//                   watches it until it ends (the thread _watch_pools, one per process); the
//                   worker's side of the watch is the module corvel_core._pool_worker
//                   (src/modules/_pool_worker.cpp)
//   relay_wait.cpp  _relayed_job: a run whose output goes through a relay carries its own mark
//                   and its cell's parent header to the worker; _wait_relayed_run waits until
//                   the relay has passed on a run's output, so that the component's closing
//                   messages come after it
#pragma once

#include <corvel/support/pybind.hpp>

#include <functional>

#include <corvel/support/modules.hpp>
#include <corvel/support/names.hpp>

namespace corvel_pool_road {

inline const corvel::Name kModule{"corvel_core.executors.node_runner.run_routines"};

// The module's global `name` as it is now.
inline py::object global(const corvel::Name& name) { return corvel::module_global(kModule, name); }

// Sets the pool watch's state, imports and functions on the module, and its stop at
// interpreter exit.
void def_pool_watch(py::module_& m);

// Sets the relay wait's functions on the module.
void def_relay_wait(py::module_& m);

// execute_in_process's run in a pool worker: when _relayed_job runs it on this thread and the
// worker's output goes to a relay (`connected`), `run` publishes under the parent header of the
// cell that submitted it, and the run's mark goes to the relay after everything it published.
py::object run_relayed(py::handle shell, bool connected, const std::function<py::object()>& run);

}  // namespace corvel_pool_road

// Internal header of the module corvel_core.components.graph_node, shared by its two sources.
//
// Who owns what:
//   graph_node.cpp        the module body (imports, constants, Deps), the class
//                         CorvelComponentGraphNode with every member in declaration order, and the
//                         members: __init__, __del__, id, name, cell_code, last_expr, metadata,
//                         status, parents, component_type, use_diskcache, remote_config,
//                         diskcache_dir, spill_phase, module_statements, non_module_outputs,
//                         outputs, last_output, captured, exception_msg, exception, add_parent,
//                         remove_parent, load_memory_cache, clear_memory_cache, load_diskcache,
//                         clear_diskcache, clear_cache, show_last_output, show_captured,
//                         show_exception_msg, handle_error, execute; and the helpers declared
//                         under "graph_node.cpp" below.
//   graph_node_store.cpp  the members returned by store_members(): from_model (a classmethod
//                         object), to_model, write_diskcache, join_diskcache_task,
//                         cancel_diskcache_task, execute_async, _write_diskcache,
//                         _execute_async_result (with whatever wraps the pool's callbacks);
//                         how every store is opened (with_store, with_store_scope,
//                         with_existing_store), the store lock and the store's failures.
//
// Instance state lives in the instance __dict__ under these names, set by __init__ in this
// order: _id, _name, _cell_code, _metadata, _ipython_shell, _status, _parents,
// _module_statements, _non_module_outputs, _last_output, _captured, _exception_msg,
// _diskcache_dir, _diskcache_task, _spill_phase, _import_statements, _non_module_inputs_names,
// _non_module_outputs_names, _outputs_summary. Nothing else is kept per instance.
//
// Threads: the kernel's main thread and the pool's result thread both change a component. Every
// change of status together with the results it stands for happens while holding Deps::state_lock
// (a module-wide threading.RLock, see StateLock): the status setter, execute's start of a run and
// its taking of a result (take_result) hold it; the pool callbacks must hold it too. A run's
// _import_statements list is a new list object per run, so a callback can tell that its run was
// superseded (newer run or invalidation) by an identity test against the list it was started
// with. A forked disk-cache writer starts with the lock made new (another thread may have held
// it at the fork; only a call back into the component from an output's pickling takes it
// there), and must leave with os._exit: its copy of the component would otherwise be finalised
// at interpreter exit, and __del__ (clear_diskcache(rmtree=True)) would wipe the store it has
// just written.
#pragma once

#include <corvel/support/pybind.hpp>

#include <functional>
#include <memory>

namespace corvel_graph_node {

constexpr const char* kModuleName = "corvel_core.components.graph_node";
constexpr const char* kClassName = "CorvelComponentGraphNode";
constexpr const char* kOutputsSubstore = "non_module_outputs";

// The module's imports, taken once when the module loads (they are also on the module object).
struct Deps {
    // standard library
    py::object multiprocessing, os, pickle, shutil, signal, sys, traceback, Process;
    py::object threading;
    // dependencies
    py::object cloudpickle, InteractiveShell;
    // package
    py::object CorvelCapturedIO, format_code, diskcache, CorvelRemoteNodeRunner;
    py::object execute_in_process, execute_in_shell, parse_last_expr_from_code;
    py::object CorvelIPShellLauncher, get_ipython_shell, is_io_redirected, is_zmq_ipython_shell;
    py::object CorvelNodePhase, CorvelSpillPhase, CorvelPipelineError;
    py::object CorvelCacheModel, CorvelCapturedModel, CorvelComponentMetadataModel,
        CorvelComponentModel, CorvelComponentOutputsSummaryModel, CorvelComponentRemoteConfigModel,
        CorvelExecutionRequestModel, CorvelExecutionResponseModel;
    // module-wide lock over a component's status and results (see the top of this file)
    py::object state_lock, state_acquire, state_release;
    // per-thread stores held open for the operation under way (with_store_scope)
    py::object open_stores;
    // looked up once: the phases every status change and view compares against, eval and the
    // module's globals for the module statements
    py::object node_invalid, node_running, node_successful, node_failed;
    py::object spill_uncached, spill_updating, spill_cached, spill_failed;
    py::object eval, module_globals;
    // the interpreter's sqlite3 module (the store's own errors), and this process's live holders
    // of store locks (graph_node_store.cpp: nonce -> (pid, thread, key, directory))
    py::object sqlite3, store_lock_holders;
};
using DepsPtr = std::shared_ptr<const Deps>;

// Holds Deps::state_lock for a scope. Acquiring it releases the GIL while waiting.
class StateLock {
  public:
    explicit StateLock(const Deps& d);
    ~StateLock();
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

  private:
    const Deps& d_;
};

// ---- graph_node.cpp (part 1), for graph_node_store.cpp -----------------------------------

// A member of CorvelNodePhase / CorvelSpillPhase by name ("RUNNING", "CACHED", ...).
py::object node_phase(const Deps& d, const char* name);
py::object spill_phase(const Deps& d, const char* name);

// {"component_id": id, "component_name": name}, a new dict per call.
py::dict component_metadata_map(py::handle self);

// The three maps of a run must be dicts or None: TypeError naming the argument otherwise.
void check_run_maps(py::handle module_statements, py::handle non_module_inputs,
                    py::handle parameters);

// Starts a run as execute and execute_async do: None maps become empty dicts (parameters stay
// None), status RUNNING through the setter, _import_statements (a new list) and
// _non_module_inputs_names set, and the CorvelExecutionRequestModel built and returned.
// Holds the state lock while it changes the component.
py::object prepare_run(const Deps& d, py::handle self, py::object module_statements,
                       py::object non_module_inputs, py::object parameters);

// Sends a front-end message through the shell's display hook when the shell is a kernel shell
// and the kernel's streams go to the front end; otherwise nothing (and `content` is not called).
void send_front_message(const Deps& d, py::handle self, const char* msg_type,
                        const std::function<py::dict()>& content);

// Takes an execution result into the component: load_memory_cache(cache=...), clear_diskcache()
// and the "execute_input" message, holding the state lock.
void take_result(const Deps& d, py::handle self, py::object cache);

// ---- graph_node_store.cpp (part 2), for graph_node.cpp -----------------------------------

// The part-2 members by name: "from_model" (already wrapped as a classmethod), "to_model",
// "write_diskcache", "join_diskcache_task", "cancel_diskcache_task", "execute_async",
// "_write_diskcache", "_execute_async_result". The class body places them in member order.
py::dict store_members(const DepsPtr& deps);

// Runs `body` with the diskcache store of `directory` open: the one that an enclosing
// with_store_scope of this thread and process holds open for this very directory, else one
// opened for `body` alone and closed on every way out.
py::object with_store(const Deps& d, py::handle directory,
                      const std::function<py::object(py::object)>& body);

// Keeps the store of `directory` open on this thread while `body` runs, so that every
// with_store of the same directory inside shares it, and closes it on every way out. Only for
// the span of one operation: nothing stays open between calls, and never across a fork.
py::object with_store_scope(const Deps& d, py::handle directory,
                            const std::function<py::object(py::object)>& body);

// Runs `body` while holding the store lock of the open store `store` keyed by `key` (the
// component id). The writer and clear_diskcache both go through here, so the lock's kind
// (expiry, holder check) is decided in one place.
py::object with_store_lock(const Deps& d, py::handle store, py::handle key,
                           const std::function<py::object()>& body);

// Empties the open store `store` while the caller holds its lock (with_store_lock, same key).
void clear_locked_store(const Deps& d, py::handle store, py::handle key);

// with_store for reading: when `directory` does not exist nothing is opened (opening a store
// creates its directory) and `absent` is returned without running `body`.
py::object with_existing_store(const Deps& d, py::handle directory, py::handle absent,
                               const std::function<py::object(py::object)>& body);

// True for the failures of a store to make, read or write its files (OSError, and the store
// library's sqlite3.DatabaseError family: a full disk, a file-size limit, a directory where no
// store can be made), as against failures of the values stored.
bool is_store_failure(const Deps& d, py::error_already_set& error);

// Raises a RuntimeError when this very thread is inside a write of the disk store of the
// component `id`: such a call comes from the write itself (pickling an output that calls back
// into its component) and would otherwise wait for ever on the lock that the write holds.
void refuse_reentrant_store_call(const Deps& d, py::handle id);

}  // namespace corvel_graph_node

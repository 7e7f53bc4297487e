// Internal header of the module corvel_core.components.graph_node, shared by its two sources:
// the one place for the names they look up, the helpers both use and what each hands the other.
//
// Who owns what:
//   graph_node.cpp        the module body (imports, module state, constants), the class
//                         CorvelComponentGraphNode with every member in declaration order, and the
//                         members: __init__, __del__, id, name, cell_code, last_expr, metadata,
//                         status, parents, component_type, use_diskcache, remote_config,
//                         diskcache_dir, spill_phase, module_statements, non_module_outputs,
//                         outputs, last_output, captured, exception_msg, exception, add_parent,
//                         remove_parent, load_memory_cache, clear_memory_cache, load_diskcache,
//                         clear_diskcache, clear_cache, show_last_output, show_captured,
//                         show_exception_msg, handle_error, execute; the state lock and the store
//                         work done after it; the read-time checks of the store a component
//                         reads; the removal of every live component's stores when the shell is
//                         told to exit and at interpreter exit; the helpers declared under
//                         "graph_node.cpp" below.
//   graph_node_store.cpp  the members returned by store_members(): from_model (a classmethod
//                         object), to_model, write_diskcache, join_diskcache_task,
//                         cancel_diskcache_task, execute_async, _write_diskcache,
//                         _execute_async_result (with whatever wraps the pool's callbacks);
//                         how every store is opened (with_store, with_store_scope,
//                         with_existing_store) with the store's Disk (_CorvelStoreDisk: values
//                         kept by value), the store lock, the store's failures and the removal
//                         of a store's own files (remove_store_files).
//
// Module state. The code reads the module's globals when it runs (module_global): its imports,
// which are live (setting corvel_core.components.graph_node.cloudpickle changes what the next
// call uses), and its private state, made once by the module's init:
//   _state_lock           threading.RLock over every component's status and results
//   _store_work_done      threading.Condition on _state_lock, notified when store work that was
//                         decided under the lock and done after it has ended
//   _pending_store_work   {id(component): count} of that work not done yet
//   _open_stores          threading.local: the stores a thread holds open for one operation
//   _store_lock_holders   {nonce: (pid, thread, key, directory)}: this process's live holders of
//                         store locks (graph_node_store.cpp)
//   _live_components      weakref.WeakSet of the components alive in this process, whose
//                         stores go at interpreter exit (_drop_stores_at_exit, an atexit
//                         handler)
//
// Instance state lives in the instance __dict__ under these names, set by __init__ in this
// order: _id, _name, _cell_code, _metadata, _ipython_shell, _status, _parents,
// _module_statements, _non_module_outputs, _last_output, _captured, _exception_msg,
// _diskcache_dir, _diskcache_task, _spill_phase, _import_statements, _non_module_inputs_names,
// _non_module_outputs_names, _outputs_summary, _diskcache_stamp, _diskcache_dirs. The last two
// are the disk store's own: the stamp of the store the component reads its results from
// (nonce, st_dev, st_ino: the tag of that write's entries and the identity of its store file;
// None when it reads none), and {directory: whether its write created it} for every directory
// it wrote or adopted a store in, which are removed with the component. Nothing else is kept
// per instance. Both sources
// read and write them as attributes (attr_get/attr_set with the names below), as the members
// of a class written in Python would (self._status).
//
// Threads: the kernel's main thread and the pool's result thread both change a component. Every
// change of status together with the results it stands for happens inside locked() (the state
// lock): the status setter, execute's start of a run and its taking of a result (take_result),
// the pool callbacks. A run's _import_statements list is a new list object per run, so a
// callback can tell that its run was superseded (newer run or invalidation) by an identity test
// against the list it was started with. A forked disk-cache writer starts with the lock made new
// (another thread may have held it at the fork; only a call back into the component from an
// output's pickling takes it there), and must leave with os._exit: its copy of the component
// would otherwise be finalised at interpreter exit, and __del__ (clear_diskcache(rmtree=True))
// would wipe the store it has just written. The order of the locks is written where the state
// lock is declared, below.
#pragma once

#include <corvel/support/pybind.hpp>

#include <corvel/support/modules.hpp>
#include <corvel/support/names.hpp>

#include <functional>
#include <string>
#include <type_traits>
#include <utility>

namespace corvel_graph_node {

inline const corvel::Name kModule{"corvel_core.components.graph_node"};
constexpr const char* kClassName = "CorvelComponentGraphNode";
constexpr const char* kOutputsSubstore = "non_module_outputs";
// The store's file in its directory (diskcache's database).
constexpr const char* kStoreFile = "cache.db";
constexpr const char* kRemoteRunnerMsg = "An error occurred creating CorvelRemoteNodeRunner: ";

// The keys of a main store's entries.
constexpr const char* kStoreStatus = "status";
constexpr const char* kStoreIdentifier = "identifier";
constexpr const char* kStoreCode = "code";
constexpr const char* kStoreModuleStatements = "module_statements";
constexpr const char* kStoreLastOutput = "last_output";
constexpr const char* kStoreCaptured = "captured";
constexpr const char* kStoreOutputsSummary = "outputs_summary";
constexpr const char* kStoreErrorMsg = "_error_msg";

// ---- the module's globals, read when the code runs ------------------------------------------

// standard library
inline const corvel::Name kMultiprocessing{"multiprocessing"};
inline const corvel::Name kOs{"os"};
inline const corvel::Name kPickle{"pickle"};
inline const corvel::Name kShutil{"shutil"};
inline const corvel::Name kSignal{"signal"};
inline const corvel::Name kSqlite3{"sqlite3"};
inline const corvel::Name kSys{"sys"};
inline const corvel::Name kTraceback{"traceback"};
// dependencies and the package
inline const corvel::Name kCloudpickle{"cloudpickle"};
inline const corvel::Name kDiskcache{"diskcache"};
inline const corvel::Name kCapturedIO{"CorvelCapturedIO"};
inline const corvel::Name kFormatCode{"format_code"};
inline const corvel::Name kRemoteNodeRunner{"CorvelRemoteNodeRunner"};
inline const corvel::Name kExecuteInProcess{"execute_in_process"};
inline const corvel::Name kExecuteInShell{"execute_in_shell"};
inline const corvel::Name kParseLastExpr{"parse_last_expr_from_code"};
inline const corvel::Name kShellLauncher{"CorvelIPShellLauncher"};
inline const corvel::Name kGetIpythonShell{"get_ipython_shell"};
inline const corvel::Name kIsIoRedirected{"is_io_redirected"};
inline const corvel::Name kIsZmqShell{"is_zmq_ipython_shell"};
inline const corvel::Name kNodePhase{"CorvelNodePhase"};
inline const corvel::Name kSpillPhase{"CorvelSpillPhase"};
inline const corvel::Name kPipelineError{"CorvelPipelineError"};
inline const corvel::Name kCapturedModel{"CorvelCapturedModel"};
inline const corvel::Name kMetadataModel{"CorvelComponentMetadataModel"};
inline const corvel::Name kComponentModel{"CorvelComponentModel"};
inline const corvel::Name kSummaryModel{"CorvelComponentOutputsSummaryModel"};
inline const corvel::Name kRequestModel{"CorvelExecutionRequestModel"};
inline const corvel::Name kCacheModel{"CorvelCacheModel"};
inline const corvel::Name kResponseModel{"CorvelExecutionResponseModel"};
inline const corvel::Name kInteractiveShell{"InteractiveShell"};
// the module's private state (above)
inline const corvel::Name kStateLock{"_state_lock"};
inline const corvel::Name kStoreWorkDone{"_store_work_done"};
inline const corvel::Name kPendingStoreWork{"_pending_store_work"};
inline const corvel::Name kOpenStores{"_open_stores"};
inline const corvel::Name kStoreLockHolders{"_store_lock_holders"};
inline const corvel::Name kLiveComponents{"_live_components"};
inline const corvel::Name kOnShellExit{"_on_shell_exit"};
inline const corvel::Name kPartial{"partial"};
// The module that runs cells, and the pool road's functions there: _apply_watched queues a run
// on a pool and watches its worker, _wait_relayed_run waits for the relay of a run's output.
inline const corvel::Name kRunRoutines{"corvel_core.executors.node_runner.run_routines"};
inline const corvel::Name kApplyWatched{"_apply_watched"};
inline const corvel::Name kWaitRelayedRun{"_wait_relayed_run"};

// The module's global `name` as it is now.
inline py::object global(const corvel::Name& name) { return corvel::module_global(kModule, name); }

// ---- the instance fields and the members read by name ----------------------------------------

inline const corvel::Name kIdField{"_id"};
inline const corvel::Name kNameField{"_name"};
inline const corvel::Name kCellCodeField{"_cell_code"};
inline const corvel::Name kMetadataField{"_metadata"};
inline const corvel::Name kShellField{"_ipython_shell"};
inline const corvel::Name kStatusField{"_status"};
inline const corvel::Name kParentsField{"_parents"};
inline const corvel::Name kModuleStatementsField{"_module_statements"};
inline const corvel::Name kNonModuleOutputsField{"_non_module_outputs"};
inline const corvel::Name kLastOutputField{"_last_output"};
inline const corvel::Name kCapturedField{"_captured"};
inline const corvel::Name kExceptionMsgField{"_exception_msg"};
inline const corvel::Name kDiskcacheDirField{"_diskcache_dir"};
inline const corvel::Name kDiskcacheTaskField{"_diskcache_task"};
inline const corvel::Name kSpillPhaseField{"_spill_phase"};
inline const corvel::Name kImportStatementsField{"_import_statements"};
inline const corvel::Name kInputNamesField{"_non_module_inputs_names"};
inline const corvel::Name kOutputNamesField{"_non_module_outputs_names"};
inline const corvel::Name kOutputsSummaryField{"_outputs_summary"};
inline const corvel::Name kDiskcacheStampField{"_diskcache_stamp"};
inline const corvel::Name kDiskcacheDirsField{"_diskcache_dirs"};

inline const corvel::Name kId{"id"};
inline const corvel::Name kName{"name"};
inline const corvel::Name kCellCode{"cell_code"};
inline const corvel::Name kStatus{"status"};
inline const corvel::Name kRemoteConfig{"remote_config"};
inline const corvel::Name kSpillPhaseProperty{"spill_phase"};
inline const corvel::Name kUseDiskcache{"use_diskcache"};
inline const corvel::Name kDiskcacheDir{"diskcache_dir"};
inline const corvel::Name kClearDiskcache{"clear_diskcache"};
inline const corvel::Name kHandleError{"handle_error"};
inline const corvel::Name kLastOutput{"last_output"};

// The members of CorvelNodePhase and CorvelSpillPhase by name ("FAILED" names one in each).
inline const corvel::Name kInvalid{"INVALID"};
inline const corvel::Name kRunning{"RUNNING"};
inline const corvel::Name kSuccessful{"SUCCESSFUL"};
inline const corvel::Name kFailed{"FAILED"};
inline const corvel::Name kUncached{"UNCACHED"};
inline const corvel::Name kUpdating{"UPDATING"};
inline const corvel::Name kCached{"CACHED"};

// ---- small helpers (graph_node.cpp) -----------------------------------------------------------

// CorvelNodePhase.<member> / CorvelSpillPhase.<member>, from the module's enumerations.
py::object node_phase(const corvel::Name& member);
py::object spill_phase(const corvel::Name& member);

// Whether the component's status is CorvelNodePhase.<member>.
bool status_is(py::handle self, const corvel::Name& member);

// a + b for texts, with the interpreter's own rules (any text, lone surrogates included).
py::object concat(py::handle a, py::handle b);

// A TypeError "<argument> must be a str, not <type>" unless `value` is exactly a str.
void require_exact_str(py::handle value, const char* argument);

// os.path.join(directory, "non_module_outputs"): the outputs' sub-store of a store.
py::object outputs_substore_dir(py::handle directory);

// Runs `body`; a C++ exception that it throws leaves as the Python error it stands for (a
// pybind11 builtin exception as its own type, any other as RuntimeError), so every failure of a
// run can be recorded as the component's error.
template <typename Body>
auto as_python_error(Body&& body) -> decltype(body()) {
    try {
        return body();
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

// ---- failures of a run (graph_node.cpp) ------------------------------------------------------

// self.handle_error(error's exception) with `error` as the exception being handled, so that the
// lines it records describe it. Its own failures go on.
void report_error(py::handle self, py::error_already_set& error);

// The component ends FAILED with the lines of `error`, whatever fails on the way: report_error,
// and when that fails or leaves the component in another status, FAILED and the error's
// formatted lines set directly. Never raises; what fails here is reported as unraisable with
// `where`.
void end_failed(py::handle self, py::error_already_set& error, const char* where);

// The remote runner's ping(): whether its worker answered, and its message. A result that is
// not a sequence of exactly two items is refused with the ValueError "ping() must return a
// pair, not <type>", in place of only the errors that say so; anything else raised while
// reading it (an interrupt) goes on.
std::pair<bool, py::object> ping_answer(py::handle runner);

// Raises the RuntimeError "An error occurred creating CorvelRemoteNodeRunner: <message>" of a
// worker that did not answer its ping.
[[noreturn]] void raise_unanswered_ping(py::handle message);

// ---- the state lock and the store work done after it (graph_node.cpp) ----------------------

// Lock order. Locks are taken only in this order, and never the other way round:
//   1. the state lock (_state_lock, in this process; locked());
//   2. a store's lock (across processes; kept in a main store, keyed by the component id;
//      graph_node_store.cpp, StoreLock);
//   3. the same component's lock kept in the outputs' sub-store, taken only while holding 2 of
//      its main store (by the writer and by the clearing).
// No thread waits for a store lock while it holds the state lock: the store lock is held by
// other processes for as long as their writes take (or for ever, by one that hangs), and the
// pool's result thread and every setter on the main thread need the state lock. A change that
// makes a store stale under the state lock (a new result, an invalid component) decides the
// clearing there (the component stops reading that store at once) and the clearing itself runs
// after the thread's outermost hold of the state lock has ended. Operations that read or write
// the same component's store (load, write, the read-back of a writer) first wait, without
// holding the state lock, until such clearings of that component are done, so store work
// happens in the order it was decided (they wait on _store_work_done, a condition of the state
// lock, which gives the lock up while waiting). A finaliser waits for a store lock at most
// kFinaliserStoreWaitSeconds (graph_node.cpp) and otherwise leaves the store as its holder
// leaves it. The pool's result thread does wait, outside the state lock, for the store lock of
// the component whose result it has taken, so the pool's later callbacks wait behind it as
// they wait behind any slow callback: giving up there would let a later read-back of that store
// take its stale results for the new ones. The GIL is given up while waiting for any of these.

// Hands a clearing decided under the state lock (clear_diskcache) to the thread's outermost
// locked(), and counts it as pending for its component until it has run.
void defer_clearing(py::handle plan);

// Collects, for the outermost locked() of a thread, the clearings decided inside it, and runs
// them after the lock is released. Only locked() makes one.
class AfterStateLock {
  public:
    AfterStateLock();
    ~AfterStateLock();
    AfterStateLock(const AfterStateLock&) = delete;
    AfterStateLock& operator=(const AfterStateLock&) = delete;

    // Runs the collected work (only in the outermost one of the thread); the first failure goes
    // on once the work still to run has been dropped.
    void run();

  private:
    friend void defer_clearing(py::handle plan);
    bool outermost_ = false;
    py::object work_;  // a list of clearing plans, made when the first one is decided
};

// Holds the state lock for a scope. Acquiring it releases the GIL while waiting. Only locked()
// makes one, so that every hold has its list of work for after it.
class StateLock {
  public:
    StateLock();
    ~StateLock();
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

    // Whether this thread holds the state lock.
    static bool held_here();

  private:
    py::object lock_;  // the lock acquired, released by the destructor
};

// Runs `body` holding the state lock, and returns what it returns. The clearings that `body`
// decides (clear_diskcache called under the lock) run after the lock is released, when this is
// the thread's outermost hold; when `body` fails they are dropped (the component already reads
// none of those stores).
template <typename Body>
auto locked(Body&& body) -> decltype(body()) {
    AfterStateLock after;
    if constexpr (std::is_void_v<decltype(body())>) {
        {
            StateLock guard;
            body();
        }
        after.run();
    } else {
        decltype(body()) result;
        {
            StateLock guard;
            result = body();
        }
        after.run();
        return result;
    }
}

// Waits, without holding the state lock, until the clearings of this component's store that
// other threads have decided are done. Nothing is waited for on a thread that holds the state
// lock: its own decided clearings run after its hold.
void await_store_work(py::handle self);

// ---- checks of what comes in (graph_node.cpp) -------------------------------------------------
// A record of the wrong kind is refused where it comes in, before anything changes, with a
// TypeError that names the field: records do not validate assignment, so a record can hold
// anything once built, and taking it would only fail later, in whatever reads it.

// The interpreter's str type, for require_list_of.
inline py::handle str_type() { return reinterpret_cast<PyObject*>(&PyUnicode_Type); }

// The kinds that a record of either file and an argument share, for refuse_kind.
constexpr const char* kTextKind = "a str";
constexpr const char* kMetadataKind = "a CorvelComponentMetadataModel or None";
constexpr const char* kCapturedKind = "a CorvelCapturedModel";

// The TypeError "<what> must be <kind>, not <type of given>".
[[noreturn]] void refuse_kind(const std::string& what, const char* kind, py::handle given);

// `value` must be an instance of the module's global `cls` (or None, with `none_ok`); otherwise
// refuse_kind(what, kind, value).
void require_record(py::handle value, const corvel::Name& cls, const char* what, const char* kind,
                    bool none_ok);

// `value` must be a list (or None, with `none_ok`) of instances of `item_type`; otherwise
// refuse_kind(what, kind, value), or for an item refuse_kind("<what>[<index>]", item_kind, item).
void require_list_of(py::handle value, py::handle item_type, const char* what, const char* kind,
                     const char* item_kind, bool none_ok);

// The result of an execution response (from the shell, a pool or a worker), which must be a
// CorvelExecutionResponseModel: refuse_kind(what, ...) otherwise.
py::object response_result(py::handle response, const char* what);

// ---- graph_node.cpp, for graph_node_store.cpp -------------------------------------------------

// {"component_id": id, "component_name": name}, a new dict per call.
py::dict component_metadata_map(py::handle self);

// The three maps of a run must be dicts or None: TypeError naming the argument otherwise.
void check_run_maps(py::handle module_statements, py::handle non_module_inputs,
                    py::handle parameters);

// Starts a run as execute and execute_async do: None maps become empty dicts (parameters stay
// None), status RUNNING through the setter, _import_statements (a new list) and
// _non_module_inputs_names set, and the CorvelExecutionRequestModel built and returned.
// Changes the component inside locked().
py::object prepare_run(py::handle self, py::object module_statements, py::object non_module_inputs,
                       py::object parameters);

// Sends a front-end message through the shell's display hook when the shell is a kernel shell
// and the kernel's streams go to the front end; otherwise nothing (and `content` is not called).
void send_front_message(py::handle self, const char* msg_type,
                        const std::function<py::dict()>& content);

// Shows `text` as one standard-error stream item of this component (through CorvelCapturedIO).
void show_stderr_item(py::handle self, py::handle text);

// Takes an execution result into the component: load_memory_cache(cache=...), clear_diskcache()
// and the "execute_input" message, inside locked(); the stale store is cleared after the lock.
void take_result(py::handle self, py::object cache);

// ---- the store a component reads (graph_node.cpp) ---------------------------------------------

// The stamp of the write whose store the component reads (None for a store written before
// stamps, or none at all).
py::object stamp_nonce(py::handle self);

// Takes the identity of the store file of `directory` into the component's stamp, now that the
// store there is the one it reads.
void record_store_file(py::handle self, py::handle directory);

// Adds `directory` to the component's stores (made: its own write created the directory); a
// directory already there keeps what it was.
void remember_store_dir(py::handle self, py::handle directory, bool made);

// ---- graph_node_store.cpp, for graph_node.cpp -------------------------------------------------

// Removes the store's own files in `directory` (the store file and its sqlite companions, the
// value files, the outputs' sub-store) and nothing else; the directory goes too when
// `remove_directory` is set and nothing else is left in it. Errors are ignored.
void remove_store_files(py::handle directory, bool remove_directory);

// The part-2 members by name: "from_model" (already wrapped as a classmethod), "to_model",
// "write_diskcache", "join_diskcache_task", "cancel_diskcache_task", "execute_async",
// "_write_diskcache", "_execute_async_result". The class body places them in member order.
py::dict store_members();

// Runs `body` with the diskcache store of `directory` open: the one that an enclosing
// with_store_scope of this thread and process holds open for this very directory, else one
// opened for `body` alone and closed on every way out.
py::object with_store(py::handle directory, const std::function<py::object(py::object)>& body);

// Keeps the store of `directory` open on this thread while `body` runs, so that every
// with_store of the same directory inside shares it, and closes it on every way out. Only for
// the span of one operation: nothing stays open between calls, and never across a fork.
py::object with_store_scope(py::handle directory,
                            const std::function<py::object(py::object)>& body);

// Sets the module functions of this source on the module: the pool's callbacks of a run, and
// functools.partial, which binds them to it.
void def_store_functions(py::module_& m);

// with_store for reading: when `directory` does not exist nothing is opened (opening a store
// creates its directory) and `absent` is returned without running `body`.
py::object with_existing_store(py::handle directory, py::handle absent,
                               const std::function<py::object(py::object)>& body);

// Runs `body` while holding the store lock of the open store `store` keyed by `key` (the
// component id), and answers true. The writer and the clearing both go through here, so the
// lock's kind (holder check) is decided in one place. With `wait_seconds` at 0 or more, a lock
// that other holders keep longer than that is not waited for: `body` does not run, and the
// answer is false; below 0 the wait has no limit (signals still interrupt it).
bool with_store_lock(py::handle store, py::handle key, double wait_seconds,
                     const std::function<void()>& body);

// Empties the open store `store` while the caller holds its lock (with_store_lock, same key),
// keeping the lock's own entry.
void clear_locked_store(py::handle store, py::handle key);

// True for the failures of a store to make, read or write its files (OSError, and the store
// library's sqlite3.DatabaseError family: a full disk, a file-size limit, a directory where no
// store can be made), as against failures of the values stored.
bool is_store_failure(py::error_already_set& error);

// Raises a RuntimeError when this very thread is inside a write of the disk store of the
// component `id`: such a call comes from the write itself (pickling an output that calls back
// into its component) and would otherwise wait for ever on the lock that the write holds.
void refuse_reentrant_store_call(py::handle id);

}  // namespace corvel_graph_node

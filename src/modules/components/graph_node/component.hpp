// The component CorvelComponentGraphNode (module corvel_core.components.graph_node): one notebook
// cell as a node of a pipeline graph. The module is built from ../graph_node.cpp and the sources
// of this directory. Each file holds one concern and calls only the files listed above it:
//   common.cpp          the names, enumeration members and small helpers that every file uses
//   checks.cpp          refusals of records and values of the wrong kind, where they come in
//   state_lock.cpp      the state lock, and the store work decided under it and run after it
//   failures.cpp        the lines of a failed run, and ending a run FAILED
//   sqlite_fork.cpp     forking a writer while other threads of the kernel are inside sqlite
//   store_files.cpp     opening a store (its Disk, one opening shared by an operation), the
//                       store's failures, and the removal of its files
//   store_lock.cpp      the store lock across processes, and this process's holders of it
//   front_end.cpp       the component's messages to the front end, and the showing of results
//   store_read.cpp      the store a component reads: its stamp, the checks at every read;
//                       the stores it claims as its own (what it may empty and remove)
//   store_lifetime.cpp  clearing a component's stores; their removal with it and at exit
//   object.cpp          __init__, identity, settings, parents and the status machine
//   views.cpp           the results in memory, the views that read them (or the store)
//   store_load.cpp      load_diskcache: taking the results of a complete store
//   store_write.cpp     what one write puts into a store, and what a failed one leaves there
//   store_writer.cpp    write_diskcache and its writer process: start, join, cancel
//   run_start.cpp       what both roads share: a run's start, its result taken, the remote ping
//   sync_road.cpp       execute
//   async_road.cpp      execute_async and the pool's callbacks of a run; the pool road itself
//                       (the job wrapper, the worker watch, the relay wait) is run_routines'
//   stored_form.cpp     to_model and from_model
//   ../graph_node.cpp   the class body, the module's imports and state, its registration
// A call through the class's own members (self.clear_diskcache()) goes through the object, as a
// subclass expects; it is no dependency between files.
//
// Module state, made once by the module's init and read through the module's globals:
// _state_lock (threading.RLock over every component's status and results), _store_work_done
// (a Condition on it), _pending_store_work (state_lock.cpp; C++ state behind a capsule),
// _open_stores (threading.local: the stores a thread holds open for one operation),
// _store_lock_holders (store_lock.cpp; C++ state behind a capsule), _live_components
// (weakref.WeakSet: whose stores go at exit), _run_parents (threading.local: the cell whose run
// a thread sends the closing messages of, front_end.cpp). Instance state lives in the
// instance __dict__ under the private names below (kIdField...), as in a class written in
// Python; __init__ sets every one.
//
// Threads: the kernel's main thread and the pool's result thread both change a component; every
// change of status together with the results it stands for happens inside locked(). A run's
// _import_statements list is a new list object per run, so a pool callback can tell that its run
// was superseded by an identity test. A forked disk-cache writer starts with the state lock made
// new and leaves with os._exit (its copy of the component must never be finalised: __del__
// would wipe the store it has just written).
#pragma once

#include <corvel/support/pybind.hpp>

#include <corvel/support/modules.hpp>
#include <corvel/support/names.hpp>

#include <cerrno>
#include <functional>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvel_graph_node {

inline const corvel::Name kModule{"corvel_core.components.graph_node"};
constexpr const char* kClassName = "CorvelComponentGraphNode";
constexpr const char* kOutputsSubstore = "non_module_outputs";
// The store's file in its directory (diskcache's database).
constexpr const char* kStoreFile = "cache.db";
constexpr const char* kRemoteRunnerMsg = "An error occurred creating CorvelRemoteNodeRunner: ";
constexpr long kExcLineLength = 75;
constexpr const char* kExcTraceback = "Traceback (most recent call last)";
constexpr const char* kComponentId = "component_id";
constexpr const char* kComponentName = "component_name";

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
inline const corvel::Name kCopy{"copy"};
inline const corvel::Name kPickle{"pickle"};
inline const corvel::Name kShutil{"shutil"};
inline const corvel::Name kSignal{"signal"};
inline const corvel::Name kSqlite3{"sqlite3"};
inline const corvel::Name kSys{"sys"};
inline const corvel::Name kTraceback{"traceback"};
inline const corvel::Name kPartial{"partial"};
inline const corvel::Name kIo{"io"};
// dependencies and the package
inline const corvel::Name kCloudpickle{"cloudpickle"};
inline const corvel::Name kDiskcache{"diskcache"};
inline const corvel::Name kCapturedIO{"CorvelCapturedIO"};
inline const corvel::Name kThroughExitGate{"_through_exit_gate"};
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
// the module's private state (above) and functions
inline const corvel::Name kStateLock{"_state_lock"};
inline const corvel::Name kStoreWorkDone{"_store_work_done"};
inline const corvel::Name kPendingStoreWork{"_pending_store_work"};
inline const corvel::Name kOpenStores{"_open_stores"};
inline const corvel::Name kStoreLockHolders{"_store_lock_holders"};
inline const corvel::Name kLiveComponents{"_live_components"};
inline const corvel::Name kOnShellExit{"_on_shell_exit"};
inline const corvel::Name kStoreDisk{"_CorvelStoreDisk"};
inline const corvel::Name kRunParents{"_run_parents"};
inline const corvel::Name kResultCallback{"_async_result_callback"};
inline const corvel::Name kErrorCallback{"_async_error_callback"};
// The module that runs cells, and the pool road's functions there: _require_watchable refuses a
// pool that the watch cannot follow, _apply_watched queues a run on a pool and watches it until
// it ends, _relayed_job runs a job as a run whose output goes through a relay,
// _wait_relayed_run waits for the relay of a run's output.
inline const corvel::Name kRunRoutines{"corvel_core.executors.node_runner.run_routines"};
inline const corvel::Name kRequireWatchable{"_require_watchable"};
inline const corvel::Name kApplyWatched{"_apply_watched"};
inline const corvel::Name kWaitRelayedRun{"_wait_relayed_run"};
inline const corvel::Name kRelayedJob{"_relayed_job"};

// The module's global `name` as it is now.
inline py::object global(const corvel::Name& name) { return corvel::module_global(kModule, name); }

// ---- the instance fields, and the members and record fields read by name --------------------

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
// The disk store's own: the stamp of the store the component reads its results from (nonce,
// print: the tag of that write's entries and what its files were when the component last knew
// the store to be that write, store_print, or None; the stamp is None when it reads none), and its
// claims on stores ({directory: set of stamps}, store_read.cpp), whose stores are removed with the
// component as far as they are still its own.
inline const corvel::Name kDiskcacheStampField{"_diskcache_stamp"};
inline const corvel::Name kDiskcacheDirsField{"_diskcache_dirs"};

inline const corvel::Name kId{"id"};
inline const corvel::Name kName{"name"};
inline const corvel::Name kCellCode{"cell_code"};
inline const corvel::Name kMetadata{"metadata"};
inline const corvel::Name kStatus{"status"};
inline const corvel::Name kParents{"parents"};
inline const corvel::Name kRemoteConfig{"remote_config"};
inline const corvel::Name kSpillPhaseProperty{"spill_phase"};
inline const corvel::Name kUseDiskcache{"use_diskcache"};
inline const corvel::Name kDiskcacheDir{"diskcache_dir"};
inline const corvel::Name kModuleStatements{"module_statements"};
inline const corvel::Name kNonModuleOutputs{"non_module_outputs"};
inline const corvel::Name kOutputs{"outputs"};
inline const corvel::Name kLastOutput{"last_output"};
inline const corvel::Name kCaptured{"captured"};
inline const corvel::Name kExceptionMsg{"exception_msg"};
inline const corvel::Name kOutputsSummary{"outputs_summary"};
inline const corvel::Name kResult{"result"};
inline const corvel::Name kLoadMemoryCache{"load_memory_cache"};
inline const corvel::Name kClearMemoryCache{"clear_memory_cache"};
inline const corvel::Name kLoadDiskcache{"load_diskcache"};
inline const corvel::Name kClearDiskcache{"clear_diskcache"};
inline const corvel::Name kCancelDiskcacheTask{"cancel_diskcache_task"};
inline const corvel::Name kClearCache{"clear_cache"};
inline const corvel::Name kShowLastOutput{"show_last_output"};
inline const corvel::Name kShowCaptured{"show_captured"};
inline const corvel::Name kShowExceptionMsg{"show_exception_msg"};
inline const corvel::Name kHandleError{"handle_error"};
inline const corvel::Name kWriteDiskcacheInner{"_write_diskcache"};
inline const corvel::Name kExecuteAsyncResult{"_execute_async_result"};
// The fields of a stored form (CorvelComponentModel) that differ from the members' names.
inline const corvel::Name kExecutionStatus{"execution_status"};
inline const corvel::Name kImports{"imports"};
inline const corvel::Name kInputs{"inputs"};
inline const corvel::Name kSummary{"summary"};

// The members of CorvelNodePhase and CorvelSpillPhase by name ("FAILED" names one in each).
inline const corvel::Name kInvalid{"INVALID"};
inline const corvel::Name kRunning{"RUNNING"};
inline const corvel::Name kSuccessful{"SUCCESSFUL"};
inline const corvel::Name kFailed{"FAILED"};
inline const corvel::Name kUncached{"UNCACHED"};
inline const corvel::Name kUpdating{"UPDATING"};
inline const corvel::Name kCached{"CACHED"};

// ---- common.cpp --------------------------------------------------------------------------------

// CorvelNodePhase.<member> / CorvelSpillPhase.<member>, from the module's enumerations.
py::object node_phase(const corvel::Name& member);
py::object spill_phase(const corvel::Name& member);

// Whether the component's status is CorvelNodePhase.<member>.
bool status_is(py::handle self, const corvel::Name& member);

// Whether the component's spill phase (the property) is CACHED: its results live in its store.
bool cached(py::handle self);

// a + b for texts, with the interpreter's own rules (any text, lone surrogates included).
py::object concat(py::handle a, py::handle b);

// format(value): the text a value is "formatted as".
py::object format_text(py::handle value);

// Sets every field of `names` to `value`.
void set_fields(py::handle self, std::initializer_list<const corvel::Name*> names,
                py::handle value);

// A TypeError "<argument> must be a str, not <type>" unless `value` is exactly a str.
void require_exact_str(py::handle value, const char* argument);

// os.path.join(directory, "non_module_outputs"): the outputs' sub-store of a store.
py::object outputs_substore_dir(py::handle directory);

// {"component_id": id, "component_name": name}, a new dict per call.
py::dict component_metadata_map(py::handle self);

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

// ---- checks.cpp --------------------------------------------------------------------------------
// A record of the wrong kind is refused where it comes in, before anything changes, with a
// TypeError that names the field: records do not validate assignment, so a record can hold
// anything once built, and taking it would only fail later, in whatever reads it.

// The interpreter's str type, for require_list_of.
inline py::handle str_type() { return reinterpret_cast<PyObject*>(&PyUnicode_Type); }

// The kinds that a record and an argument share, for refuse_kind.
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

// The six fields of a cache record, each read once: what was checked is what is loaded.
struct CacheFields {
    py::object exception_msg, module_statements, non_module_outputs, last_output, captured,
        outputs_summary;
};

// Reads and checks a cache record whole, field by field in their order, so that the first wrong
// one is named; a success (exception_msg None) must carry its outputs as a dict.
CacheFields checked_cache(py::handle cache);

// The identifier keys the component's disk store and its lock, which keep text as UTF-8: one
// that UTF-8 cannot encode is refused (ValueError) rather than by the first write of the store.
void require_encodable_identifier(py::handle identifier);

// The three maps of a run must be dicts or None: TypeError naming the argument otherwise.
void check_run_maps(py::handle module_statements, py::handle non_module_inputs,
                    py::handle parameters);

// from_model takes only what to_model gives back: every field of a stored form that it reads is
// checked before the component exists, and the first of the wrong kind is named.
void check_component_record(py::handle model);

// What a view or a setting hands out must be of its kind (a dict, a list, a str; or None):
// TypeError naming it otherwise. `value` is returned.
py::object require_dict_result(py::object value, const char* view);
py::object require_list_result(py::object value, const char* view);
py::object require_str_result(py::object value, const char* what);

// ---- state_lock.cpp ----------------------------------------------------------------------------

// Lock order. Locks are taken only in this order, and never the other way round:
//   1. the state lock (_state_lock, in this process; locked());
//   2. a store's lock (across processes; kept in a main store, keyed by the component id;
//      store_lock.cpp, StoreLock);
//   3. the same component's lock kept in the outputs' sub-store, taken only while holding 2 of
//      its main store (by the writer and by the clearing).
// No thread waits for a store lock while it holds the state lock: the store lock is held by
// other processes for as long as their writes take (or for ever, by one that hangs), and the
// pool's result thread and every setter on the main thread need the state lock. A change that
// makes a store stale under the state lock (a new result, an invalid component) decides the
// clearing there (the component stops reading that store at once) and the clearing itself runs
// after the thread's outermost hold of the state lock has ended (defer_store_work). Operations
// that read or write the same component's store (load, write, the read-back of a writer) first
// wait, without holding the state lock, until such store work of that component is done, so
// store work happens in the order it was decided (await_store_work: they wait on
// _store_work_done, a condition of the state lock, which gives the lock up while waiting). A
// finaliser waits for a store lock at most a second (store_lifetime.cpp) and otherwise leaves
// the store as its holder leaves it. The pool's result thread does wait, outside the state lock,
// for the store lock of the component whose result it has taken, so the pool's later callbacks
// wait behind it as they wait behind any slow callback: giving up there would let a later
// read-back of that store take its stale results for the new ones. The GIL is given up while
// waiting for any of these.

// Store work decided under the state lock, run after it: called with the arguments it was
// deferred with.
using StoreWork = void (*)(py::handle args);

// Hands `work(args)`, decided under the state lock, to the thread's outermost locked(), and
// counts it as pending store work of `component` until it has run (or been dropped).
void defer_store_work(py::handle component, StoreWork work, py::object args);

// Collects, for the outermost locked() of a thread, the store work decided inside it, and runs
// it after the lock is released. Only locked() makes one.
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
    friend void defer_store_work(py::handle component, StoreWork work, py::object args);
    bool outermost_ = false;
    py::object work_;  // a list of (component, args), made when the first work is decided
    std::vector<StoreWork> runners_;  // the work of each entry of work_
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

// Runs `body` holding the state lock, and returns what it returns. The store work that `body`
// decides (clear_diskcache called under the lock) runs after the lock is released, when this is
// the thread's outermost hold; when `body` fails it is dropped (the component already reads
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

// Waits, without holding the state lock, until the store work of this component that other
// threads have decided is done. Nothing is waited for on a thread that holds the state lock: its
// own decided work runs after its hold.
void await_store_work(py::handle self);

// Sets the state lock, its condition and the table of pending store work on the module.
void def_state_lock(py::module_& m);

// ---- failures.cpp ------------------------------------------------------------------------------

// The member handle_error: the component ends FAILED with the lines of `exc`.
void handle_error(py::object self, py::object exc);

// self.handle_error(error's exception) with `error` as the exception being handled, so that the
// lines it records describe it. Its own failures go on.
void report_error(py::handle self, py::error_already_set& error);

// The component ends FAILED with the lines of `error`, whatever fails on the way: report_error,
// and when that fails or leaves the component in another status, FAILED and the error's
// formatted lines set directly. Never raises; what fails here is reported as unraisable with
// `where`.
void end_failed(py::handle self, py::error_already_set& error, const char* where);

// ---- sqlite_fork.cpp ---------------------------------------------------------------------------

namespace sqlite_fork {

// Finds sqlite's mutex functions in the library that the interpreter's _sqlite3 module loaded,
// and registers the fork handlers, once per process.
void resolve();

// The sqlite library's own text of a result code; null when it was not found (resolve first).
const char* error_text(int code);

// Arms the fork handlers on this thread for the scope of one writer's start: the fork then holds
// sqlite's static mutexes, so that no other thread is inside one of its sections.
class Armed {
  public:
    Armed();
    ~Armed();
    Armed(const Armed&) = delete;
    Armed& operator=(const Armed&) = delete;
};

}  // namespace sqlite_fork

// ---- store_files.cpp ---------------------------------------------------------------------------

// Runs `body` with the diskcache store of `directory` open: the one that an enclosing
// with_store_scope of this thread and process holds open for this very directory, else one
// opened for `body` alone and closed on every way out.
py::object with_store(py::handle directory, const std::function<py::object(py::object)>& body);

// Keeps the store of `directory` open on this thread while `body` runs, so that every
// with_store of the same directory inside shares it, and closes it on every way out. Only for
// the span of one operation: nothing stays open between calls, and never across a fork.
py::object with_store_scope(py::handle directory,
                            const std::function<py::object(py::object)>& body);

// with_store for reading: when `directory` holds no store file nothing is opened (opening a
// store creates its directory) and `absent` is returned without running `body`.
py::object with_existing_store(py::handle directory, py::handle absent,
                               const std::function<py::object(py::object)>& body);

// (st_dev, st_ino) of the store file in `directory`, or None when there is none.
py::object store_file_id(py::handle directory);

// True for the failures of a store to make, read or write its files (OSError, and the store
// library's sqlite3.DatabaseError family: a full disk, a file-size limit, a directory where no
// store can be made), as against failures of the values stored.
bool is_store_failure(py::error_already_set& error);

// A store failure as the writer reports it: an errno, and sqlite's primary result code when the
// store library failed (else -1).
struct StoreFailure {
    int number = EIO;
    long sqlite_code = -1;
};

// The errno that stands for a store failure: an OSError's own, or the one that matches a store
// library error's class (its sqlite result code).
StoreFailure store_failure(py::error_already_set& error);

// Raises OSError(errno, text, directory): one error that names the store's directory, in place
// of the store library's own. The text is the system's for the errno, or sqlite's own for its
// result code.
[[noreturn]] void raise_store_failure(const StoreFailure& failure, py::handle directory);

// A writer process's exit status: 0 after a complete write, kExitFailed after a failure that its
// failure handling took care of, or one that carries the store failure (exit_status_of).
constexpr int kExitFailed = 1;
int exit_status_of(const StoreFailure& failure);
// The store failure that a writer process's exit status carries, if any.
bool exit_failure(int exitcode, StoreFailure& failure);

// Runs `step`, swallowing an ordinary error: the clean-up after a failed write goes as far as the
// store lets it, and the write's own failure is what its caller learns.
void best_effort(const std::function<void()>& step);

// The directory of a store as a component keeps it: absolute, so that a change of the working
// directory changes nothing about which store it names.
py::object absolute_store_dir(py::handle directory);

// Whether `directory` holds a store file that is no store (a user's own sqlite file named like
// it, or anything that is no database at all). Found out without writing anything.
bool foreign_store_file(py::handle directory);

// Raises FileExistsError naming the file when `directory` or its outputs' sub-store holds a
// store file that is no store: a write never writes into it.
void refuse_foreign_store_files(py::handle directory);

// Names the value files that this thread writes, for its scope, after the write's stamp
// `nonce` (nothing for None): what a failed or stopped write left can then be found.
class StampedWrite {
  public:
    explicit StampedWrite(py::handle nonce);
    ~StampedWrite();
    StampedWrite(const StampedWrite&) = delete;
    StampedWrite& operator=(const StampedWrite&) = delete;

  private:
    bool was_stamped_;
    unsigned long long stamp_;
};

// Removes the value files that the write stamped `nonce` made in the store of `directory` (the
// ones a failed or stopped write left without an entry too) and the directories they leave
// empty; regular files only, never through a symlink, nothing outside the directory.
void remove_write_files(py::handle directory, py::handle nonce);

// Removes the store's own files in `directory` (its database with its sqlite companions, and
// those of the outputs' sub-store, whose directory goes when nothing else is left in it). The
// value files went with the entries that named them. Never through a symlink; errors ignored.
void remove_store_files(py::handle directory);

// Removes the outputs' sub-store of the store in `directory`: its database with its sqlite
// companions, and its directory when nothing else is left in it.
void remove_substore_files(py::handle directory);

// Removes `directory` when it is empty and not the process's working directory; otherwise (or
// through a symlink) nothing.
void remove_if_empty(py::handle directory);

// What the files of the store in `directory` are now, from their metadata alone (identity, size
// and change times of its database and its sub-store's, and whether a log lies beside either):
// any write into the store changes it. None when there is no store file.
py::object store_print(py::handle directory);

// The main store's "status" entry as its database file alone holds it, read without writing
// anything: (whether there is one, its tag). None when that cannot be known so (a log with
// content lies beside the database, or it cannot be read).
py::object resting_status_tag(py::handle directory);

// Whether `print` is a store at rest: no connection has a log open on it.
bool print_settled(py::handle print);

// Removes a store that still is, file for file, the one the write stamped `nonce` left: its
// database first, the value files of that write, the sub-store's files, and the directories
// that this leaves empty. Nothing is read through the store library.
void remove_written_store(py::handle directory, py::handle nonce);

// Whether a failure met while values were read came from the store itself (reading its
// database or a value's file) rather than from rebuilding a value (unpickling it, or evaluating
// a module statement); forget_value_failures() first, before the reads.
bool store_side_failure(py::error_already_set& error);
// Runs `read`, a read of the store's values: a value whose rebuilding failed raises that
// failure as it was (the store library would take an OSError of it for a missing entry).
py::object with_rebuilt_values(const std::function<py::object()>& read);

// Whether `error` is the failure of rebuilding a value from its bytes.
bool rebuild_failure(py::error_already_set& error);
void forget_value_failures();

// Sets the store's Disk (_CorvelStoreDisk: what a cell defined is kept by value) and the table of
// the stores each thread holds open on the module.
void def_store_files(py::module_& m);

// ---- store_lock.cpp ----------------------------------------------------------------------------

// The store lock of `key` (the component id) in the open store `cache`: taken by acquire()
// (waiting while a live holder keeps it, interruptible by signals, for at most the given seconds
// when they are 0 or more), released by release() or, on the way out of the scope, by the
// destructor. A thread that asks again for a lock it holds gets a RuntimeError instead of
// waiting for itself. Never waited for while the state lock is held (the lock order above).
class StoreLock {
  public:
    StoreLock(py::handle cache, py::handle key);
    ~StoreLock();
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

    // True once held; false when `wait_seconds` (0 or more) passed while another holder kept it.
    bool acquire(double wait_seconds = -1.0);
    bool try_acquire();
    void release();
    bool held() const { return held_; }

  private:
    py::object cache_, key_, holder_;
    unsigned long long nonce_ = 0;  // the holder's nonce, while held
    bool held_ = false;
};

// Runs `body` while holding the store lock of the open store `store` keyed by `key`, and answers
// true. With `wait_seconds` at 0 or more, a lock that other holders keep longer than that is not
// waited for: `body` does not run, and the answer is false; below 0 the wait has no limit.
bool with_store_lock(py::handle store, py::handle key, double wait_seconds,
                     const std::function<void()>& body);

// Empties `cache` in one transaction, keeping the entry of the store lock keyed by `key` so that
// a holder of that lock keeps it.
void clear_keeping_lock(py::handle cache, py::handle key);

// Raises a RuntimeError when this very thread is inside a write of the disk store of the
// component `id`: such a call comes from the write itself (pickling an output that calls back
// into its component) and would otherwise wait for ever on the lock that the write holds.
void refuse_reentrant_store_call(py::handle id);

// Sets the table of this process's store lock holders on the module.
void def_store_lock(py::module_& m);

// ---- front_end.cpp -----------------------------------------------------------------------------

// Sends a front-end message through the shell's display hook when the shell is a kernel shell
// and the kernel's streams go to the front end; otherwise nothing (and `content` is not called).
void send_front_message(py::handle self, const char* msg_type,
                        const std::function<py::dict()>& content);

// Shows `text` as one standard-error stream item of this component (through CorvelCapturedIO).
void show_stderr_item(py::handle self, py::handle text);

// Shows the message `text` as one standard-error stream item of this component, as a line of
// its own: what is written next starts on the next line.
void show_stderr_line(py::handle self, py::handle text);

// The parent header of the cell that the kernel runs now (the one a run submitted now belongs
// to), when the component's messages go to a front end; None otherwise.
py::object submitting_parent(py::handle self);

// Runs `body` with every message that this thread sends for the component (its own messages and
// what it publishes through the shell's display publisher) under `parent`, the header of the
// cell that submitted a run whose closing messages come later, from another thread. A None
// parent changes nothing.
void with_run_parent(py::handle self, py::handle parent, const std::function<void()>& body);

// The members show_last_output, show_captured and show_exception_msg.
void show_last_output(py::object self);
void show_captured(py::object self);
void show_exception_msg(py::object self);

// ---- store_read.cpp ----------------------------------------------------------------------------

// The stamp of the write whose store the component reads (None for a store written before
// stamps, or none at all).
py::object stamp_nonce(py::handle self);

// What the files of the store the component reads were when it last knew the store to be that
// write (store_print), or None when that is not known.
py::object stamp_print(py::handle self);

// Takes what the files of the store in `directory` are now into the component's stamp, now that
// the store there is known to be the one it reads (none while a log is open on it). Called
// with no store open on this thread: closing one changes the files.
void record_store_file(py::handle self, py::handle directory);

// A component's claims on stores: for every directory it wrote or took a store in, the stamps
// of the writes there that are its own (None: the store it emptied itself). A store is the
// component's own while it still reads as one of those writes (its status carries one of the
// stamps; no status at all for None); nothing else of a directory is ever its own.
// claim_store adds `nonce` to the claims on `directory`; settle_claim makes it the only one.
void claim_store(py::handle self, py::handle directory, py::handle nonce);
void settle_claim(py::handle self, py::handle directory, py::handle nonce);
// The claims on `directory` (a set), or a null object when it has none there.
py::object store_claims(py::handle self, py::handle directory);
// Whether a store whose status is `status` (None: none) with the tag `tag` is one of `claims`.
bool claimed(py::handle claims, py::handle status, py::handle tag);

// The component stops claiming a store that is no longer its results'. One that still holds the
// results of its run in memory serves those again, when `keep_memory` allows.
void drop_stale_store(py::handle self, bool keep_memory = true);

// The status and spill-phase properties: a successful component that reads a store whose file
// has gone or been replaced stops claiming it.
void check_store_file(py::handle self);

// The main store's entry `key` of the store the component reads, once the store is checked to
// be still complete and its write the one the component took; otherwise the component's claim
// is dropped and a null object returned. Reading never creates a store.
py::object read_own_entry(py::handle self, const char* key);

// The other outputs from the sub-store of the store the component reads (None when there are
// none); a null object when the store is no longer the component's (its claim dropped).
// `reading` (when given) names the output being read, for a caller that reports a value it
// cannot read.
py::object read_substore_outputs(py::handle self, py::object* reading);

// ---- store_lifetime.cpp ------------------------------------------------------------------------

// The member clear_diskcache.
void clear_diskcache(py::object self, py::object rmtree);

// The member __del__: the component's stores go with it, as far as they are its own.
void finalise(py::object self);

// Closes the descriptors that the process objects of finished but unjoined writers of every
// live component still hold; their outcome stays in their stores, for a join.
void reap_finished_writers();

// Follows a component made by __init__: its stores go at interpreter exit, or when its shell is
// told to exit, if it is still alive then.
void track_component(py::handle self, py::handle shell);

// Sets the table of live components and the removal of their stores at exit on the module.
void def_store_lifetime(py::module_& m);

// ---- object.cpp --------------------------------------------------------------------------------

void init(py::object self, py::object identifier, py::object name, py::object code,
          py::object metadata, py::object ipython_shell);
void set_name(py::object self, py::object new_name);
void set_cell_code(py::object self, py::object new_cell_code);
py::object last_expr(py::object self);
void set_metadata(py::object self, py::object new_metadata);
void set_status(py::object self, py::object new_status);
py::list parents(py::object self);
py::object component_type(py::object self);
void set_use_diskcache(py::object self, py::object value);
void set_remote_config(py::object self, py::object value);
py::object diskcache_dir(py::object self);
void add_parent(py::object self, py::object identifier, py::object name);
bool remove_parent(py::object self, py::object identifier);

// ---- views.cpp ---------------------------------------------------------------------------------

py::object status_view(py::object self);
py::object spill_phase_view(py::object self);
py::object module_statements_view(py::object self);
py::object non_module_outputs_view(py::object self);
py::object outputs_view(py::object self);
py::object last_output_view(py::object self);
py::object captured_view(py::object self);
py::object exception_msg_view(py::object self);
py::object exception_view(py::object self);

// Every output of the component (module statements evaluated); `reading` as for
// read_substore_outputs.
py::object collect_outputs(py::object self, py::object* reading);

// The members load_memory_cache, clear_memory_cache and clear_cache.
void load_memory_cache(py::object self, py::object cache);
void clear_memory_cache(py::object self);
void clear_cache(py::object self);

// ---- store_load.cpp ----------------------------------------------------------------------------

// The member load_diskcache. A store that cannot be read (its files, not its values) raises
// the OSError that names the directory.
bool load_diskcache(py::object self, py::object cache_dir);

// Shows why the store of `directory` could not be read (`error`, an OSError naming it) as a
// standard-error item of this component.
void report_unreadable_store(py::handle self, py::handle directory, py::error_already_set& error);

// ---- store_write.cpp ---------------------------------------------------------------------------

// Every entry of a write carries the write's stamp as its tag, so a reader can tell its own
// write's entries from another write's at the cost of the read it makes anyway.
void store_set(py::handle cache, const char* key, py::handle value, py::handle tag = py::none());

// A write's stamp: a random positive 63-bit number (a store's tags are sqlite integers).
py::object new_nonce();

// The message a store keeps for a write that found values it cannot serialise.
std::string not_serializable_message(py::handle self);

bool is_pickling_error(py::error_already_set& e);

// signal.signal(SIGINT, handler) where this thread may set handlers.
void set_sigint(py::handle handler);

// The writer: the results held in memory go into the store under its lock; on failure the main
// store says "failed" (with the message after a type error) and the failure goes on, a store
// failure as one OSError that names the directory (and in `failed`, when given).
void write_store(py::handle self, py::handle cache_dir, bool in_writer,
                 StoreFailure* failed = nullptr);

// After a writer that was stopped outright (killed by a signal): unless it had completed, what
// it half wrote is cleared and its store marked failed, and its lock entries taken out.
void abandon_store(py::handle self, py::handle cache_dir);

// Takes a writer's outcome into the component. `exitcode` is the writer process's (0 for a write
// on this thread; negative for a process ended by a signal, which reached no failure handling):
// a writer that failed leaves the component FAILED even where the store could not say so, and
// one whose store failed raises the OSError naming the directory when `raise_failure` is set.
// `fallback` stands for a store without status; a stored message is shown once when `show`.
void take_outcome(py::handle self, py::handle cache_dir, int exitcode, const corvel::Name& fallback,
                  bool show, bool raise_failure);

// ---- store_writer.cpp --------------------------------------------------------------------------

// The members write_diskcache, join_diskcache_task, cancel_diskcache_task and _write_diskcache.
py::object write_diskcache(py::object self, py::object cache_dir, py::object async_true);
void join_diskcache_task(py::object self);
void cancel_diskcache_task(py::object self);
void run_writer(py::object self, py::object cache_dir);

// ---- run_start.cpp -----------------------------------------------------------------------------

// Starts a run as execute and execute_async do: None maps become empty dicts (parameters stay
// None), status RUNNING through the setter, _import_statements (a new list) and
// _non_module_inputs_names set, and the CorvelExecutionRequestModel built and returned.
// Changes the component inside locked().
py::object prepare_run(py::handle self, py::object module_statements, py::object non_module_inputs,
                       py::object parameters);

// Takes an execution result into the component: load_memory_cache(cache=...), clear_diskcache()
// and the "execute_input" message, inside locked(); the stale store is cleared after the lock.
void take_result(py::handle self, py::object cache);

// The CorvelRemoteNodeRunner of this component for its remote config `remote` (the worker's
// backend and broker).
py::object remote_runner(py::handle self, py::handle remote);

// The remote runner's ping(): whether its worker answered, and its message. A result that is
// not a sequence of exactly two items is refused with the ValueError "ping() must return a
// pair, not <type>", in place of only the errors that say so; anything else raised while
// reading it (an interrupt) goes on.
std::pair<bool, py::object> ping_answer(py::handle runner);

// Raises the RuntimeError "An error occurred creating CorvelRemoteNodeRunner: <message>" of a
// worker that did not answer its ping.
[[noreturn]] void raise_unanswered_ping(py::handle message);

// ---- sync_road.cpp -----------------------------------------------------------------------------

// The member execute.
py::object execute(py::object self, py::object module_statements, py::object non_module_inputs,
                   py::object parameters, py::object send_to_front, py::object verbose);

// ---- async_road.cpp ----------------------------------------------------------------------------

// The members execute_async and _execute_async_result.
py::object execute_async(py::object self, py::object process_pool, py::object iopub_port,
                         py::object module_statements, py::object non_module_inputs,
                         py::object parameters, py::object send_to_front);
py::object execute_async_result(py::object self, py::object response);

// Sets the pool's callbacks of a run, and functools.partial, which binds them to it, on the
// module.
void def_async_road(py::module_& m);

// ---- stored_form.cpp ---------------------------------------------------------------------------

// The members to_model and from_model (a classmethod).
py::object to_model(py::object self);
py::object from_model(py::object cls, py::object model);

}  // namespace corvel_graph_node

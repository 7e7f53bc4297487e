// The code-cell component: one notebook cell as a node of a pipeline graph. Its identity and
// settings, its status machine and front-end messages, its results in memory and their views,
// the loading and clearing of its disk store and its synchronous execution live here, with the
// state lock; the disk store's writer, the stored form and the asynchronous road are
// graph_node_store.cpp's.
#include <corvel/support/pybind.hpp>

#include <corvel/support/classes.hpp>
#include <corvel/support/constructor.hpp>
#include <corvel/support/containers.hpp>
#include <corvel/support/context.hpp>
#include <corvel/support/errors.hpp>
#include <corvel/support/modules.hpp>
#include <corvel/support/names.hpp>
#include <corvel/support/safety.hpp>
#include <corvel/support/values.hpp>

#include <sys/stat.h>

#include "graph_node.hpp"

#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>

namespace corvel_graph_node {

namespace {

constexpr long kExcLineLength = 75;
constexpr const char* kExcTraceback = "Traceback (most recent call last)";
// The header item of the standard formatter's rendering of a traceback.
constexpr const char* kTracebackHeaderLine = "Traceback (most recent call last):\n";

constexpr const char* kClassDoc =
    "Data structure to represent a code cell in a pipeline (or a graph node.)";
constexpr const char* kIdDoc = "A unique identifier of the component.";
constexpr const char* kNameDoc = "A name of the component.";
constexpr const char* kNameSetDoc = "Name setter of the component.";
constexpr const char* kCellCodeDoc = "Code given from the JupyterLab notebook cell.";
constexpr const char* kCellCodeSetDoc = "Code setter of the component.";
constexpr const char* kLastExprDoc = "Last Expression from cell code";
constexpr const char* kMetadataDoc = "Metadata of the component.";
constexpr const char* kMetadataSetDoc = "Metadata setter of the component.";
constexpr const char* kStatusDoc = "Status of the component.";
constexpr const char* kStatusSetDoc = "Status setter of the component.";
constexpr const char* kParentsDoc = "Identifier and name of parent components.";
constexpr const char* kComponentTypeDoc = "Type of the component.";
constexpr const char* kUseDiskcacheDoc = "Whether diskcache is enabled.";
constexpr const char* kUseDiskcacheSetDoc = "Enable or disable diskcache.";
constexpr const char* kRemoteConfigDoc = "Remote execution config.";
constexpr const char* kRemoteConfigSetDoc = "Remote execution config setter.";
constexpr const char* kDiskcacheDirDoc = "Directory of the diskcache of the component.";
constexpr const char* kSpillPhaseDoc = "Status of the diskcache.";
constexpr const char* kModuleStatementsDoc = "Imported modules from the component.";
constexpr const char* kNonModuleOutputsDoc = "Non-module objects from the component.";
constexpr const char* kOutputsDoc = "Local variables of the component.";
constexpr const char* kCapturedDoc = "Captured info of the component.";
constexpr const char* kExceptionMsgDoc = "Exception messages.";
constexpr const char* kExceptionDoc = "Exception from the component.";
constexpr const char* kAddParentDoc = "Add parent information.";
constexpr const char* kRemoveParentDoc = "Remove parent information.";
constexpr const char* kLoadMemoryCacheDoc = "Load cache from memory.";
constexpr const char* kClearMemoryCacheDoc = "Clear in-memory cache.";
constexpr const char* kLoadDiskcacheDoc = "Load cache from disk.";
constexpr const char* kClearDiskcacheDoc =
    "Disconnect diskcache database and delete diskcache directory.";
constexpr const char* kClearCacheDoc = "Clear in-memory cache and diskcache.";
constexpr const char* kShowLastOutputDoc = "Show last_output of the component.";
constexpr const char* kShowCapturedDoc = "Show captured of the component.";
constexpr const char* kShowExceptionMsgDoc = "Show exception message of the component.";
constexpr const char* kHandleErrorDoc = "Called when an error occurs in asynchronous execution.";
constexpr const char* kExecuteDoc = "Execute synchronously.";

constexpr const char* kClassPrefix = "CorvelComponent";
constexpr const char* kClassNameMsg = "Class name must start with 'CorvelComponent'.";
constexpr const char* kInvalidStatusMsg = " is not a valid component status.";
constexpr const char* kInterruptedMsg = "Interrupted at component '";
constexpr const char* kNotAPairMsg = "ping() must return a pair, not ";
// What the standard traceback formatter shows for an exception whose str() fails.
constexpr const char* kStrFailed = "<exception str() failed>";
constexpr const char* kNestedRunMsg1 = "Component '";
constexpr const char* kNestedRunMsg2 =
    "' was not run: its shell is running a cell now, and a cell cannot run a component on the "
    "shell that runs it.";

constexpr const char* kRed = "\033[0;31m";
constexpr const char* kReset = "\033[0m";
constexpr const char* kErrorLabel = "\033[0;31mCorvelPipelineError\033[0m: ";

// Refusals of what comes in: "<what> must be <kind>, not <type>" (refuse_kind).
constexpr const char* kMustBe = " must be ";
constexpr const char* kNot = ", not ";
constexpr const char* kShellKind = "an InteractiveShell or None";
constexpr const char* kCacheKind = "a CorvelCacheModel";
constexpr const char* kResponseKind = "a CorvelExecutionResponseModel";
constexpr const char* kTextKeysKind = "str";
constexpr const char* kTextListKind = "a list of str or None";
constexpr const char* kStatementsKind = "a dict of str to str or None";
constexpr const char* kOutputsKind = "a dict when exception_msg is None";
constexpr const char* kOutputsOrNoneKind = "a dict or None";
constexpr const char* kCapturedListKind = "a list of CorvelCapturedModel or None";
constexpr const char* kSummaryKind = "a CorvelComponentOutputsSummaryModel or None";
// Whose answer an execution response is, in the refusal of one of the wrong kind.
constexpr const char* kShellAnswer = "execute_in_shell's answer";
constexpr const char* kWorkerAnswer = "the remote worker's answer";
constexpr const char* kSurrogateIdentifierMsg =
    "identifier must not hold a lone surrogate: the component's disk store keeps its identifier "
    "as UTF-8 text, which cannot hold one";
constexpr const char* kUnreadableMsg =
    "Error: The disk cache of the component '{0}' in {1!r} cannot be read in this kernel: its "
    "output {2!r} cannot be loaded ({3}: {4}). Run the component again.";

constexpr const char* kComponentId = "component_id";
constexpr const char* kComponentName = "component_name";

// How long a finaliser waits for each store lock that another holder keeps. A finaliser runs
// wherever the last reference goes (the pool's result thread, the collector inside any
// allocation, interpreter exit), so it never waits for long: long enough for a writer that is
// writing its last entries, and past it the store stays as its holder leaves it (complete, or
// marked failed), to be cleared by whoever uses that directory next.
constexpr double kFinaliserStoreWaitSeconds = 1.0;

// The table of the shells that the module that runs cells is running a cell on.
const corvel::Name kShellsRunning{"_shells_running"};
const corvel::Name kBuiltins{"builtins"};
const corvel::Name kEval{"eval"};
const corvel::Name kAcquire{"acquire"};
const corvel::Name kRelease{"release"};
const corvel::Name kWait{"wait"};
const corvel::Name kNotifyAll{"notify_all"};
const corvel::Name kOutputs{"outputs"};
const corvel::Name kModuleStatements{"module_statements"};
const corvel::Name kNonModuleOutputs{"non_module_outputs"};
const corvel::Name kExceptionMsg{"exception_msg"};
const corvel::Name kCaptured{"captured"};
const corvel::Name kClearCache{"clear_cache"};
const corvel::Name kClearMemoryCache{"clear_memory_cache"};
const corvel::Name kLoadMemoryCache{"load_memory_cache"};
const corvel::Name kShowExceptionMsg{"show_exception_msg"};
const corvel::Name kShowCaptured{"show_captured"};
const corvel::Name kShowLastOutput{"show_last_output"};
const corvel::Name kOutputsSummary{"outputs_summary"};
const corvel::Name kResult{"result"};

using corvel::attr_get;
using corvel::attr_set;

// ---- small helpers -------------------------------------------------------------------------

// python -O turns the interpreter's assertions off, and with them these checks.
bool assertions_enabled() { return Py_OptimizeFlag == 0; }

py::object require_dict_result(py::object value, const char* view) {
    corvel::require_dict_or_none(value, view, true);
    return value;
}

py::object require_list_result(py::object value, const char* view) {
    if (!value.is_none() && !PyList_Check(value.ptr())) {
        corvel::raise_type_error(std::string(view) + " must be a list or None, not " +
                                 corvel::type_name(value));
    }
    return value;
}

py::object require_str_result(py::object value, const char* what) {
    corvel::require_str(value, what, true);
    return value;
}

// format(value): the text a value is "formatted as".
py::object format_text(py::handle value) {
    PyObject* out = PyObject_Format(value.ptr(), nullptr);
    if (out == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(out);
}

void set_fields(py::handle self, std::initializer_list<const corvel::Name*> names,
                py::handle value) {
    for (const corvel::Name* name : names) attr_set(self, *name, value);
}

// id(obj) as an int: the key of a component in the module's table of pending store work.
py::object identity_key(py::handle obj) {
    PyObject* key = PyLong_FromVoidPtr(obj.ptr());
    if (key == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(key);
}

// ---- the state lock and the clearings done after it -------------------------------------------

// Per thread: how deep this thread holds the state lock, the work list of its outermost
// locked() (null when none), and whether a finaliser is running on it. C++ values only: the
// lock and the work are Python objects owned by the module and the outermost locked().
thread_local int state_lock_depth = 0;
thread_local py::object* after_lock_work = nullptr;
thread_local int finalisers_running = 0;

// Marks the thread as running a finaliser for a scope: its store-lock waits are bounded.
class InFinaliser {
  public:
    InFinaliser() { ++finalisers_running; }
    ~InFinaliser() { --finalisers_running; }
    InFinaliser(const InFinaliser&) = delete;
    InFinaliser& operator=(const InFinaliser&) = delete;
};

// A clearing decided under the state lock: (component, directory, id, remove, wait seconds).
py::tuple clearing_plan(py::handle self, py::handle directory, py::handle id, bool remove,
                        double wait_seconds) {
    return py::make_tuple(self, directory, id, remove, wait_seconds);
}

void clear_store_of(py::handle self, py::handle directory, py::handle id, bool remove,
                    double wait_seconds);

// The number of clearings of the component `key` still to run (0 when none).
long pending_count(py::handle pending, py::handle key) {
    PyObject* found = PyDict_GetItemWithError(pending.ptr(), key.ptr());
    if (found == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return 0;
    }
    const long count = PyLong_AsLong(found);
    if (count == -1 && PyErr_Occurred()) throw py::error_already_set();
    return count;
}

void run_clearing(py::handle plan) {
    py::tuple p = py::reinterpret_borrow<py::tuple>(plan);
    clear_store_of(p[0], p[1], p[2], p[3].cast<bool>(), p[4].cast<double>());
}

// The plan's clearing is done (or dropped): its component's count of pending store work goes
// down and the threads waiting for it are woken. Never raises; an error on its way stays.
void finish_clearing(py::handle plan) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    try {
        locked([&] {
            py::object pending = global(kPendingStoreWork);
            py::object key = identity_key(py::reinterpret_borrow<py::tuple>(plan)[0]);
            const long count = pending_count(pending, key) - 1;
            if (count > 0) {
                pending[key] = py::int_(count);
            } else {
                corvel::forget_key(pending, key);
            }
            py::object done = global(kStoreWorkDone);
            PyObject* woken = PyObject_CallMethodNoArgs(done.ptr(), kNotifyAll.ptr());
            if (woken == nullptr) throw py::error_already_set();
            Py_DECREF(woken);
        });
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("finishing the clearing of a component's disk store");
    } catch (...) {
        // Only Python calls run above; nothing else may leave a destructor that calls this.
    }
    PyErr_Restore(type, value, tb);
}

// ---- checks of what comes in ----------------------------------------------------------------

// `value` must be a dict (or None, with `none_ok`) whose keys are str, and with `text_values`
// whose values are str too. Only type tests run inside the walk: no Python code can change the
// dict under it.
void require_text_dict(py::handle value, const char* what, const char* kind, bool none_ok,
                       bool text_values) {
    if (none_ok && value.is_none()) return;
    if (!PyDict_Check(value.ptr())) refuse_kind(what, kind, value);
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    while (PyDict_Next(value.ptr(), &pos, &key, &item)) {
        if (!PyUnicode_Check(key)) {
            refuse_kind(std::string(what) + " keys", kTextKeysKind, key);
        }
        if (text_values && !PyUnicode_Check(item)) {
            py::object held_key = py::reinterpret_borrow<py::object>(key);
            py::object held_item = py::reinterpret_borrow<py::object>(item);
            refuse_kind(std::string(what) + "[" + corvel::repr(held_key) + "]", kTextKind,
                        held_item);
        }
    }
}

// The six fields of a cache record, each read once: what was checked is what is loaded.
struct CacheFields {
    py::object exception_msg, module_statements, non_module_outputs, last_output, captured,
        outputs_summary;
};

// Reads and checks a cache record whole, field by field in their order, so that the first wrong
// one is named; a success (exception_msg None) must carry its outputs as a dict.
CacheFields checked_cache(py::handle cache) {
    require_record(cache, kCacheModel, "cache", kCacheKind, false);
    CacheFields f{attr_get(cache, kExceptionMsg),     attr_get(cache, kModuleStatements),
                  attr_get(cache, kNonModuleOutputs), attr_get(cache, kLastOutput),
                  attr_get(cache, kCaptured),         attr_get(cache, kOutputsSummary)};
    require_list_of(f.exception_msg, str_type(), "cache.exception_msg", kTextListKind, kTextKind,
                    true);
    require_text_dict(f.module_statements, "cache.module_statements", kStatementsKind, true, true);
    const bool failed = !f.exception_msg.is_none();
    require_text_dict(f.non_module_outputs, "cache.non_module_outputs",
                      failed ? kOutputsOrNoneKind : kOutputsKind, failed, false);
    require_list_of(f.captured, global(kCapturedModel), "cache.captured", kCapturedListKind,
                    kCapturedKind, true);
    require_record(f.outputs_summary, kSummaryModel, "cache.outputs_summary", kSummaryKind, true);
    return f;
}

// The identifier keys the component's disk store and its lock, which keep text as UTF-8: one
// that UTF-8 cannot encode is refused here rather than by the first write of the store.
void require_encodable_identifier(py::handle identifier) {
    if (PyUnicode_AsUTF8AndSize(identifier.ptr(), nullptr) != nullptr) return;
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    corvel::raise_value_error(kSurrogateIdentifierMsg);
}

// ---- construction and identity -------------------------------------------------------------

void watch_shell_exit(py::handle shell);

void init(py::object self, py::object identifier, py::object name, py::object code,
          py::object metadata, py::object ipython_shell) {
    require_exact_str(identifier, "identifier");
    require_exact_str(name, "name");
    require_exact_str(code, "code");
    require_encodable_identifier(identifier);
    require_record(metadata, kMetadataModel, "metadata", kMetadataKind, true);
    require_record(ipython_shell, kInteractiveShell, "ipython_shell", kShellKind, true);
    if (assertions_enabled()) {
        py::object qualname = py::type::handle_of(self).attr("__qualname__");
        if (!corvel::truthy(qualname.attr("startswith")(kClassPrefix))) {
            corvel::raise_assertion_error(kClassNameMsg);
        }
    }
    if (metadata.is_none()) {
        metadata = global(kMetadataModel)(py::arg("componentType") = "GraphNode");
    }
    py::object shell = ipython_shell;
    if (shell.is_none()) {
        py::object get_shell = global(kGetIpythonShell);
        if (!get_shell().is_none()) {
            shell = get_shell();
        } else {
            // No shell in this process yet: start the kernel application here and hand the
            // interpreter's own streams back, so the caller's output stays where it was.
            py::object app = global(kShellLauncher).attr("instance")();
            app.attr("initialize")();
            app.attr("reset_io")();
            shell = app.attr("shell");
        }
    }
    py::object none = py::none();
    attr_set(self, kIdField, identifier);
    attr_set(self, kNameField, name);
    attr_set(self, kCellCodeField, code);
    attr_set(self, kMetadataField, metadata);
    attr_set(self, kShellField, shell);
    attr_set(self, kStatusField, node_phase(kInvalid));
    attr_set(self, kParentsField, py::dict());
    set_fields(self,
               {&kModuleStatementsField, &kNonModuleOutputsField, &kLastOutputField,
                &kCapturedField, &kExceptionMsgField, &kDiskcacheDirField, &kDiskcacheTaskField},
               none);
    attr_set(self, kSpillPhaseField, spill_phase(kUncached));
    set_fields(
        self,
        {&kImportStatementsField, &kInputNamesField, &kOutputNamesField, &kOutputsSummaryField},
        none);
    attr_set(self, kDiskcacheStampField, none);
    attr_set(self, kDiskcacheDirsField, py::dict());
    global(kLiveComponents).attr("add")(self);
    watch_shell_exit(shell);
}

// The stores of the component's other directories (written before its current one, or while
// its disk cache was on) go with it too, as far as they are its own.
void remove_other_stores(py::handle self) {
    py::object dirs = corvel::attr_or(self, kDiskcacheDirsField.text(), py::none());
    if (!PyDict_Check(dirs.ptr())) return;
    py::object current = attr_get(self, kDiskcacheDir);
    py::object id = attr_get(self, kIdField);
    for (py::handle directory : corvel::snapshot(dirs)) {
        if (!current.is_none() && current.equal(directory)) continue;
        if (StateLock::held_here()) {
            defer_clearing(clearing_plan(self, directory, id, true, kFinaliserStoreWaitSeconds));
        } else {
            clear_store_of(self, directory, id, true, kFinaliserStoreWaitSeconds);
        }
    }
}

// A writer of this component that has finished is reaped (its process entry released) even
// though nobody joined it; one still running is left to finish, and the interpreter's exit
// waits for it.
void reap_finished_writer(py::handle self) {
    py::object task = corvel::attr_or(self, kDiskcacheTaskField.text(), py::none());
    if (task.is_none() || !corvel::has_attr(task, "is_alive")) return;
    if (corvel::truthy(task.attr("is_alive")())) return;
    task.attr("close")();
    attr_set(self, kDiskcacheTaskField, py::none());
}

void finalise(py::object self) {
    InFinaliser bounded;
    try {
        reap_finished_writer(self);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    try {
        attr_get(self, kClearDiskcache)(py::arg("rmtree") = true);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    try {
        remove_other_stores(self);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

constexpr const char* kDropStoresAtExitDoc =
    "Remove the disk stores of every component still alive, as dropping each would.";

// At interpreter exit every component's stores go, as its finaliser would remove them, before
// the exit handlers of multiprocessing run: those join the pools and processes still open, and
// a pool whose workers the front end's interrupt killed can hang there until the front end's
// client terminates the kernel, when no finaliser runs any more.
void drop_stores_at_exit() {
    py::object live =
        corvel::attr_or(corvel::loaded_module(kModule), kLiveComponents.text(), py::none());
    if (live.is_none()) return;
    for (py::handle component : corvel::snapshot(live)) {
        try {
            finalise(py::reinterpret_borrow<py::object>(component));
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("removing a component's disk stores at exit");
        }
    }
}

constexpr const char* kOnShellExitDoc =
    "Remove the disk stores of every live component once the shell is told to exit.";

void on_shell_exit(py::object change) {
    if (corvel::truthy(change["new"])) drop_stores_at_exit();
}

// A kernel asked to shut down or restart sets its shell's exit_now first, and may then not
// get as far as the interpreter's exit (a process pool still open keeps it running until the
// front end's client terminates it): the stores go when the shell is told to exit.
void watch_shell_exit(py::handle shell) {
    if (!corvel::has_attr(shell, "has_trait")) return;
    if (!corvel::truthy(shell.attr("has_trait")("exit_now"))) return;
    // The same handler is added once per shell (traitlets keeps one of each).
    shell.attr("observe")(global(kOnShellExit), py::arg("names") = "exit_now");
}

void set_name(py::object self, py::object new_name) {
    require_exact_str(new_name, "new_name");
    if (new_name.equal(attr_get(self, kNameField))) return;
    attr_set(self, kNameField, new_name);
}

void set_cell_code(py::object self, py::object new_cell_code) {
    require_exact_str(new_cell_code, "new_cell_code");
    locked([&] {
        if (new_cell_code.equal(attr_get(self, kCellCodeField))) return;
        attr_set(self, kCellCodeField, new_cell_code);
        attr_set(self, kStatus, node_phase(kInvalid));
    });
}

py::object last_expr(py::object self) {
    py::object formatted = global(kFormatCode)(attr_get(self, kCellCodeField));
    py::object pair = global(kParseLastExpr)(formatted);
    if (!PyTuple_Check(pair.ptr()) || PyTuple_GET_SIZE(pair.ptr()) != 2) {
        corvel::raise_value_error("parse_last_expr_from_code must return a pair, not " +
                                  corvel::type_name(pair));
    }
    return require_str_result(py::reinterpret_borrow<py::tuple>(pair)[0], "the last expression");
}

// ---- settings and parents ------------------------------------------------------------------

void set_metadata(py::object self, py::object new_metadata) {
    require_record(new_metadata, kMetadataModel, "new_metadata", kMetadataKind, true);
    py::object current = attr_get(self, kMetadataField);
    if (current.equal(new_metadata)) return;
    if (new_metadata.is_none()) new_metadata = global(kMetadataModel)();
    py::object current_remote = current.attr("remoteExecution");
    if (new_metadata.attr("remoteExecution").is_none() && !current_remote.is_none()) {
        new_metadata.attr("remoteExecution") = current_remote;
    }
    // Switching the disk cache off here must empty the store as the use_diskcache switch
    // does; otherwise switching it on again would serve an older run's results.
    if (corvel::truthy(current.attr("diskcache")) &&
        !corvel::truthy(new_metadata.attr("diskcache"))) {
        attr_get(self, kClearDiskcache)();
    }
    attr_set(self, kMetadataField, new_metadata);
}

py::list parents(py::object self) {
    py::list out;
    for (py::handle item : corvel::snapshot_items(attr_get(self, kParentsField))) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::dict entry;
        entry["id"] = pair[0];
        entry["name"] = pair[1];
        out.append(entry);
    }
    return out;
}

py::object component_type(py::object self) {
    return require_str_result(attr_get(self, kMetadataField).attr("componentType"),
                              "componentType");
}

void set_use_diskcache(py::object self, py::object value) {
    py::object metadata = attr_get(self, kMetadataField);
    if (py::object(metadata.attr("diskcache")).equal(value)) return;
    if (!corvel::truthy(value)) attr_get(self, kClearDiskcache)();
    metadata.attr("diskcache") = value;
}

void set_remote_config(py::object self, py::object value) {
    py::object metadata = attr_get(self, kMetadataField);
    if (py::object(metadata.attr("remoteExecution")).equal(value)) return;
    metadata.attr("remoteExecution") = corvel::truthy(value) ? value : py::object(py::none());
}

py::object diskcache_dir(py::object self) {
    if (!corvel::truthy(attr_get(self, kUseDiskcache))) return py::none();
    return require_str_result(attr_get(self, kDiskcacheDirField), "_diskcache_dir");
}

void add_parent(py::object self, py::object identifier, py::object name) {
    require_exact_str(identifier, "identifier");
    require_exact_str(name, "name");
    locked([&] {
        py::object table = attr_get(self, kParentsField);
        const int known = PySequence_Contains(table.ptr(), identifier.ptr());
        if (known < 0) throw py::error_already_set();
        if (!known) attr_set(self, kStatus, node_phase(kInvalid));
        table[identifier] = name;
    });
}

bool remove_parent(py::object self, py::object identifier) {
    require_exact_str(identifier, "identifier");
    return locked([&] {
        py::object table = attr_get(self, kParentsField);
        const int known = PySequence_Contains(table.ptr(), identifier.ptr());
        if (known < 0) throw py::error_already_set();
        if (!known) return false;
        attr_set(self, kStatus, node_phase(kInvalid));
        if (PyObject_DelItem(table.ptr(), identifier.ptr()) != 0) throw py::error_already_set();
        return true;
    });
}

// ---- status machine ------------------------------------------------------------------------

void set_status(py::object self, py::object new_status) {
    // A member of the enumeration itself passes; a member of another enumeration is refused
    // as no valid status, and a value that is no enumeration member at all is the wrong type.
    // The enumeration's own membership test is not asked: for a plain value it warns that its
    // answer will change, and the answer it changes to would let a member's bare value in.
    py::object phases = global(kNodePhase);
    if (assertions_enabled() && Py_TYPE(new_status.ptr()) != (PyTypeObject*)phases.ptr()) {
        py::handle status_type((PyObject*)Py_TYPE(new_status.ptr()));
        py::handle enum_meta((PyObject*)Py_TYPE(phases.ptr()));
        if (!corvel::is_instance(status_type, enum_meta)) {
            auto qualname = [](py::handle type) {
                return type.attr("__qualname__").cast<std::string>();
            };
            corvel::raise_type_error("unsupported operand type(s) for 'in': '" +
                                     qualname(status_type) + "' and '" + qualname(enum_meta) + "'");
        }
        corvel::raise_assertion_error(format_text(new_status).cast<std::string>() +
                                      kInvalidStatusMsg);
    }
    locked([&] {
        if (new_status.equal(attr_get(self, kStatusField))) return;
        if (!new_status.equal(node_phase(kSuccessful))) {
            if (new_status.equal(node_phase(kInvalid))) {
                // Refused before anything is cleared when the call comes from inside this
                // component's own disk-cache write.
                refuse_reentrant_store_call(attr_get(self, kIdField));
                attr_get(self, kClearCache)();
            } else if (new_status.equal(node_phase(kRunning))) {
                send_front_message(self, "status", [&] {
                    py::dict metadata;
                    metadata[kComponentId] = attr_get(self, kIdField);
                    py::dict content;
                    content["execution_state"] = "busy";
                    content["metadata"] = metadata;
                    return content;
                });
            }
            set_fields(self,
                       {&kImportStatementsField, &kInputNamesField, &kOutputNamesField,
                        &kOutputsSummaryField},
                       py::none());
        }
        attr_set(self, kStatusField, new_status);
    });
}

// ---- the store a component reads ---------------------------------------------------------
//
// A component that reads its results from a store (spill phase CACHED) checks at every read that
// the store is still the one it took: a store can go (its directory removed with a component of
// another kernel) or be rewritten (by a component with the same identifier) under it. Cheap
// checks only, on what is read anyway: the status and spill-phase properties stat the store
// file (gone, or a new one in its place); every read of a value compares the tag of the entry it
// reads, and of the status, with the stamp of the write it took. A store that fails a check is
// no longer claimed: the component turns INVALID and UNCACHED and serves nothing, as a reload of
// such a store leaves it, so the pipeline runs it again; one that still holds its run's results
// in memory only turns UNCACHED and serves those. The store itself is left alone: it may be
// another component's.

// (st_dev, st_ino) of the store file in `directory`, or None when there is none.
py::object store_file_id(py::handle directory) {
    py::object path = global(kOs).attr("path").attr("join")(directory, kStoreFile);
    PyObject* encoded = PyUnicode_EncodeFSDefault(path.ptr());
    if (encoded == nullptr) throw py::error_already_set();
    py::object bytes = py::reinterpret_steal<py::object>(encoded);
    struct stat st{};
    if (::stat(PyBytes_AS_STRING(bytes.ptr()), &st) != 0) return py::none();
    return py::make_tuple(static_cast<unsigned long long>(st.st_dev),
                          static_cast<unsigned long long>(st.st_ino));
}

py::object stamp_of(py::handle self) {
    py::object stamp = corvel::attr_or(self, kDiskcacheStampField.text(), py::none());
    if (!PyTuple_Check(stamp.ptr()) || PyTuple_GET_SIZE(stamp.ptr()) != 3) return py::none();
    return stamp;
}

// Whether the store file of the store the component reads is still the one it took (true when
// that is not known).
bool same_store_file(py::handle self, py::handle directory) {
    py::object stamp = stamp_of(self);
    if (stamp.is_none() || stamp[py::int_(1)].is_none()) return true;
    py::object now = store_file_id(directory);
    if (now.is_none()) return false;
    return now.equal(py::make_tuple(stamp[py::int_(1)], stamp[py::int_(2)]));
}

// The component stops claiming a store that is no longer its results' (see above). A component
// that still holds the results of its run in memory (it wrote the store itself) serves those
// again, when `keep_memory` allows: nothing of the user's is lost.
void drop_stale_store(py::handle self, bool keep_memory = true) {
    locked([&] {
        if (!attr_get(self, kSpillPhaseField).equal(spill_phase(kCached))) return;
        attr_set(self, kDiskcacheStampField, py::none());
        if (keep_memory && !attr_get(self, kNonModuleOutputsField).is_none()) {
            attr_set(self, kSpillPhaseField, spill_phase(kUncached));
            return;
        }
        set_fields(
            self,
            {&kModuleStatementsField, &kNonModuleOutputsField, &kLastOutputField, &kCapturedField,
             &kExceptionMsgField, &kImportStatementsField, &kInputNamesField, &kOutputNamesField,
             &kOutputsSummaryField, &kDiskcacheStampField},
            py::none());
        attr_set(self, kSpillPhaseField, spill_phase(kUncached));
        attr_set(self, kStatusField, node_phase(kInvalid));
    });
}

// The status and spill-phase properties: a successful component that reads a store whose file
// has gone or been replaced stops claiming it. One stat, only while it reads a store.
void check_store_file(py::handle self) {
    if (!attr_get(self, kSpillPhaseField).equal(spill_phase(kCached))) return;
    if (!attr_get(self, kStatusField).equal(node_phase(kSuccessful))) return;
    if (!corvel::truthy(attr_get(self, kUseDiskcache))) return;
    py::object directory = attr_get(self, kDiskcacheDirField);
    // A directory that is no text is the views' to refuse, not the status's.
    if (!PyUnicode_Check(directory.ptr()) || same_store_file(self, directory)) return;
    drop_stale_store(self);
}

// ---- result views --------------------------------------------------------------------------

py::object status_view(py::object self) {
    check_store_file(self);
    return attr_get(self, kStatusField);
}

py::object spill_phase_view(py::object self) {
    if (!status_is(self, kSuccessful)) return spill_phase(kUncached);
    if (!corvel::truthy(attr_get(self, kUseDiskcache))) return spill_phase(kUncached);
    if (attr_get(self, kDiskcacheDir).is_none()) return spill_phase(kUncached);
    return attr_get(self, kSpillPhaseField);
}

bool cached(py::object self) {
    return attr_get(self, kSpillPhaseProperty).equal(spill_phase(kCached));
}

// The main store's entry `key` of the store the component reads, after checking that the store
// is still complete and its write the one the component took; a store that is not drops the
// component's claim on it and reads as a null object. Reading never creates a store.
py::object read_own_entry(py::handle self, const char* key) {
    py::object directory = attr_get(self, kDiskcacheDirField);
    if (directory.is_none()) return py::none();
    py::object nonce = stamp_nonce(self);
    bool own = false;
    py::object value = with_existing_store(directory, py::none(), [&](py::object store) {
        py::object get = store.attr("get");
        py::tuple status =
            get(kStoreStatus, py::arg("default") = py::none(), py::arg("tag") = true);
        if (!py::object(status[0]).equal(spill_phase(kCached)) ||
            !py::object(status[1]).equal(nonce)) {
            return py::object(py::none());
        }
        py::tuple entry = get(key, py::arg("default") = py::none(), py::arg("tag") = true);
        own = py::object(entry[1]).equal(nonce);
        return py::object(entry[0]);
    });
    if (own) return value;
    drop_stale_store(self);
    return py::object();
}

py::object module_statements_view(py::object self) {
    if (!status_is(self, kSuccessful)) return py::none();
    if (cached(self)) {
        py::object stored = read_own_entry(self, kStoreModuleStatements);
        if (stored) return require_dict_result(stored, "module_statements");
        if (!status_is(self, kSuccessful)) return py::none();
    }
    return require_dict_result(attr_get(self, kModuleStatementsField), "module_statements");
}

// The other outputs from the sub-store of the store the component reads: each entry must carry
// the stamp of the write the component took, and the names must be that write's. `reading`
// (when given) names the output being read, for a caller that reports a value it cannot read.
// A null object when the store is no longer the component's (its claim dropped).
py::object read_substore_outputs(py::handle self, py::object* reading) {
    py::object nonce = stamp_nonce(self);
    py::dict values;
    bool own = true;
    py::object found = with_existing_store(
        outputs_substore_dir(attr_get(self, kDiskcacheDir)), py::none(), [&](py::object store) {
            for (py::handle key : corvel::snapshot(store.attr("iterkeys")())) {
                if (reading != nullptr) *reading = py::reinterpret_borrow<py::object>(key);
                py::tuple entry = store.attr("get")(py::arg("key") = key, py::arg("tag") = true);
                // An entry of another write: the store is not the component's, and the rest
                // of it is not read.
                if (!py::object(entry[1]).equal(nonce)) {
                    own = false;
                    break;
                }
                values[key] = entry[0];
            }
            return py::object(py::bool_(true));
        });
    py::object names = attr_get(self, kOutputNamesField);
    if (PyList_Check(names.ptr())) {
        // Every output name of the write the component took, and none of another.
        if (py::len(names) != py::len(values)) own = false;
        for (py::handle name : corvel::snapshot(names)) {
            if (own && !values.contains(name)) own = false;
        }
    }
    if (found.is_none() && PyList_Check(names.ptr()) && py::len(names) > 0) own = false;
    if (!own) {
        drop_stale_store(self);
        return py::object();
    }
    if (values.empty()) return py::none();
    return std::move(values);
}

py::object non_module_outputs_view(py::object self) {
    if (!status_is(self, kSuccessful)) return py::none();
    if (cached(self)) {
        py::object stored = read_substore_outputs(self, nullptr);
        if (stored) return stored;
        if (!status_is(self, kSuccessful)) return py::none();
    }
    return require_dict_result(attr_get(self, kNonModuleOutputsField), "non_module_outputs");
}

// Every output of the component (module statements evaluated); `reading` as above.
py::object collect_outputs(py::object self, py::object* reading) {
    if (!status_is(self, kSuccessful)) return py::none();
    if (reading != nullptr) *reading = py::str(kModuleStatements.text());
    py::object statements = attr_get(self, kModuleStatements);
    py::object others;
    if (reading != nullptr && cached(self)) others = read_substore_outputs(self, reading);
    if (!others) others = attr_get(self, kNonModuleOutputs);
    // A store found stale on the way serves nothing, not half of it.
    if (!status_is(self, kSuccessful)) return py::none();
    py::dict out;
    if (!statements.is_none()) {
        // Module statements are evaluated in this module's own globals, never the user's.
        py::object eval = corvel::module_global(kBuiltins, kEval);
        py::handle globals = PyModule_GetDict(corvel::loaded_module(kModule).ptr());
        for (py::handle item : corvel::snapshot_items(statements)) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            if (reading != nullptr) *reading = pair[0];
            out[pair[0]] = eval(pair[1], globals);
        }
    }
    if (!others.is_none()) {
        for (py::handle item : corvel::snapshot_items(others)) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            out[pair[0]] = pair[1];
        }
    }
    if (out.empty()) return py::none();
    return std::move(out);
}

py::object outputs_view(py::object self) { return collect_outputs(self, nullptr); }

py::object last_output_view(py::object self) {
    if (!status_is(self, kSuccessful)) return py::none();
    if (cached(self)) {
        py::object stored = read_own_entry(self, kStoreLastOutput);
        if (stored) return stored;
        if (!status_is(self, kSuccessful)) return py::none();
    }
    return attr_get(self, kLastOutputField);
}

py::object captured_view(py::object self) {
    if (!status_is(self, kSuccessful) && !status_is(self, kFailed)) return py::none();
    if (cached(self)) {
        py::object stored = read_own_entry(self, kStoreCaptured);
        if (stored) return require_list_result(stored, "captured");
        if (!status_is(self, kSuccessful) && !status_is(self, kFailed)) return py::none();
    }
    return require_list_result(attr_get(self, kCapturedField), "captured");
}

py::object exception_msg_view(py::object self) {
    if (!status_is(self, kFailed)) return py::none();
    return require_list_result(attr_get(self, kExceptionMsgField), "exception_msg");
}

py::object exception_view(py::object self) {
    py::object lines = attr_get(self, kExceptionMsg);
    if (lines.is_none()) return py::none();
    return global(kPipelineError)(py::arg("picked_stb") = lines,
                                  py::arg("ipython_shell") = attr_get(self, kShellField));
}

// ---- memory cache --------------------------------------------------------------------------

void load_memory_cache(py::object self, py::object cache) {
    // Checked whole before anything changes: a refused record leaves the component as it was.
    const CacheFields fields = checked_cache(cache);
    locked([&] {
        py::object none = py::none();
        const py::object& lines = fields.exception_msg;
        if (!lines.is_none()) {
            set_fields(self,
                       {&kModuleStatementsField, &kNonModuleOutputsField, &kLastOutputField,
                        &kCapturedField},
                       none);
            attr_set(self, kExceptionMsgField, lines);
            set_fields(self,
                       {&kImportStatementsField, &kInputNamesField, &kOutputNamesField,
                        &kOutputsSummaryField},
                       none);
            attr_set(self, kStatusField, node_phase(kFailed));
            return;
        }
        const py::object& outputs = fields.non_module_outputs;
        attr_set(self, kModuleStatementsField, fields.module_statements);
        attr_set(self, kNonModuleOutputsField, outputs);
        attr_set(self, kLastOutputField, fields.last_output);
        attr_set(self, kCapturedField, fields.captured);
        attr_set(self, kExceptionMsgField, none);
        PyObject* names = PySequence_List(outputs.attr("keys")().ptr());
        if (names == nullptr) throw py::error_already_set();
        attr_set(self, kOutputNamesField, py::reinterpret_steal<py::object>(names));
        attr_set(self, kOutputsSummaryField, fields.outputs_summary);
        attr_set(self, kStatusField, node_phase(kSuccessful));
    });
}

void clear_memory_cache(py::object self) {
    set_fields(self,
               {&kModuleStatementsField, &kNonModuleOutputsField, &kLastOutputField,
                &kCapturedField, &kExceptionMsgField},
               py::none());
}

void clear_cache(py::object self) {
    refuse_reentrant_store_call(attr_get(self, kIdField));
    attr_get(self, kClearMemoryCache)();
    attr_get(self, kClearDiskcache)();
}

// ---- disk store: loading and clearing -------------------------------------------------------

// The message of a store whose value `reading` this kernel cannot read back, and why.
py::object unreadable_message(py::handle self, py::handle directory, py::handle reading,
                              py::error_already_set& error) {
    py::object value = error.value();
    py::str why = py::str(value);
    py::object kind = py::type::handle_of(value).attr("__name__");
    return py::str(kUnreadableMsg)
        .attr("format")(attr_get(self, kNameField), directory, reading, kind, why);
}

bool load_diskcache(py::object self, py::object cache_dir) {
    require_exact_str(cache_dir, "cache_dir");
    if (!corvel::truthy(attr_get(self, kUseDiskcache))) return false;
    py::object path = global(kOs).attr("path");
    if (!corvel::truthy(path.attr("exists")(cache_dir))) return false;
    if (!corvel::truthy(path.attr("isdir")(cache_dir))) return false;
    // A clearing of this component's store decided before this load must not come after it.
    await_store_work(self);

    // The main store stays open from its checks to the push, and the sub-store from its key
    // list to the push: the reads of one load share them instead of opening each again.
    py::object unreadable;
    const bool adopted = corvel::truthy(with_store_scope(cache_dir, [&](py::object store) {
        py::object get = store.attr("get");
        py::tuple tagged =
            get(kStoreStatus, py::arg("default") = spill_phase(kUncached), py::arg("tag") = true);
        py::object status = tagged[0];
        // The stamp of the write that completed it: what every later read checks.
        py::object nonce = tagged[1];
        if (!status.equal(spill_phase(kCached))) return py::object(py::bool_(false));
        if (!get(kStoreIdentifier, py::arg("default") = py::none())
                 .equal(attr_get(self, kIdField))) {
            return py::object(py::bool_(false));
        }
        if (!get(kStoreCode, py::arg("default") = py::none())
                 .equal(attr_get(self, kCellCodeField))) {
            return py::object(py::bool_(false));
        }
        py::object summary =
            get(kStoreOutputsSummary, py::arg("default") = global(kSummaryModel)());
        py::object sub_dir = outputs_substore_dir(cache_dir);
        // A store without its sub-store holds no other outputs; reading it makes none.
        const bool has_sub = corvel::truthy(path.attr("isdir")(sub_dir));
        auto adopt = [&](py::object sub) {
            py::object names = py::list();
            if (sub) {
                PyObject* keys = PySequence_List(sub.ptr());
                if (keys == nullptr) throw py::error_already_set();
                names = py::reinterpret_steal<py::object>(keys);
            }
            locked([&] {
                attr_set(self, kOutputNamesField, names);
                attr_set(self, kOutputsSummaryField, summary);
                attr_set(self, kDiskcacheStampField, py::make_tuple(nonce, py::none(), py::none()));
                record_store_file(self, cache_dir);
                remember_store_dir(self, cache_dir, false);
                attr_set(self, kSpillPhaseField, spill_phase(kCached));
                attr_set(self, kDiskcacheDirField, cache_dir);
                attr_set(self, kStatus, node_phase(kSuccessful));
                py::object shell = attr_get(self, kShellField);
                if (!shell.is_none()) {
                    py::object reading = py::none();
                    py::object outputs;
                    try {
                        outputs = collect_outputs(self, &reading);
                    } catch (py::error_already_set& e) {
                        // A value that this kernel cannot read back (its class or module is
                        // not here): the store is not taken, and the user is told which value
                        // and why. The store's own failures go on as before.
                        if (!e.matches(PyExc_Exception) || is_store_failure(e)) throw;
                        unreadable = unreadable_message(self, cache_dir, reading, e);
                        return;
                    }
                    if (!outputs.is_none()) shell.attr("push")(outputs);
                }
                attr_get(self, kClearMemoryCache)();
            });
            // A store found stale while its values were read is not taken either.
            return py::object(py::bool_(!unreadable && status_is(self, kSuccessful)));
        };
        if (!has_sub) return adopt(py::object());
        return with_store_scope(sub_dir, adopt);
    }));
    if (unreadable) {
        drop_stale_store(self, false);
        show_stderr_item(self, unreadable);
    }
    return adopted;
}

// Whether the component's own write created `directory` (nothing when it never wrote nor took a
// store there).
std::optional<bool> store_dir_made(py::handle self, py::handle directory) {
    py::object dirs = corvel::attr_or(self, kDiskcacheDirsField.text(), py::none());
    if (!PyDict_Check(dirs.ptr())) return std::nullopt;
    PyObject* made = PyDict_GetItemWithError(dirs.ptr(), directory.ptr());
    if (made == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return std::nullopt;
    }
    return corvel::truthy(py::handle(made));
}

// The store work of clear_diskcache, on a thread that holds no state lock: under the store
// locks (each waited for at most `wait_seconds`, or without limit below 0), the component's own
// store is emptied, and its spill phase follows.
void clear_store_of(py::handle self, py::handle directory, py::handle id, bool remove,
                    double wait_seconds) {
    bool cleared = false, own = false;
    try {
        // Opening a store creates its directory: a directory that is gone has nothing to clear,
        // and must not come back.
        with_existing_store(directory, py::none(), [&](py::object store) {
            // The main store's lock first, then the sub-store's, in the writer's order: a writer
            // of this component cannot come between the identity check and the clearing.
            with_store_lock(store, id, wait_seconds, [&] {
                // A component empties only its own store (or one that names nobody): a stored
                // form or a write can name any directory.
                py::object stored =
                    store.attr("get")(kStoreIdentifier, py::arg("default") = py::none());
                if (!stored.is_none() && !stored.equal(id)) return;
                // A store that names nobody (a failed write, a clearing) is its own when it
                // wrote or took one there.
                own = !stored.is_none() || store_dir_made(self, directory).has_value();
                // Not "cached" any more before anything else goes, so that a clearing cut short
                // never leaves a store that a load would take for complete.
                store.attr("delete")(kStoreStatus, py::arg("retry") = true);
                bool sub_cleared = true;
                with_existing_store(
                    outputs_substore_dir(directory), py::none(), [&](py::object sub) {
                        sub_cleared = with_store_lock(sub, id, wait_seconds,
                                                      [&] { clear_locked_store(sub, id); });
                        return py::object(py::none());
                    });
                if (!sub_cleared) {
                    // A holder of the sub-store's lock alone is at work there: its directory
                    // stays.
                    own = false;
                    return;
                }
                clear_locked_store(store, id);
                cleared = true;
            });
            return py::object(py::none());
        });
    } catch (py::error_already_set& e) {
        // A store that cannot be opened or cleared (no store could be made there, its disk is
        // full, an identifier it cannot hold as its lock's key) stays as it is, and the
        // component stays usable.
        if (!(is_store_failure(e) || e.matches(PyExc_UnicodeError))) throw;
    }
    if (cleared) {
        attr_set(self, kSpillPhaseField, spill_phase(kUncached));
    } else if (attr_get(self, kSpillPhaseField).equal(spill_phase(kCached))) {
        // A store it could not empty is never read as this component's results again.
        attr_set(self, kSpillPhaseField, spill_phase(kUncached));
    }
    if (remove && own) {
        // Only what the component made goes: the store's own files, and the directory when its
        // write created it and nothing else is left in it. Whatever else the directory holds
        // stays.
        remove_store_files(directory, store_dir_made(self, directory).value_or(false));
        py::object dirs = corvel::attr_or(self, kDiskcacheDirsField.text(), py::none());
        if (PyDict_Check(dirs.ptr())) corvel::forget_key(dirs, directory);
    }
}

void clear_diskcache(py::object self, py::object rmtree) {
    if (!corvel::truthy(attr_get(self, kUseDiskcache))) return;
    py::object directory = attr_get(self, kDiskcacheDir);
    if (directory.is_none()) return;
    py::object id = attr_get(self, kIdField);
    // From inside this component's own write the lock below would wait for ever.
    refuse_reentrant_store_call(id);
    const bool remove = corvel::truthy(rmtree);
    const double wait_seconds = finalisers_running > 0 ? kFinaliserStoreWaitSeconds : -1.0;
    if (StateLock::held_here()) {
        // Under the state lock no store lock is waited for (the lock order in graph_node.hpp):
        // the component stops reading the store now, and the store is emptied once this
        // thread's hold has ended.
        if (attr_get(self, kSpillPhaseField).equal(spill_phase(kCached))) {
            attr_set(self, kSpillPhaseField, spill_phase(kUncached));
        }
        defer_clearing(clearing_plan(self, directory, id, remove, wait_seconds));
        return;
    }
    clear_store_of(self, directory, id, remove, wait_seconds);
}

// ---- showing results -----------------------------------------------------------------------

// Reads what `read` reads with the main store held open once for all its reads while the
// results live in the store; showing what was read happens after the store is closed.
void read_results(py::object self, const std::function<void()>& read) {
    if (!cached(self)) {
        read();
        return;
    }
    py::object directory = attr_get(self, kDiskcacheDirField);
    // Reading never creates a store: the views find a directory that is gone empty.
    if (directory.is_none() || store_file_id(directory).is_none()) {
        read();
        return;
    }
    with_store_scope(directory, [&](py::object) {
        read();
        return py::object(py::none());
    });
}

// The shell of the component, when it is a kernel shell whose streams go to the front end.
py::object front_end_shell(py::handle self) {
    py::object shell = attr_get(self, kShellField);
    if (!corvel::truthy(global(kIsZmqShell)(py::arg("ipython_shell") = shell))) return {};
    if (!corvel::truthy(global(kIsIoRedirected)())) return {};
    return shell;
}

// Sends one message of this component on the kernel's IOPub socket through the display hook.
void send_through_hook(py::handle shell, const char* msg_type, py::dict content) {
    py::object hook = shell.attr("displayhook");
    hook.attr("session").attr("send")(hook.attr("pub_socket"), msg_type, content,
                                      py::arg("parent") = hook.attr("parent_header"),
                                      py::arg("ident") = py::bytes(msg_type));
}

void show_last_output(py::object self) {
    // Read once to test it and again to show it; both reads share one opening of the store.
    py::object value, shown;
    read_results(self, [&] {
        value = attr_get(self, kLastOutput);
        if (!value.is_none()) shown = attr_get(self, kLastOutput);
    });
    if (value.is_none()) return;
    if (py::object shell = front_end_shell(self)) {
        py::object formatted = shell.attr("display_formatter").attr("format")(shown);
        py::dict metadata;
        metadata[kComponentId] = attr_get(self, kIdField);
        py::dict content;
        content["execution_count"] = shell.attr("execution_count");
        content["data"] = formatted[py::int_(0)];
        content["metadata"] = metadata;
        send_through_hook(shell, "execute_result", content);
        return;
    }
    py::object out = global(kSys).attr("stdout");
    out.attr("write")(py::repr(shown));
    out.attr("flush")();
}

// Replays `captured` through CorvelCapturedIO as the output of this component.
void replay(py::handle self, py::handle captured) {
    py::object io = global(kCapturedIO)(py::arg("captured") = captured,
                                        py::arg("ipython_shell") = attr_get(self, kShellField));
    io.attr("show")(py::arg("component_id") = attr_get(self, kIdField));
}

void show_captured(py::object self) {
    py::object captured;
    read_results(self, [&] {
        if (corvel::truthy(attr_get(self, kCaptured))) captured = attr_get(self, kCaptured);
    });
    if (!captured) return;
    replay(self, captured);
}

void show_exception_msg(py::object self) {
    if (!corvel::truthy(attr_get(self, kExceptionMsg))) return;
    show_stderr_item(self, py::str("\n").attr("join")(attr_get(self, kExceptionMsg)));
}

// ---- failures ------------------------------------------------------------------------------

// str(value), or the standard formatter's placeholder when the exception's own str() fails, so
// that an error with a broken text still gets its lines.
py::object exception_text(py::handle value) {
    PyObject* text = PyObject_Str(value.ptr());
    if (text != nullptr) return py::reinterpret_steal<py::object>(text);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return py::str(kStrFailed);
}

py::list error_lines(py::object self, py::object exc, py::object value, py::object tb) {
    py::object name = py::type::handle_of(exc).attr("__name__");
    py::object text = exception_text(value);
    if (corvel::is_instance(exc, PyExc_KeyboardInterrupt)) {
        text = concat(concat(py::str(kInterruptedMsg), py::str(attr_get(self, kNameField))),
                      py::str("'"));
    }
    py::list items = global(kTraceback)
                         .attr("format_exception")(exc, py::arg("value") = value,
                                                   py::arg("tb") = tb, py::arg("chain") = true);
    const Py_ssize_t n = static_cast<Py_ssize_t>(items.size());
    // Line 2 stands for the header and line 4 for the final type and text, so both leave the
    // frames. The first item is that header only when the first exception printed has frames of
    // its own: an error that the pool brings back from its worker has none, and its first item
    // is the worker's whole traceback, which must stay.
    Py_ssize_t first = 0;
    if (n > 1 && corvel::text_equals(py::object(items[0]), kTracebackHeaderLine)) first = 1;
    PyObject* middle = PyList_GetSlice(items.ptr(), first, n > 0 ? n - 1 : 0);
    if (middle == nullptr) throw py::error_already_set();
    py::object frames = py::str("").attr("join")(py::reinterpret_steal<py::object>(middle));

    const long width = kExcLineLength - static_cast<long>(py::len(name));
    py::str red(kRed), reset(kReset);
    py::list lines;
    lines.append(py::str(std::string(kRed) + std::string(kExcLineLength, '-') + kReset));
    lines.append(
        concat(concat(concat(red, name), reset), py::str(kExcTraceback).attr("rjust")(width)));
    lines.append(concat(concat(reset, frames), reset));
    lines.append(concat(py::str(kErrorLabel), text));
    return lines;
}

void handle_error(py::object self, py::object exc) {
    if (!corvel::is_instance(exc, PyExc_BaseException)) {
        corvel::raise_type_error("exc must be an exception, not " + corvel::type_name(exc));
    }
    locked([&] {
        attr_set(self, kStatus, node_phase(kFailed));
        py::tuple info = global(kSys).attr("exc_info")();
        py::object value = info[1], tb = info[2];
        if (info[0].is_none()) {
            // Nothing is being handled (the pool's error callback, a failed ping): the lines
            // come from the given exception itself, never from an earlier failure.
            value = exc;
            py::object own = exc.attr("__traceback__");
            tb = own;
        }
        attr_set(self, kExceptionMsgField, error_lines(self, exc, value, tb));
    });
}

// The standard formatter's lines of `error`, for a component whose handle_error failed.
py::list formatted_lines(py::error_already_set& error) {
    py::object lines = global(kTraceback).attr("format_exception")(corvel::exception_of(error));
    PyObject* list = PySequence_List(lines.ptr());
    if (list == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(list);
}

// ---- synchronous execution -----------------------------------------------------------------

py::object run(py::object self, py::object module_statements, py::object non_module_inputs,
               py::object parameters, py::object send_to_front, py::object verbose) {
    py::object request = prepare_run(self, module_statements, non_module_inputs, parameters);
    py::object shell = attr_get(self, kShellField);
    py::object remote = attr_get(self, kRemoteConfig);
    py::object result;
    if (!remote.is_none()) {
        py::object runner = global(kRemoteNodeRunner)(
            py::arg("identifier") = attr_get(self, kId), py::arg("name") = attr_get(self, kName),
            py::arg("backend") = remote.attr("backend"), py::arg("broker") = remote.attr("broker"));
        auto [answered, message] = ping_answer(runner);
        if (!answered) {
            // On this road a worker that does not answer ends the run as a failure of the
            // component, and execute returns none; execute_async raises it.
            try {
                raise_unanswered_ping(message);
            } catch (py::error_already_set& error) {
                report_error(self, error);
            }
            return py::none();
        }
        py::object cloudpickle = global(kCloudpickle);
        py::object answer =
            runner.attr("execute")(py::arg("request") = cloudpickle.attr("dumps")(request),
                                   py::arg("send_to_front") = false, py::arg("verbose") = false,
                                   py::arg("metadata") = component_metadata_map(self));
        if (!PyBytes_Check(answer.ptr())) {
            corvel::raise_type_error("the remote execution must return bytes, not " +
                                     corvel::type_name(answer));
        }
        result = response_result(cloudpickle.attr("loads")(answer), kWorkerAnswer);
    } else {
        py::object response = global(kExecuteInShell)(
            py::arg("ipython_shell") = shell, py::arg("request") = request,
            py::arg("send_to_front") = send_to_front, py::arg("verbose") = verbose,
            py::arg("metadata") = component_metadata_map(self));
        result = response_result(response, kShellAnswer);
    }
    take_result(self, result);

    const bool to_front = corvel::truthy(send_to_front);
    if (status_is(self, kFailed)) {
        if (to_front) attr_get(self, kShowExceptionMsg)();
        return py::none();
    }
    if (to_front) {
        if (!remote.is_none()) attr_get(self, kShowCaptured)();
        if (corvel::truthy(global(kIsIoRedirected)())) attr_get(self, kShowLastOutput)();
    }
    if (!shell.is_none()) {
        py::object outputs = attr_get(self, kOutputs);
        if (!outputs.is_none()) shell.attr("push")(outputs);
    }
    return attr_get(self, kLastOutput);
}

// A cell that runs a component on its own shell: the inner run would empty and refill the
// namespace that the outer run has borrowed and capture into its streams, and the inner result
// would be pushed into that namespace as the outer cell's names. Refused before the component
// changes, so neither run is touched.
void refuse_nested_run(py::object self) {
    py::object shell = attr_get(self, kShellField);
    if (shell.is_none()) return;
    py::object running = corvel::module_global(kRunRoutines, kShellsRunning);
    py::object key = identity_key(shell);
    const int busy = PySequence_Contains(running.ptr(), key.ptr());
    if (busy < 0) throw py::error_already_set();
    if (busy) {
        corvel::raise(PyExc_RuntimeError,
                      concat(concat(py::str(kNestedRunMsg1), py::str(attr_get(self, kNameField))),
                             py::str(kNestedRunMsg2)));
    }
}

py::object execute(py::object self, py::object module_statements, py::object non_module_inputs,
                   py::object parameters, py::object send_to_front, py::object verbose) {
    check_run_maps(module_statements, non_module_inputs, parameters);
    refuse_nested_run(self);
    try {
        return as_python_error([&] {
            return run(self, module_statements, non_module_inputs, parameters, send_to_front,
                       verbose);
        });
    } catch (py::error_already_set& error) {
        // Whatever step fails, the component ends FAILED with that error's lines, never
        // stuck in RUNNING; the error still reaches the caller.
        end_failed(self, error, "marking a failed execution of a component");
        throw;
    }
}

// ---- the class -----------------------------------------------------------------------------

using Self = py::object;

template <typename F>
py::object getter(const char* name, const char* doc, F&& f) {
    return corvel::function(name, "self", doc, std::forward<F>(f));
}

// A property with a setter, whose getter carries the property's own docstring (as
// corvel::read_only_property makes a read-only one).
template <typename F>
py::object read_write(const char* name, const char* doc, F&& fget, py::object fset) {
    return corvel::property(getter(name, doc, std::forward<F>(fget)), fset, doc);
}

template <const corvel::Name& field>
py::object field_of(Self self) {
    return attr_get(self, field);
}

void register_graph_node(py::module_& m) {
    py::dict store = store_members();
    py::object none = py::none();
    py::object cls = corvel::new_class(m, kClassName, py::tuple(), kClassDoc, [&](py::object ns) {
        ns["__init__"] = corvel::init_method(
            corvel::from_args, nullptr, &init, py::arg("identifier"), py::arg("name"),
            py::arg("code"), py::arg("metadata") = none, py::arg("ipython_shell") = none);
        ns["__del__"] = corvel::method("__del__", corvel::from_args, nullptr, &finalise);
        ns["id"] = corvel::read_only_property("id", kIdDoc, &field_of<kIdField>);
        ns["name"] = read_write("name", kNameDoc, &field_of<kNameField>,
                                corvel::function("name", corvel::from_args, kNameSetDoc, &set_name,
                                                 py::arg("self"), py::arg("new_name")));
        ns["cell_code"] =
            read_write("cell_code", kCellCodeDoc, &field_of<kCellCodeField>,
                       corvel::function("cell_code", corvel::from_args, kCellCodeSetDoc,
                                        &set_cell_code, py::arg("self"), py::arg("new_cell_code")));
        ns["last_expr"] = corvel::read_only_property("last_expr", kLastExprDoc, &last_expr);
        ns["metadata"] = read_write(
            "metadata", kMetadataDoc, &field_of<kMetadataField>,
            corvel::function("metadata", corvel::from_args, kMetadataSetDoc, &set_metadata,
                             py::arg("self"), py::arg("new_metadata") = none));
        ns["status"] =
            read_write("status", kStatusDoc, &status_view,
                       corvel::function("status", corvel::from_args, kStatusSetDoc, &set_status,
                                        py::arg("self"), py::arg("new_status")));
        ns["parents"] = corvel::read_only_property("parents", kParentsDoc, &parents);
        ns["component_type"] =
            corvel::read_only_property("component_type", kComponentTypeDoc, &component_type);
        ns["use_diskcache"] = read_write(
            "use_diskcache", kUseDiskcacheDoc,
            [](Self self) { return attr_get(self, kMetadataField).attr("diskcache"); },
            corvel::function("use_diskcache", corvel::from_args, kUseDiskcacheSetDoc,
                             &set_use_diskcache, py::arg("self"), py::arg("value")));
        ns["remote_config"] = read_write(
            "remote_config", kRemoteConfigDoc,
            [](Self self) { return attr_get(self, kMetadataField).attr("remoteExecution"); },
            corvel::function("remote_config", corvel::from_args, kRemoteConfigSetDoc,
                             &set_remote_config, py::arg("self"), py::arg("value")));
        ns["diskcache_dir"] =
            corvel::read_only_property("diskcache_dir", kDiskcacheDirDoc, &diskcache_dir);
        ns["spill_phase"] =
            corvel::read_only_property("spill_phase", kSpillPhaseDoc, &spill_phase_view);
        ns["module_statements"] = corvel::read_only_property(
            "module_statements", kModuleStatementsDoc, &module_statements_view);
        ns["non_module_outputs"] = corvel::read_only_property(
            "non_module_outputs", kNonModuleOutputsDoc, &non_module_outputs_view);
        ns["outputs"] = corvel::read_only_property("outputs", kOutputsDoc, &outputs_view);
        ns["last_output"] = corvel::read_only_property("last_output", nullptr, &last_output_view);
        ns["captured"] = corvel::read_only_property("captured", kCapturedDoc, &captured_view);
        ns["exception_msg"] =
            corvel::read_only_property("exception_msg", kExceptionMsgDoc, &exception_msg_view);
        ns["exception"] = corvel::read_only_property("exception", kExceptionDoc, &exception_view);
        ns["add_parent"] = corvel::method("add_parent", corvel::from_args, kAddParentDoc,
                                          &add_parent, py::arg("identifier"), py::arg("name"));
        ns["remove_parent"] = corvel::method("remove_parent", corvel::from_args, kRemoveParentDoc,
                                             &remove_parent, py::arg("identifier"));
        ns["from_model"] = store["from_model"];
        ns["to_model"] = store["to_model"];
        ns["load_memory_cache"] =
            corvel::method("load_memory_cache", corvel::from_args, kLoadMemoryCacheDoc,
                           &load_memory_cache, py::arg("cache"));
        ns["clear_memory_cache"] = corvel::method("clear_memory_cache", corvel::from_args,
                                                  kClearMemoryCacheDoc, &clear_memory_cache);
        ns["load_diskcache"] =
            corvel::method("load_diskcache", corvel::from_args, kLoadDiskcacheDoc, &load_diskcache,
                           py::arg("cache_dir"));
        ns["clear_diskcache"] =
            corvel::method("clear_diskcache", corvel::from_args, kClearDiskcacheDoc,
                           &clear_diskcache, py::arg("rmtree") = false);
        ns["write_diskcache"] = store["write_diskcache"];
        ns["join_diskcache_task"] = store["join_diskcache_task"];
        ns["cancel_diskcache_task"] = store["cancel_diskcache_task"];
        ns["clear_cache"] =
            corvel::method("clear_cache", corvel::from_args, kClearCacheDoc, &clear_cache);
        ns["show_last_output"] = corvel::method("show_last_output", corvel::from_args,
                                                kShowLastOutputDoc, &show_last_output);
        ns["show_captured"] =
            corvel::method("show_captured", corvel::from_args, kShowCapturedDoc, &show_captured);
        ns["show_exception_msg"] = corvel::method("show_exception_msg", corvel::from_args,
                                                  kShowExceptionMsgDoc, &show_exception_msg);
        ns["handle_error"] = corvel::method("handle_error", corvel::from_args, kHandleErrorDoc,
                                            &handle_error, py::arg("exc"));
        ns["execute"] =
            corvel::method("execute", corvel::from_args, kExecuteDoc, &execute,
                           py::arg("module_statements") = none, py::arg("non_module_inputs") = none,
                           py::arg("parameters") = none, py::arg("send_to_front") = true,
                           py::arg("verbose") = false);
        ns["execute_async"] = store["execute_async"];
        ns["_write_diskcache"] = store["_write_diskcache"];
        ns["_execute_async_result"] = store["_execute_async_result"];
    });
    m.attr(kClassName) = cls;
}

// The module's imports and its private state (graph_node.hpp), set on the module once.
void import_names(py::module_& m) {
    auto from = [&](const char* module, const corvel::Name& name) {
        corvel::attr_set(m, name, py::module_::import(module).attr(name.handle()));
    };
    for (const corvel::Name* name : {&kMultiprocessing, &kOs, &kPickle, &kShutil, &kSignal,
                                     &kSqlite3, &kSys, &kTraceback, &kCloudpickle}) {
        corvel::attr_set(m, *name, py::module_::import(name->text()));
    }
    from("IPython.core.interactiveshell", kInteractiveShell);
    from("corvel_core.capture", kCapturedIO);
    from("corvel_core.common.utils", kFormatCode);
    from("corvel_core.contrib", kDiskcache);
    from("corvel_core.executors", kRemoteNodeRunner);
    from("corvel_core.executors.node_runner", kExecuteInProcess);
    from("corvel_core.executors.node_runner", kExecuteInShell);
    from("corvel_core.executors.utils", kParseLastExpr);
    for (const corvel::Name* name :
         {&kShellLauncher, &kGetIpythonShell, &kIsIoRedirected, &kIsZmqShell}) {
        from("corvel_core.ipython", *name);
    }
    for (const corvel::Name* name : {&kNodePhase, &kSpillPhase, &kPipelineError}) {
        from("corvel_core.misc", *name);
    }
    for (const corvel::Name* name :
         {&kCacheModel, &kCapturedModel, &kMetadataModel, &kComponentModel, &kSummaryModel,
          &kRequestModel, &kResponseModel}) {
        from("corvel_core.misc.models", *name);
    }
    // Names that only say what the members take and give (annotations): the code reads none
    // of them, so setting them changes nothing.
    m.attr("Process") = m.attr("multiprocessing").attr("Process");
    for (const char* name : {"TYPE_CHECKING", "Any", "Dict", "List", "Optional"}) {
        m.attr(name) = py::module_::import("typing").attr(name);
    }
    m.attr("CorvelComponentRemoteConfigModel") =
        py::module_::import("corvel_core.misc.models").attr("CorvelComponentRemoteConfigModel");
    // The module's private state. The state lock comes first in the lock order: no store lock
    // is ever waited for while it is held (graph_node.hpp, "Lock order").
    py::module_ threading = py::module_::import("threading");
    py::object state_lock = threading.attr("RLock")();
    corvel::attr_set(m, kStateLock, state_lock);
    corvel::attr_set(m, kStoreWorkDone, threading.attr("Condition")(state_lock));
    corvel::attr_set(m, kPendingStoreWork, py::dict());
    corvel::attr_set(m, kOpenStores, threading.attr("local")());
    corvel::attr_set(m, kStoreLockHolders, py::dict());
    corvel::attr_set(m, kLiveComponents, py::module_::import("weakref").attr("WeakSet")());
    // Registered after multiprocessing's own exit handler exists, so that it runs before it
    // (exit handlers run last registered first).
    py::module_::import("multiprocessing.util");
    corvel::def(m, "_drop_stores_at_exit", corvel::from_args, kDropStoresAtExitDoc,
                &drop_stores_at_exit);
    py::module_::import("atexit").attr("register")(m.attr("_drop_stores_at_exit"));
    corvel::def(m, kOnShellExit.text(), corvel::from_args, kOnShellExitDoc, &on_shell_exit,
                py::arg("change"));
}

}  // namespace

// ---- helpers shared with graph_node_store.cpp ---------------------------------------------

py::object stamp_nonce(py::handle self) {
    py::object stamp = stamp_of(self);
    return stamp.is_none() ? stamp : py::object(stamp[py::int_(0)]);
}

void record_store_file(py::handle self, py::handle directory) {
    py::object place = store_file_id(directory);
    py::object none = py::none();
    attr_set(self, kDiskcacheStampField,
             py::make_tuple(stamp_nonce(self), place.is_none() ? none : place[py::int_(0)],
                            place.is_none() ? none : place[py::int_(1)]));
}

void remember_store_dir(py::handle self, py::handle directory, bool made) {
    py::object dirs = corvel::attr_or(self, kDiskcacheDirsField.text(), py::none());
    if (!PyDict_Check(dirs.ptr())) {
        dirs = py::dict();
        attr_set(self, kDiskcacheDirsField, dirs);
    }
    const int known = PyDict_Contains(dirs.ptr(), directory.ptr());
    if (known < 0) throw py::error_already_set();
    if (!known) dirs[directory] = py::bool_(made);
}

py::object node_phase(const corvel::Name& member) { return attr_get(global(kNodePhase), member); }

py::object spill_phase(const corvel::Name& member) { return attr_get(global(kSpillPhase), member); }

bool status_is(py::handle self, const corvel::Name& member) {
    return attr_get(self, kStatus).equal(node_phase(member));
}

py::object concat(py::handle a, py::handle b) {
    PyObject* out = PyUnicode_Concat(a.ptr(), b.ptr());
    if (out == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(out);
}

void require_exact_str(py::handle value, const char* argument) {
    if (!PyUnicode_CheckExact(value.ptr())) {
        corvel::raise_type_error(std::string(argument) + " must be a str, not " +
                                 corvel::type_name(value));
    }
}

py::object outputs_substore_dir(py::handle directory) {
    return global(kOs).attr("path").attr("join")(directory, kOutputsSubstore);
}

void report_error(py::handle self, py::error_already_set& error) {
    corvel::while_handling(error, [&] {
        attr_get(self, kHandleError)(error.value());
        return py::object(py::none());
    });
}

void end_failed(py::handle self, py::error_already_set& error, const char* where) {
    try {
        report_error(self, error);
        if (attr_get(self, kStatusField).equal(node_phase(kFailed))) return;
    } catch (py::error_already_set& unrecorded) {
        unrecorded.discard_as_unraisable(where);
    }
    try {
        locked([&] {
            attr_set(self, kStatusField, node_phase(kFailed));
            attr_set(self, kExceptionMsgField, formatted_lines(error));
        });
    } catch (py::error_already_set& last) {
        last.discard_as_unraisable(where);
    }
}

std::pair<bool, py::object> ping_answer(py::handle runner) {
    py::object answer = runner.attr("ping")();
    auto not_a_pair = [&] { corvel::raise_value_error(kNotAPairMsg + corvel::type_name(answer)); };
    PyObject* items = PyObject_GetIter(answer.ptr());
    if (items == nullptr) {
        // Only "cannot be iterated" is what the ValueError says in its place.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        not_a_pair();
    }
    py::object iterator = py::reinterpret_steal<py::object>(items);
    PyObject* pair = PySequence_Tuple(iterator.ptr());
    if (pair == nullptr) throw py::error_already_set();
    py::tuple both = py::reinterpret_steal<py::tuple>(pair);
    if (PyTuple_GET_SIZE(both.ptr()) != 2) not_a_pair();
    return {corvel::truthy(both[0]), both[1]};
}

void raise_unanswered_ping(py::handle message) {
    corvel::raise(PyExc_RuntimeError, concat(py::str(kRemoteRunnerMsg), format_text(message)));
}

// ---- the state lock ---------------------------------------------------------------------------

StateLock::StateLock() : lock_(global(kStateLock)) {
    PyObject* taken = PyObject_CallMethodNoArgs(lock_.ptr(), kAcquire.ptr());
    if (taken == nullptr) throw py::error_already_set();
    Py_DECREF(taken);
    ++state_lock_depth;
}

StateLock::~StateLock() {
    --state_lock_depth;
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
    if (after_lock_work == nullptr) {
        after_lock_work = &work_;
        outermost_ = true;
    }
}

AfterStateLock::~AfterStateLock() {
    if (!outermost_) return;
    // The locked body failed: its clearings are dropped (the component reads none of those
    // stores any more) and whoever waits for them is let go.
    after_lock_work = nullptr;
    if (!work_) return;
    py::object work = std::move(work_);
    for (py::handle plan : py::reinterpret_borrow<py::list>(work)) finish_clearing(plan);
}

void AfterStateLock::run() {
    if (!outermost_) return;
    // The work below takes the lock again: what it decides there is its own.
    outermost_ = false;
    after_lock_work = nullptr;
    if (!work_) return;
    py::list work = py::reinterpret_steal<py::list>(work_.release());
    const Py_ssize_t n = static_cast<Py_ssize_t>(work.size());
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object plan = work[i];
        try {
            run_clearing(plan);
        } catch (...) {
            // The first failure goes on; what was still to run is dropped.
            for (Py_ssize_t j = i; j < n; ++j) finish_clearing(work[j]);
            throw;
        }
        finish_clearing(plan);
    }
}

// Called by clear_diskcache under the state lock: counts the clearing as pending for its
// component and hands it to the thread's outermost locked().
void defer_clearing(py::handle plan) {
    // Every hold of the state lock is a locked() with its list (StateLock is made nowhere else).
    if (after_lock_work == nullptr) throw std::logic_error("state lock held outside locked()");
    py::object pending = global(kPendingStoreWork);
    py::object key = identity_key(py::reinterpret_borrow<py::tuple>(plan)[0]);
    pending[key] = py::int_(pending_count(pending, key) + 1);
    if (!*after_lock_work) *after_lock_work = py::list();
    py::reinterpret_borrow<py::list>(*after_lock_work).append(plan);
}

void await_store_work(py::handle self) {
    if (StateLock::held_here()) return;
    py::object key = identity_key(self);
    auto pending_now = [&] {
        const int found = PyDict_Contains(global(kPendingStoreWork).ptr(), key.ptr());
        if (found < 0) throw py::error_already_set();
        return found == 1;
    };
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

py::dict component_metadata_map(py::handle self) {
    py::dict meta;
    meta[kComponentId] = attr_get(self, kId);
    meta[kComponentName] = attr_get(self, kName);
    return meta;
}

void check_run_maps(py::handle module_statements, py::handle non_module_inputs,
                    py::handle parameters) {
    corvel::require_dict_or_none(module_statements, "module_statements");
    corvel::require_dict_or_none(non_module_inputs, "non_module_inputs");
    corvel::require_dict_or_none(parameters, "parameters");
}

py::object prepare_run(py::handle self, py::object module_statements, py::object non_module_inputs,
                       py::object parameters) {
    if (module_statements.is_none()) module_statements = py::dict();
    if (non_module_inputs.is_none()) non_module_inputs = py::dict();
    locked([&] {
        attr_set(self, kStatus, node_phase(kRunning));
        // A new list per run: the asynchronous road tells a superseded run by this object.
        py::list lines;
        for (py::handle item : corvel::snapshot_items(module_statements)) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            py::object symbol = format_text(pair[0]);
            py::object statement = format_text(pair[1]);
            const int dotted = PySequence_Contains(symbol.ptr(), py::str(".").ptr());
            if (dotted < 0) throw py::error_already_set();
            if (dotted) {
                lines.append(statement);
            } else {
                lines.append(py::str(symbol) + py::str(" = ") + py::str(statement));
            }
        }
        attr_set(self, kImportStatementsField, lines);
        PyObject* names = PySequence_List(non_module_inputs.ptr());
        if (names == nullptr) throw py::error_already_set();
        attr_set(self, kInputNamesField, py::reinterpret_steal<py::object>(names));
    });
    return global(kRequestModel)(py::arg("cell_code") = attr_get(self, kCellCode),
                                 py::arg("module_statements") = module_statements,
                                 py::arg("non_module_inputs") = non_module_inputs,
                                 py::arg("parameters") = parameters);
}

void send_front_message(py::handle self, const char* msg_type,
                        const std::function<py::dict()>& content) {
    if (py::object shell = front_end_shell(self)) send_through_hook(shell, msg_type, content());
}

void show_stderr_item(py::handle self, py::handle text) {
    py::list items;
    items.append(global(kCapturedModel)(py::arg("type") = "stream", py::arg("name") = "stderr",
                                        py::arg("text") = text));
    replay(self, items);
}

[[noreturn]] void refuse_kind(const std::string& what, const char* kind, py::handle given) {
    corvel::raise_type_error(what + kMustBe + kind + kNot + corvel::type_name(given));
}

void require_record(py::handle value, const corvel::Name& cls, const char* what, const char* kind,
                    bool none_ok) {
    if (none_ok && value.is_none()) return;
    if (!corvel::is_instance(value, global(cls))) refuse_kind(what, kind, value);
}

void require_list_of(py::handle value, py::handle item_type, const char* what, const char* kind,
                     const char* item_kind, bool none_ok) {
    if (none_ok && value.is_none()) return;
    if (!PyList_Check(value.ptr())) refuse_kind(what, kind, value);
    // An isinstance test may run Python code (a metaclass's own check) that changes the list:
    // each item is held while it is tested, and the size is read again for the next.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.ptr()); ++i) {
        py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(value.ptr(), i));
        if (!corvel::is_instance(item, item_type)) {
            refuse_kind(std::string(what) + "[" + std::to_string(i) + "]", item_kind, item);
        }
    }
}

py::object response_result(py::handle response, const char* what) {
    require_record(response, kResponseModel, what, kResponseKind, false);
    return attr_get(response, kResult);
}

void take_result(py::handle self, py::object cache) {
    locked([&] {
        attr_get(self, kLoadMemoryCache)(py::arg("cache") = cache);
        attr_get(self, kClearDiskcache)();
        send_front_message(self, "execute_input", [&] {
            py::object shell = attr_get(self, kShellField);
            py::dict metadata;
            metadata[kComponentId] = attr_get(self, kIdField);
            py::dict content;
            content["code"] = attr_get(self, kCellCode);
            content["execution_count"] = shell.attr("execution_count");
            content["metadata"] = metadata;
            return content;
        });
    });
}

}  // namespace corvel_graph_node

PYBIND11_MODULE(graph_node, m) {
    using namespace corvel_graph_node;
    import_names(m);
    m.attr("EXC_LINE_LENGTH") = py::int_(kExcLineLength);
    m.attr("EXC_TRACEBACK") = py::str(kExcTraceback);
    def_store_functions(m);
    register_graph_node(m);
}

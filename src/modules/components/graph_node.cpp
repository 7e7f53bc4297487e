// The code-cell component: one notebook cell as a node of a pipeline graph. Its identity and
// settings, its status machine and front-end messages, its results in memory and their views,
// the loading and clearing of its disk store and its synchronous execution live here; the disk
// store's writer, the stored form and the asynchronous road are graph_node_store.cpp's.
#include <corvel/support/pybind.hpp>

#include <corvel/support/classes.hpp>
#include <corvel/support/constructor.hpp>
#include <corvel/support/context.hpp>
#include <corvel/support/errors.hpp>
#include <corvel/support/modules.hpp>
#include <corvel/support/safety.hpp>
#include <corvel/support/values.hpp>

#include "graph_node.hpp"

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
constexpr const char* kRemoteRunnerMsg = "An error occurred creating CorvelRemoteNodeRunner: ";
constexpr const char* kInterruptedMsg = "Interrupted at component '";
// What the standard traceback formatter shows for an exception whose str() fails.
constexpr const char* kStrFailed = "<exception str() failed>";
constexpr const char* kNestedRunMsg1 = "Component '";
constexpr const char* kNestedRunMsg2 =
    "' was not run: its shell is running a cell now, and a cell cannot run a component on the "
    "shell that runs it.";

// The module that runs cells, and its table of the shells it is running a cell on.
constexpr const char* kRunRoutinesModule = "corvel_core.executors.node_runner.run_routines";
constexpr const char* kShellsRunning = "_shells_running";

constexpr const char* kRed = "\033[0;31m";
constexpr const char* kReset = "\033[0m";
constexpr const char* kErrorLabel = "\033[0;31mCorvelPipelineError\033[0m: ";

constexpr const char* kComponentId = "component_id";
constexpr const char* kComponentName = "component_name";

// ---- small helpers -------------------------------------------------------------------------

py::object field(py::handle self, const char* name) { return self.attr(name); }
void set_field(py::handle self, const char* name, py::handle value) {
    corvel::attach(self, name, value);
}

bool equal(py::handle a, py::handle b) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// python -O turns the interpreter's assertions off, and with them these checks.
bool assertions_enabled() { return Py_OptimizeFlag == 0; }

void require_exact_str(py::handle value, const char* argument) {
    if (!PyUnicode_CheckExact(value.ptr())) {
        corvel::raise_type_error(std::string(argument) + " must be a str, not " +
                                 corvel::type_name(value));
    }
}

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

py::object format_text(py::handle value) {
    PyObject* out = PyObject_Format(value.ptr(), nullptr);
    if (out == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(out);
}

bool status_is(const Deps& d, py::handle self, const char* name) {
    return equal(self.attr("status"), node_phase(d, name));
}

py::object outputs_substore_dir(const Deps& d, py::handle directory) {
    return d.os.attr("path").attr("join")(directory, kOutputsSubstore);
}

// ---- construction and identity -------------------------------------------------------------

void init(const Deps& d, py::object self, py::object identifier, py::object name, py::object code,
          py::object metadata, py::object ipython_shell) {
    require_exact_str(identifier, "identifier");
    require_exact_str(name, "name");
    require_exact_str(code, "code");
    if (assertions_enabled()) {
        py::object qualname = py::type::handle_of(self).attr("__qualname__");
        if (!corvel::truthy(qualname.attr("startswith")(kClassPrefix))) {
            corvel::raise_assertion_error(kClassNameMsg);
        }
    }
    if (metadata.is_none()) {
        metadata = d.CorvelComponentMetadataModel(py::arg("componentType") = "GraphNode");
    }
    py::object shell = ipython_shell;
    if (shell.is_none()) {
        if (!d.get_ipython_shell().is_none()) {
            shell = d.get_ipython_shell();
        } else {
            // No shell in this process yet: start the kernel application here and hand the
            // interpreter's own streams back, so the caller's output stays where it was.
            py::object app = d.CorvelIPShellLauncher.attr("instance")();
            app.attr("initialize")();
            app.attr("reset_io")();
            shell = app.attr("shell");
        }
    }
    py::object none = py::none();
    set_field(self, "_id", identifier);
    set_field(self, "_name", name);
    set_field(self, "_cell_code", code);
    set_field(self, "_metadata", metadata);
    set_field(self, "_ipython_shell", shell);
    set_field(self, "_status", node_phase(d, "INVALID"));
    set_field(self, "_parents", py::dict());
    set_field(self, "_module_statements", none);
    set_field(self, "_non_module_outputs", none);
    set_field(self, "_last_output", none);
    set_field(self, "_captured", none);
    set_field(self, "_exception_msg", none);
    set_field(self, "_diskcache_dir", none);
    set_field(self, "_diskcache_task", none);
    set_field(self, "_spill_phase", spill_phase(d, "UNCACHED"));
    set_field(self, "_import_statements", none);
    set_field(self, "_non_module_inputs_names", none);
    set_field(self, "_non_module_outputs_names", none);
    set_field(self, "_outputs_summary", none);
}

void finalise(py::object self) {
    try {
        self.attr("clear_diskcache")(py::arg("rmtree") = true);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

void set_name(py::object self, py::object new_name) {
    require_exact_str(new_name, "new_name");
    if (equal(new_name, field(self, "_name"))) return;
    set_field(self, "_name", new_name);
}

void set_cell_code(const Deps& d, py::object self, py::object new_cell_code) {
    require_exact_str(new_cell_code, "new_cell_code");
    StateLock guard(d);
    if (equal(new_cell_code, field(self, "_cell_code"))) return;
    set_field(self, "_cell_code", new_cell_code);
    self.attr("status") = node_phase(d, "INVALID");
}

py::object last_expr(const Deps& d, py::object self) {
    py::object formatted = d.format_code(field(self, "_cell_code"));
    py::object pair = d.parse_last_expr_from_code(formatted);
    if (!PyTuple_Check(pair.ptr()) || PyTuple_GET_SIZE(pair.ptr()) != 2) {
        corvel::raise_value_error("parse_last_expr_from_code must return a pair, not " +
                                  corvel::type_name(pair));
    }
    py::object first = py::reinterpret_borrow<py::tuple>(pair)[0];
    if (!first.is_none() && !PyUnicode_Check(first.ptr())) {
        corvel::raise_type_error("the last expression must be a str or None, not " +
                                 corvel::type_name(first));
    }
    return first;
}

// ---- settings and parents ------------------------------------------------------------------

void set_metadata(const Deps& d, py::object self, py::object new_metadata) {
    py::object current = field(self, "_metadata");
    if (equal(current, new_metadata)) return;
    if (new_metadata.is_none()) new_metadata = d.CorvelComponentMetadataModel();
    py::object current_remote = current.attr("remoteExecution");
    if (new_metadata.attr("remoteExecution").is_none() && !current_remote.is_none()) {
        new_metadata.attr("remoteExecution") = current_remote;
    }
    // Switching the disk cache off here must empty the store as the use_diskcache switch
    // does; otherwise switching it on again would serve an older run's results.
    if (corvel::truthy(current.attr("diskcache")) &&
        !corvel::truthy(new_metadata.attr("diskcache"))) {
        self.attr("clear_diskcache")();
    }
    set_field(self, "_metadata", new_metadata);
}

py::list parents(py::object self) {
    py::list out;
    for (py::handle item : corvel::snapshot_items(field(self, "_parents"))) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::dict entry;
        entry["id"] = pair[0];
        entry["name"] = pair[1];
        out.append(entry);
    }
    return out;
}

py::object component_type(py::object self) {
    py::object value = field(self, "_metadata").attr("componentType");
    if (!value.is_none() && !PyUnicode_Check(value.ptr())) {
        corvel::raise_type_error("componentType must be a str or None, not " +
                                 corvel::type_name(value));
    }
    return value;
}

void set_use_diskcache(py::object self, py::object value) {
    py::object metadata = field(self, "_metadata");
    if (equal(metadata.attr("diskcache"), value)) return;
    if (!corvel::truthy(value)) self.attr("clear_diskcache")();
    metadata.attr("diskcache") = value;
}

void set_remote_config(py::object self, py::object value) {
    py::object metadata = field(self, "_metadata");
    if (equal(metadata.attr("remoteExecution"), value)) return;
    metadata.attr("remoteExecution") = corvel::truthy(value) ? value : py::object(py::none());
}

py::object diskcache_dir(py::object self) {
    if (!corvel::truthy(self.attr("use_diskcache"))) return py::none();
    py::object value = field(self, "_diskcache_dir");
    if (!value.is_none() && !PyUnicode_Check(value.ptr())) {
        corvel::raise_type_error("_diskcache_dir must be a str or None, not " +
                                 corvel::type_name(value));
    }
    return value;
}

void add_parent(const Deps& d, py::object self, py::object identifier, py::object name) {
    require_exact_str(identifier, "identifier");
    require_exact_str(name, "name");
    StateLock guard(d);
    py::object table = field(self, "_parents");
    const int known = PySequence_Contains(table.ptr(), identifier.ptr());
    if (known < 0) throw py::error_already_set();
    if (!known) self.attr("status") = node_phase(d, "INVALID");
    table[identifier] = name;
}

bool remove_parent(const Deps& d, py::object self, py::object identifier) {
    require_exact_str(identifier, "identifier");
    StateLock guard(d);
    py::object table = field(self, "_parents");
    const int known = PySequence_Contains(table.ptr(), identifier.ptr());
    if (known < 0) throw py::error_already_set();
    if (!known) return false;
    self.attr("status") = node_phase(d, "INVALID");
    if (PyObject_DelItem(table.ptr(), identifier.ptr()) != 0) throw py::error_already_set();
    return true;
}

// ---- status machine ------------------------------------------------------------------------

void set_status(const Deps& d, py::object self, py::object new_status) {
    // A member of the enumeration itself passes; a member of another enumeration is refused
    // as no valid status, and a value that is no enumeration member at all is the wrong type.
    // The enumeration's own membership test is not asked: for a plain value it warns that its
    // answer will change, and the answer it changes to would let a member's bare value in.
    if (assertions_enabled() &&
        Py_TYPE(new_status.ptr()) != (PyTypeObject*)d.CorvelNodePhase.ptr()) {
        PyTypeObject* enum_meta = Py_TYPE(d.CorvelNodePhase.ptr());
        const int is_member =
            PyObject_IsInstance((PyObject*)Py_TYPE(new_status.ptr()), (PyObject*)enum_meta);
        if (is_member < 0) throw py::error_already_set();
        if (!is_member) {
            auto qualname = [](py::handle type) {
                return type.attr("__qualname__").cast<std::string>();
            };
            corvel::raise_type_error("unsupported operand type(s) for 'in': '" +
                                     qualname((PyObject*)Py_TYPE(new_status.ptr())) + "' and '" +
                                     qualname((PyObject*)enum_meta) + "'");
        }
        corvel::raise_assertion_error(format_text(new_status).cast<std::string>() +
                                      kInvalidStatusMsg);
    }
    StateLock guard(d);
    if (equal(new_status, field(self, "_status"))) return;
    if (!equal(new_status, node_phase(d, "SUCCESSFUL"))) {
        if (equal(new_status, node_phase(d, "INVALID"))) {
            // Refused before anything is cleared when the call comes from inside this
            // component's own disk-cache write.
            refuse_reentrant_store_call(d, field(self, "_id"));
            self.attr("clear_cache")();
        } else if (equal(new_status, node_phase(d, "RUNNING"))) {
            send_front_message(d, self, "status", [&] {
                py::dict metadata;
                metadata[kComponentId] = field(self, "_id");
                py::dict content;
                content["execution_state"] = "busy";
                content["metadata"] = metadata;
                return content;
            });
        }
        py::object none = py::none();
        set_field(self, "_import_statements", none);
        set_field(self, "_non_module_inputs_names", none);
        set_field(self, "_non_module_outputs_names", none);
        set_field(self, "_outputs_summary", none);
    }
    set_field(self, "_status", new_status);
}

// ---- result views --------------------------------------------------------------------------

py::object spill_phase_view(const Deps& d, py::object self) {
    if (!status_is(d, self, "SUCCESSFUL")) return spill_phase(d, "UNCACHED");
    if (!corvel::truthy(self.attr("use_diskcache"))) return spill_phase(d, "UNCACHED");
    if (self.attr("diskcache_dir").is_none()) return spill_phase(d, "UNCACHED");
    return field(self, "_spill_phase");
}

bool cached(const Deps& d, py::object self) {
    return equal(self.attr("spill_phase"), spill_phase(d, "CACHED"));
}

// Reading never creates a store: a directory that is gone holds nothing.
py::object read_main_store(const Deps& d, py::handle directory, const char* key) {
    if (directory.is_none()) return py::none();
    return with_existing_store(d, directory, py::none(), [&](py::object store) {
        return store.attr("get")(key, py::arg("default") = py::none());
    });
}

py::object module_statements_view(const Deps& d, py::object self) {
    if (!status_is(d, self, "SUCCESSFUL")) return py::none();
    if (cached(d, self)) {
        return require_dict_result(
            read_main_store(d, self.attr("diskcache_dir"), "module_statements"),
            "module_statements");
    }
    return require_dict_result(field(self, "_module_statements"), "module_statements");
}

py::object non_module_outputs_view(const Deps& d, py::object self) {
    if (!status_is(d, self, "SUCCESSFUL")) return py::none();
    if (cached(d, self)) {
        py::dict values;
        with_existing_store(d, outputs_substore_dir(d, self.attr("diskcache_dir")), py::none(),
                            [&](py::object store) {
                                for (py::handle key : store.attr("iterkeys")()) {
                                    values[key] = store.attr("get")(py::arg("key") = key);
                                }
                                return py::object(py::none());
                            });
        if (values.empty()) return py::none();
        return std::move(values);
    }
    return require_dict_result(field(self, "_non_module_outputs"), "non_module_outputs");
}

py::object outputs_view(const Deps& d, py::object self) {
    if (!status_is(d, self, "SUCCESSFUL")) return py::none();
    py::object statements = self.attr("module_statements");
    py::object others = self.attr("non_module_outputs");
    py::dict out;
    if (!statements.is_none()) {
        // Module statements are evaluated in this module's own globals, never the user's.
        for (py::handle item : corvel::snapshot_items(statements)) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            out[pair[0]] = d.eval(pair[1], d.module_globals);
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

py::object last_output_view(const Deps& d, py::object self) {
    if (!status_is(d, self, "SUCCESSFUL")) return py::none();
    if (cached(d, self)) return read_main_store(d, field(self, "_diskcache_dir"), "last_output");
    return field(self, "_last_output");
}

py::object captured_view(const Deps& d, py::object self) {
    if (!status_is(d, self, "SUCCESSFUL") && !status_is(d, self, "FAILED")) return py::none();
    if (cached(d, self)) {
        return require_list_result(read_main_store(d, field(self, "_diskcache_dir"), "captured"),
                                   "captured");
    }
    return require_list_result(field(self, "_captured"), "captured");
}

py::object exception_msg_view(const Deps& d, py::object self) {
    if (!status_is(d, self, "FAILED")) return py::none();
    return require_list_result(field(self, "_exception_msg"), "exception_msg");
}

py::object exception_view(const Deps& d, py::object self) {
    if (self.attr("exception_msg").is_none()) return py::none();
    return d.CorvelPipelineError(py::arg("picked_stb") = self.attr("exception_msg"),
                                 py::arg("ipython_shell") = field(self, "_ipython_shell"));
}

// ---- memory cache --------------------------------------------------------------------------

void load_memory_cache(const Deps& d, py::object self, py::object cache) {
    StateLock guard(d);
    py::object none = py::none();
    py::object lines = cache.attr("exception_msg");
    if (!lines.is_none()) {
        set_field(self, "_module_statements", none);
        set_field(self, "_non_module_outputs", none);
        set_field(self, "_last_output", none);
        set_field(self, "_captured", none);
        set_field(self, "_exception_msg", lines);
        set_field(self, "_import_statements", none);
        set_field(self, "_non_module_inputs_names", none);
        set_field(self, "_non_module_outputs_names", none);
        set_field(self, "_outputs_summary", none);
        set_field(self, "_status", node_phase(d, "FAILED"));
        return;
    }
    py::object outputs = cache.attr("non_module_outputs");
    set_field(self, "_module_statements", cache.attr("module_statements"));
    set_field(self, "_non_module_outputs", outputs);
    set_field(self, "_last_output", cache.attr("last_output"));
    set_field(self, "_captured", cache.attr("captured"));
    set_field(self, "_exception_msg", none);
    PyObject* names = PySequence_List(outputs.attr("keys")().ptr());
    if (names == nullptr) throw py::error_already_set();
    set_field(self, "_non_module_outputs_names", py::reinterpret_steal<py::object>(names));
    set_field(self, "_outputs_summary", cache.attr("outputs_summary"));
    set_field(self, "_status", node_phase(d, "SUCCESSFUL"));
}

void clear_memory_cache(py::object self) {
    py::object none = py::none();
    set_field(self, "_module_statements", none);
    set_field(self, "_non_module_outputs", none);
    set_field(self, "_last_output", none);
    set_field(self, "_captured", none);
    set_field(self, "_exception_msg", none);
}

void clear_cache(const Deps& d, py::object self) {
    refuse_reentrant_store_call(d, field(self, "_id"));
    self.attr("clear_memory_cache")();
    self.attr("clear_diskcache")();
}

// ---- disk store: loading and clearing -------------------------------------------------------

bool load_diskcache(const Deps& d, py::object self, py::object cache_dir) {
    require_exact_str(cache_dir, "cache_dir");
    if (!corvel::truthy(self.attr("use_diskcache"))) return false;
    py::object path = d.os.attr("path");
    if (!corvel::truthy(path.attr("exists")(cache_dir))) return false;
    if (!corvel::truthy(path.attr("isdir")(cache_dir))) return false;

    // The main store stays open from its checks to the push, and the sub-store from its key
    // list to the push: the reads of one load share them instead of opening each again.
    return corvel::truthy(with_store_scope(d, cache_dir, [&](py::object store) {
        py::object get = store.attr("get");
        py::object status = get("status", py::arg("default") = spill_phase(d, "UNCACHED"));
        if (!equal(status, spill_phase(d, "CACHED"))) return py::object(py::bool_(false));
        if (!equal(get("identifier", py::arg("default") = py::none()), field(self, "_id"))) {
            return py::object(py::bool_(false));
        }
        if (!equal(get("code", py::arg("default") = py::none()), field(self, "_cell_code"))) {
            return py::object(py::bool_(false));
        }
        py::object summary =
            get("outputs_summary", py::arg("default") = d.CorvelComponentOutputsSummaryModel());
        py::object sub_dir = outputs_substore_dir(d, cache_dir);
        // A store without its sub-store holds no other outputs; reading it makes none.
        const bool has_sub = corvel::truthy(d.os.attr("path").attr("isdir")(sub_dir));
        auto adopt = [&](py::object sub) {
            py::object names = py::list();
            if (sub) {
                PyObject* keys = PySequence_List(sub.ptr());
                if (keys == nullptr) throw py::error_already_set();
                names = py::reinterpret_steal<py::object>(keys);
            }

            StateLock guard(d);
            set_field(self, "_non_module_outputs_names", names);
            set_field(self, "_outputs_summary", summary);
            set_field(self, "_spill_phase", spill_phase(d, "CACHED"));
            set_field(self, "_diskcache_dir", cache_dir);
            self.attr("status") = node_phase(d, "SUCCESSFUL");
            py::object shell = field(self, "_ipython_shell");
            if (!shell.is_none()) {
                py::object outputs = self.attr("outputs");
                if (!outputs.is_none()) shell.attr("push")(outputs);
            }
            self.attr("clear_memory_cache")();
            return py::object(py::bool_(true));
        };
        if (!has_sub) return adopt(py::object());
        return with_store_scope(d, sub_dir, adopt);
    }));
}

void clear_diskcache(const Deps& d, py::object self, py::object rmtree) {
    if (!corvel::truthy(self.attr("use_diskcache"))) return;
    py::object directory = self.attr("diskcache_dir");
    if (directory.is_none()) return;
    py::object id = field(self, "_id");
    // From inside this component's own write the lock below would wait for ever.
    refuse_reentrant_store_call(d, id);
    const bool remove = corvel::truthy(rmtree);
    bool cleared = false, own = false;
    try {
        // Opening a store creates its directory: a directory that is gone has nothing to clear,
        // and must not come back.
        with_existing_store(d, directory, py::none(), [&](py::object store) {
            // The main store's lock first, then the sub-store's, in the writer's order: a writer
            // of this component cannot come between the identity check and the clearing.
            return with_store_lock(d, store, id, [&] {
                // A component empties only its own store (or one that names nobody): a stored
                // form or a write can name any directory.
                py::object stored =
                    store.attr("get")("identifier", py::arg("default") = py::none());
                if (!stored.is_none() && !equal(stored, id)) return py::object(py::none());
                own = !stored.is_none();
                // Not "cached" any more before anything else goes, so that a clearing cut short
                // never leaves a store that a load would take for complete.
                store.attr("delete")("status", py::arg("retry") = true);
                with_existing_store(d, outputs_substore_dir(d, directory), py::none(),
                                    [&](py::object sub) {
                                        return with_store_lock(d, sub, id, [&] {
                                            clear_locked_store(d, sub, id);
                                            return py::object(py::none());
                                        });
                                    });
                clear_locked_store(d, store, id);
                cleared = true;
                return py::object(py::none());
            });
        });
    } catch (py::error_already_set& e) {
        // A store that cannot be opened or cleared (no store could be made there, its disk is
        // full, an identifier it cannot hold as its lock's key) stays as it is, and the
        // component stays usable.
        if (!(is_store_failure(d, e) || e.matches(PyExc_UnicodeError))) throw;
    }
    if (cleared) {
        set_field(self, "_spill_phase", spill_phase(d, "UNCACHED"));
    } else if (equal(field(self, "_spill_phase"), spill_phase(d, "CACHED"))) {
        // A store it could not empty is never read as this component's results again.
        set_field(self, "_spill_phase", spill_phase(d, "UNCACHED"));
    }
    if (remove && own) {
        d.shutil.attr("rmtree")(directory, py::arg("ignore_errors") = true);
    }
}

// ---- showing results -----------------------------------------------------------------------

// Reads what `read` reads with the main store held open once for all its reads while the
// results live in the store; showing what was read happens after the store is closed.
void read_results(const Deps& d, py::object self, const std::function<void()>& read) {
    if (!cached(d, self)) {
        read();
        return;
    }
    py::object directory = field(self, "_diskcache_dir");
    // Reading never creates a store: the views find a directory that is gone empty.
    if (directory.is_none() || !corvel::truthy(d.os.attr("path").attr("isdir")(directory))) {
        read();
        return;
    }
    with_store_scope(d, directory, [&](py::object) {
        read();
        return py::object(py::none());
    });
}

void show_last_output(const Deps& d, py::object self) {
    // Read once to test it and again to show it; both reads share one opening of the store.
    py::object value, shown;
    read_results(d, self, [&] {
        value = self.attr("last_output");
        if (!value.is_none()) shown = self.attr("last_output");
    });
    if (value.is_none()) return;
    py::object shell = field(self, "_ipython_shell");
    if (corvel::truthy(d.is_zmq_ipython_shell(py::arg("ipython_shell") = shell)) &&
        corvel::truthy(d.is_io_redirected())) {
        py::object formatted = shell.attr("display_formatter").attr("format")(shown);
        py::object bundle = formatted[py::int_(0)];
        py::object hook = shell.attr("displayhook");
        py::dict metadata;
        metadata[kComponentId] = field(self, "_id");
        py::dict content;
        content["execution_count"] = shell.attr("execution_count");
        content["data"] = bundle;
        content["metadata"] = metadata;
        hook.attr("session").attr("send")(hook.attr("pub_socket"), "execute_result", content,
                                          py::arg("parent") = hook.attr("parent_header"),
                                          py::arg("ident") = py::bytes("execute_result"));
        return;
    }
    py::object out = d.sys.attr("stdout");
    out.attr("write")(py::repr(shown));
    out.attr("flush")();
}

void show_captured(const Deps& d, py::object self) {
    py::object captured;
    read_results(d, self, [&] {
        if (corvel::truthy(self.attr("captured"))) captured = self.attr("captured");
    });
    if (!captured) return;
    py::object io = d.CorvelCapturedIO(py::arg("captured") = captured,
                                       py::arg("ipython_shell") = field(self, "_ipython_shell"));
    io.attr("show")(py::arg("component_id") = field(self, "_id"));
}

void show_exception_msg(const Deps& d, py::object self) {
    if (!corvel::truthy(self.attr("exception_msg"))) return;
    py::object text = py::str("\n").attr("join")(self.attr("exception_msg"));
    py::object record = d.CorvelCapturedModel(py::arg("type") = "stream",
                                              py::arg("name") = "stderr", py::arg("text") = text);
    py::list items;
    items.append(record);
    py::object io = d.CorvelCapturedIO(py::arg("captured") = items,
                                       py::arg("ipython_shell") = field(self, "_ipython_shell"));
    io.attr("show")(py::arg("component_id") = self.attr("id"));
}

// ---- failures ------------------------------------------------------------------------------

// a + b for texts, with the interpreter's own rules (any text, lone surrogates included).
py::object concat(py::handle a, py::handle b) {
    PyObject* out = PyUnicode_Concat(a.ptr(), b.ptr());
    if (out == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(out);
}

// str(value), or the standard formatter's placeholder when the exception's own str() fails, so
// that an error with a broken text still gets its lines.
py::object exception_text(py::handle value) {
    PyObject* text = PyObject_Str(value.ptr());
    if (text != nullptr) return py::reinterpret_steal<py::object>(text);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return py::str(kStrFailed);
}

py::list error_lines(const Deps& d, py::object self, py::object exc, py::object value,
                     py::object tb) {
    py::object name = py::type::handle_of(exc).attr("__name__");
    py::object text = exception_text(value);
    if (corvel::is_instance(exc, PyExc_KeyboardInterrupt)) {
        text =
            concat(concat(py::str(kInterruptedMsg), py::str(field(self, "_name"))), py::str("'"));
    }
    py::list items = d.traceback.attr("format_exception")(
        exc, py::arg("value") = value, py::arg("tb") = tb, py::arg("chain") = true);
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

void handle_error(const Deps& d, py::object self, py::object exc) {
    if (!corvel::is_instance(exc, PyExc_BaseException)) {
        corvel::raise_type_error("exc must be an exception, not " + corvel::type_name(exc));
    }
    StateLock guard(d);
    self.attr("status") = node_phase(d, "FAILED");
    py::tuple info = d.sys.attr("exc_info")();
    py::object value = info[1], tb = info[2];
    if (info[0].is_none()) {
        // Nothing is being handled (the pool's error callback, a failed ping): the lines come
        // from the given exception itself, never from an earlier failure.
        value = exc;
        py::object own = exc.attr("__traceback__");
        tb = own;
    }
    set_field(self, "_exception_msg", error_lines(d, self, exc, value, tb));
}

// handle_error with `error` as the exception being handled, so its lines describe it.
void fail_with(py::object self, py::error_already_set& error) {
    corvel::while_handling(error, [&] {
        self.attr("handle_error")(error.value());
        return py::object(py::none());
    });
}

// ---- synchronous execution -----------------------------------------------------------------

py::object run(const Deps& d, py::object self, py::object module_statements,
               py::object non_module_inputs, py::object parameters, py::object send_to_front,
               py::object verbose) {
    py::object request = prepare_run(d, self, module_statements, non_module_inputs, parameters);
    py::object shell = field(self, "_ipython_shell");
    py::object remote = self.attr("remote_config");
    py::object response;
    if (!remote.is_none()) {
        py::object runner = d.CorvelRemoteNodeRunner(
            py::arg("identifier") = self.attr("id"), py::arg("name") = self.attr("name"),
            py::arg("backend") = remote.attr("backend"), py::arg("broker") = remote.attr("broker"));
        py::object ping = runner.attr("ping")();
        PyObject* seq = PySequence_Tuple(ping.ptr());
        if (seq == nullptr || PyTuple_GET_SIZE(seq) != 2) {
            Py_XDECREF(seq);
            PyErr_Clear();
            corvel::raise_value_error("ping() must return a pair, not " + corvel::type_name(ping));
        }
        py::tuple pair = py::reinterpret_steal<py::tuple>(seq);
        if (!corvel::truthy(pair[0])) {
            std::string message = kRemoteRunnerMsg + format_text(pair[1]).cast<std::string>();
            try {
                corvel::raise_runtime_error(message);
            } catch (py::error_already_set& error) {
                fail_with(self, error);
            }
            return py::none();
        }
        py::object payload = d.cloudpickle.attr("dumps")(request);
        py::object answer = runner.attr("execute")(
            py::arg("request") = payload, py::arg("send_to_front") = false,
            py::arg("verbose") = false, py::arg("metadata") = component_metadata_map(self));
        if (!PyBytes_Check(answer.ptr())) {
            corvel::raise_type_error("the remote execution must return bytes, not " +
                                     corvel::type_name(answer));
        }
        response = d.cloudpickle.attr("loads")(answer);
    } else {
        response = d.execute_in_shell(
            py::arg("ipython_shell") = shell, py::arg("request") = request,
            py::arg("send_to_front") = send_to_front, py::arg("verbose") = verbose,
            py::arg("metadata") = component_metadata_map(self));
    }
    take_result(d, self, response.attr("result"));

    const bool to_front = corvel::truthy(send_to_front);
    if (status_is(d, self, "FAILED")) {
        if (to_front) self.attr("show_exception_msg")();
        return py::none();
    }
    if (to_front) {
        if (!remote.is_none()) self.attr("show_captured")();
        if (corvel::truthy(d.is_io_redirected())) self.attr("show_last_output")();
    }
    if (!shell.is_none()) {
        py::object outputs = self.attr("outputs");
        if (!outputs.is_none()) shell.attr("push")(outputs);
    }
    return self.attr("last_output");
}

void mark_failed(py::object self, py::error_already_set& error) {
    try {
        fail_with(self, error);
    } catch (py::error_already_set& secondary) {
        secondary.discard_as_unraisable("marking a failed execution of a component");
    }
}

// A cell that runs a component on its own shell: the inner run would empty and refill the
// namespace that the outer run has borrowed and capture into its streams, and the inner result
// would be pushed into that namespace as the outer cell's names. Refused before the component
// changes, so neither run is touched.
void refuse_nested_run(py::object self) {
    py::object shell = field(self, "_ipython_shell");
    if (shell.is_none()) return;
    py::object running = corvel::module_global(kRunRoutinesModule, kShellsRunning);
    py::object key = py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(shell.ptr()));
    if (!key) throw py::error_already_set();
    const int busy = PySequence_Contains(running.ptr(), key.ptr());
    if (busy < 0) throw py::error_already_set();
    if (busy) {
        corvel::raise(PyExc_RuntimeError,
                      concat(concat(py::str(kNestedRunMsg1), py::str(field(self, "_name"))),
                             py::str(kNestedRunMsg2)));
    }
}

py::object execute(const Deps& d, py::object self, py::object module_statements,
                   py::object non_module_inputs, py::object parameters, py::object send_to_front,
                   py::object verbose) {
    check_run_maps(module_statements, non_module_inputs, parameters);
    refuse_nested_run(self);
    try {
        return run(d, self, module_statements, non_module_inputs, parameters, send_to_front,
                   verbose);
    } catch (py::error_already_set& error) {
        // Whatever step fails, the component ends FAILED with that error's lines, never
        // stuck in RUNNING; the error still reaches the caller.
        mark_failed(self, error);
        throw;
    } catch (py::builtin_exception& cpp_error) {
        cpp_error.set_error();
        py::error_already_set error;
        mark_failed(self, error);
        throw error;
    }
}

// ---- the class -----------------------------------------------------------------------------

using Self = py::object;

template <typename F>
py::object getter(const char* name, const char* doc, F&& f) {
    return corvel::function(name, "self", doc, std::forward<F>(f));
}

void register_graph_node(py::module_& m, const DepsPtr& dp) {
    py::dict store = store_members(dp);
    py::object none = py::none();
    auto ro = [](py::object fget, const char* doc) {
        return corvel::property(fget, py::none(), doc);
    };
    py::object cls = corvel::new_class(m, kClassName, py::tuple(), kClassDoc, [&](py::object ns) {
        ns["__init__"] = corvel::init_method(
            "self, identifier, name, code, metadata=None, ipython_shell=None", nullptr,
            [dp](Self self, py::object identifier, py::object name, py::object code,
                 py::object metadata,
                 py::object shell) { init(*dp, self, identifier, name, code, metadata, shell); },
            py::arg("identifier"), py::arg("name"), py::arg("code"), py::arg("metadata") = none,
            py::arg("ipython_shell") = none);
        ns["__del__"] = corvel::method("__del__", "self", nullptr, &finalise);
        ns["id"] = ro(getter("id", kIdDoc, [](Self self) { return field(self, "_id"); }), kIdDoc);
        ns["name"] = corvel::property(
            getter("name", kNameDoc, [](Self self) { return field(self, "_name"); }),
            corvel::function("name", "self, new_name", kNameSetDoc, &set_name), kNameDoc);
        ns["cell_code"] = corvel::property(
            getter("cell_code", kCellCodeDoc, [](Self self) { return field(self, "_cell_code"); }),
            corvel::function("cell_code", "self, new_cell_code", kCellCodeSetDoc,
                             [dp](Self self, py::object code) { set_cell_code(*dp, self, code); }),
            kCellCodeDoc);
        ns["last_expr"] =
            ro(getter("last_expr", kLastExprDoc, [dp](Self self) { return last_expr(*dp, self); }),
               kLastExprDoc);
        ns["metadata"] = corvel::property(
            getter("metadata", kMetadataDoc, [](Self self) { return field(self, "_metadata"); }),
            corvel::function(
                "metadata", "self, new_metadata=None", kMetadataSetDoc,
                [dp](Self self, py::object value) { set_metadata(*dp, self, value); },
                py::arg("self"), py::arg("new_metadata") = none),
            kMetadataDoc);
        ns["status"] = corvel::property(
            getter("status", kStatusDoc, [](Self self) { return field(self, "_status"); }),
            corvel::function("status", "self, new_status", kStatusSetDoc,
                             [dp](Self self, py::object value) { set_status(*dp, self, value); }),
            kStatusDoc);
        ns["parents"] = ro(getter("parents", kParentsDoc, &parents), kParentsDoc);
        ns["component_type"] =
            ro(getter("component_type", kComponentTypeDoc, &component_type), kComponentTypeDoc);
        ns["use_diskcache"] = corvel::property(
            getter("use_diskcache", kUseDiskcacheDoc,
                   [](Self self) { return field(self, "_metadata").attr("diskcache"); }),
            corvel::function("use_diskcache", "self, value", kUseDiskcacheSetDoc,
                             &set_use_diskcache),
            kUseDiskcacheDoc);
        ns["remote_config"] = corvel::property(
            getter("remote_config", kRemoteConfigDoc,
                   [](Self self) { return field(self, "_metadata").attr("remoteExecution"); }),
            corvel::function("remote_config", "self, value", kRemoteConfigSetDoc,
                             &set_remote_config),
            kRemoteConfigDoc);
        ns["diskcache_dir"] =
            ro(getter("diskcache_dir", kDiskcacheDirDoc, &diskcache_dir), kDiskcacheDirDoc);
        ns["spill_phase"] = ro(getter("spill_phase", kSpillPhaseDoc,
                                      [dp](Self self) { return spill_phase_view(*dp, self); }),
                               kSpillPhaseDoc);
        ns["module_statements"] =
            ro(getter("module_statements", kModuleStatementsDoc,
                      [dp](Self self) { return module_statements_view(*dp, self); }),
               kModuleStatementsDoc);
        ns["non_module_outputs"] =
            ro(getter("non_module_outputs", kNonModuleOutputsDoc,
                      [dp](Self self) { return non_module_outputs_view(*dp, self); }),
               kNonModuleOutputsDoc);
        ns["outputs"] =
            ro(getter("outputs", kOutputsDoc, [dp](Self self) { return outputs_view(*dp, self); }),
               kOutputsDoc);
        ns["last_output"] = ro(
            getter("last_output", nullptr, [dp](Self self) { return last_output_view(*dp, self); }),
            nullptr);
        ns["captured"] = ro(
            getter("captured", kCapturedDoc, [dp](Self self) { return captured_view(*dp, self); }),
            kCapturedDoc);
        ns["exception_msg"] = ro(getter("exception_msg", kExceptionMsgDoc,
                                        [dp](Self self) { return exception_msg_view(*dp, self); }),
                                 kExceptionMsgDoc);
        ns["exception"] = ro(getter("exception", kExceptionDoc,
                                    [dp](Self self) { return exception_view(*dp, self); }),
                             kExceptionDoc);
        ns["add_parent"] = corvel::method(
            "add_parent", "self, identifier, name", kAddParentDoc,
            [dp](Self self, py::object identifier, py::object name) {
                add_parent(*dp, self, identifier, name);
            },
            py::arg("identifier"), py::arg("name"));
        ns["remove_parent"] = corvel::method(
            "remove_parent", "self, identifier", kRemoveParentDoc,
            [dp](Self self, py::object identifier) { return remove_parent(*dp, self, identifier); },
            py::arg("identifier"));
        ns["from_model"] = store["from_model"];
        ns["to_model"] = store["to_model"];
        ns["load_memory_cache"] = corvel::method(
            "load_memory_cache", "self, cache", kLoadMemoryCacheDoc,
            [dp](Self self, py::object cache) { load_memory_cache(*dp, self, cache); },
            py::arg("cache"));
        ns["clear_memory_cache"] =
            corvel::method("clear_memory_cache", "self", kClearMemoryCacheDoc, &clear_memory_cache);
        ns["load_diskcache"] = corvel::method(
            "load_diskcache", "self, cache_dir", kLoadDiskcacheDoc,
            [dp](Self self, py::object cache_dir) { return load_diskcache(*dp, self, cache_dir); },
            py::arg("cache_dir"));
        ns["clear_diskcache"] = corvel::method(
            "clear_diskcache", "self, rmtree=False", kClearDiskcacheDoc,
            [dp](Self self, py::object rmtree) { clear_diskcache(*dp, self, rmtree); },
            py::arg("rmtree") = false);
        ns["write_diskcache"] = store["write_diskcache"];
        ns["join_diskcache_task"] = store["join_diskcache_task"];
        ns["cancel_diskcache_task"] = store["cancel_diskcache_task"];
        ns["clear_cache"] = corvel::method("clear_cache", "self", kClearCacheDoc,
                                           [dp](Self self) { clear_cache(*dp, self); });
        ns["show_last_output"] = corvel::method("show_last_output", "self", kShowLastOutputDoc,
                                                [dp](Self self) { show_last_output(*dp, self); });
        ns["show_captured"] = corvel::method("show_captured", "self", kShowCapturedDoc,
                                             [dp](Self self) { show_captured(*dp, self); });
        ns["show_exception_msg"] =
            corvel::method("show_exception_msg", "self", kShowExceptionMsgDoc,
                           [dp](Self self) { show_exception_msg(*dp, self); });
        ns["handle_error"] = corvel::method(
            "handle_error", "self, exc", kHandleErrorDoc,
            [dp](Self self, py::object exc) { handle_error(*dp, self, exc); }, py::arg("exc"));
        ns["execute"] = corvel::method(
            "execute",
            "self, module_statements=None, non_module_inputs=None, parameters=None, "
            "send_to_front=True, verbose=False",
            kExecuteDoc,
            [dp](Self self, py::object ms, py::object nmi, py::object params, py::object stf,
                 py::object verbose) { return execute(*dp, self, ms, nmi, params, stf, verbose); },
            py::arg("module_statements") = none, py::arg("non_module_inputs") = none,
            py::arg("parameters") = none, py::arg("send_to_front") = true,
            py::arg("verbose") = false);
        ns["execute_async"] = store["execute_async"];
        ns["_write_diskcache"] = store["_write_diskcache"];
        ns["_execute_async_result"] = store["_execute_async_result"];
    });
    m.attr(kClassName) = cls;
}

DepsPtr import_names(py::module_& m) {
    auto d = std::make_shared<Deps>();
    auto keep = [&](const char* name, py::object value) {
        m.attr(name) = value;
        return value;
    };
    d->multiprocessing = keep("multiprocessing", py::module_::import("multiprocessing"));
    d->os = keep("os", py::module_::import("os"));
    d->pickle = keep("pickle", py::module_::import("pickle"));
    d->shutil = keep("shutil", py::module_::import("shutil"));
    d->signal = keep("signal", py::module_::import("signal"));
    d->sys = keep("sys", py::module_::import("sys"));
    d->traceback = keep("traceback", py::module_::import("traceback"));
    d->Process = keep("Process", d->multiprocessing.attr("Process"));
    py::module_ typing = py::module_::import("typing");
    for (const char* name : {"TYPE_CHECKING", "Any", "Dict", "List", "Optional"}) {
        keep(name, typing.attr(name));
    }
    d->cloudpickle = keep("cloudpickle", py::module_::import("cloudpickle"));
    d->InteractiveShell =
        keep("InteractiveShell",
             py::module_::import("IPython.core.interactiveshell").attr("InteractiveShell"));
    d->CorvelCapturedIO = keep("CorvelCapturedIO",
                               py::module_::import("corvel_core.capture").attr("CorvelCapturedIO"));
    d->format_code =
        keep("format_code", py::module_::import("corvel_core.common.utils").attr("format_code"));
    d->diskcache = keep("diskcache", py::module_::import("corvel_core.contrib").attr("diskcache"));
    d->CorvelRemoteNodeRunner =
        keep("CorvelRemoteNodeRunner",
             py::module_::import("corvel_core.executors").attr("CorvelRemoteNodeRunner"));
    py::module_ node_runner = py::module_::import("corvel_core.executors.node_runner");
    d->execute_in_process = keep("execute_in_process", node_runner.attr("execute_in_process"));
    d->execute_in_shell = keep("execute_in_shell", node_runner.attr("execute_in_shell"));
    d->parse_last_expr_from_code =
        keep("parse_last_expr_from_code",
             py::module_::import("corvel_core.executors.utils").attr("parse_last_expr_from_code"));
    py::module_ ipython = py::module_::import("corvel_core.ipython");
    d->CorvelIPShellLauncher = keep("CorvelIPShellLauncher", ipython.attr("CorvelIPShellLauncher"));
    d->get_ipython_shell = keep("get_ipython_shell", ipython.attr("get_ipython_shell"));
    d->is_io_redirected = keep("is_io_redirected", ipython.attr("is_io_redirected"));
    d->is_zmq_ipython_shell = keep("is_zmq_ipython_shell", ipython.attr("is_zmq_ipython_shell"));
    py::module_ misc = py::module_::import("corvel_core.misc");
    d->CorvelNodePhase = keep("CorvelNodePhase", misc.attr("CorvelNodePhase"));
    d->CorvelSpillPhase = keep("CorvelSpillPhase", misc.attr("CorvelSpillPhase"));
    d->CorvelPipelineError = keep("CorvelPipelineError", misc.attr("CorvelPipelineError"));
    py::module_ models = py::module_::import("corvel_core.misc.models");
    d->CorvelCacheModel = keep("CorvelCacheModel", models.attr("CorvelCacheModel"));
    d->CorvelCapturedModel = keep("CorvelCapturedModel", models.attr("CorvelCapturedModel"));
    d->CorvelComponentMetadataModel =
        keep("CorvelComponentMetadataModel", models.attr("CorvelComponentMetadataModel"));
    d->CorvelComponentModel = keep("CorvelComponentModel", models.attr("CorvelComponentModel"));
    d->CorvelComponentOutputsSummaryModel = keep("CorvelComponentOutputsSummaryModel",
                                                 models.attr("CorvelComponentOutputsSummaryModel"));
    d->CorvelComponentRemoteConfigModel =
        keep("CorvelComponentRemoteConfigModel", models.attr("CorvelComponentRemoteConfigModel"));
    d->CorvelExecutionRequestModel =
        keep("CorvelExecutionRequestModel", models.attr("CorvelExecutionRequestModel"));
    d->CorvelExecutionResponseModel =
        keep("CorvelExecutionResponseModel", models.attr("CorvelExecutionResponseModel"));
    // Not one of the imports the component's users see: the lock over every component's
    // status and results (graph_node.hpp).
    d->threading = py::module_::import("threading");
    d->state_lock = keep("_state_lock", d->threading.attr("RLock")());
    d->state_acquire = d->state_lock.attr("acquire");
    d->state_release = d->state_lock.attr("release");
    d->open_stores = keep("_open_stores", d->threading.attr("local")());
    d->node_invalid = d->CorvelNodePhase.attr("INVALID");
    d->node_running = d->CorvelNodePhase.attr("RUNNING");
    d->node_successful = d->CorvelNodePhase.attr("SUCCESSFUL");
    d->node_failed = d->CorvelNodePhase.attr("FAILED");
    d->spill_uncached = d->CorvelSpillPhase.attr("UNCACHED");
    d->spill_updating = d->CorvelSpillPhase.attr("UPDATING");
    d->spill_cached = d->CorvelSpillPhase.attr("CACHED");
    d->spill_failed = d->CorvelSpillPhase.attr("FAILED");
    d->eval = corvel::builtin("eval");
    d->module_globals = m.attr("__dict__");
    // The store's own errors, and the store locks this process holds (graph_node_store.cpp).
    d->sqlite3 = py::module_::import("sqlite3");
    d->store_lock_holders = keep("_store_lock_holders", py::dict());
    return d;
}

}  // namespace

// ---- helpers shared with graph_node_store.cpp ---------------------------------------------

StateLock::StateLock(const Deps& d) : d_(d) { d_.state_acquire(); }

StateLock::~StateLock() {
    try {
        d_.state_release();
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("releasing the component state lock");
    }
}

py::object node_phase(const Deps& d, const char* name) {
    const std::string n(name);
    if (n == "INVALID") return d.node_invalid;
    if (n == "RUNNING") return d.node_running;
    if (n == "SUCCESSFUL") return d.node_successful;
    if (n == "FAILED") return d.node_failed;
    return d.CorvelNodePhase.attr(name);
}

py::object spill_phase(const Deps& d, const char* name) {
    const std::string n(name);
    if (n == "UNCACHED") return d.spill_uncached;
    if (n == "UPDATING") return d.spill_updating;
    if (n == "CACHED") return d.spill_cached;
    if (n == "FAILED") return d.spill_failed;
    return d.CorvelSpillPhase.attr(name);
}

py::dict component_metadata_map(py::handle self) {
    py::dict meta;
    meta[kComponentId] = self.attr("id");
    meta[kComponentName] = self.attr("name");
    return meta;
}

void check_run_maps(py::handle module_statements, py::handle non_module_inputs,
                    py::handle parameters) {
    corvel::require_dict_or_none(module_statements, "module_statements");
    corvel::require_dict_or_none(non_module_inputs, "non_module_inputs");
    corvel::require_dict_or_none(parameters, "parameters");
}

py::object prepare_run(const Deps& d, py::handle self, py::object module_statements,
                       py::object non_module_inputs, py::object parameters) {
    if (module_statements.is_none()) module_statements = py::dict();
    if (non_module_inputs.is_none()) non_module_inputs = py::dict();
    {
        StateLock guard(d);
        self.attr("status") = node_phase(d, "RUNNING");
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
        set_field(self, "_import_statements", lines);
        PyObject* names = PySequence_List(non_module_inputs.ptr());
        if (names == nullptr) throw py::error_already_set();
        set_field(self, "_non_module_inputs_names", py::reinterpret_steal<py::object>(names));
    }
    return d.CorvelExecutionRequestModel(py::arg("cell_code") = self.attr("cell_code"),
                                         py::arg("module_statements") = module_statements,
                                         py::arg("non_module_inputs") = non_module_inputs,
                                         py::arg("parameters") = parameters);
}

void send_front_message(const Deps& d, py::handle self, const char* msg_type,
                        const std::function<py::dict()>& content) {
    py::object shell = field(self, "_ipython_shell");
    if (!corvel::truthy(d.is_zmq_ipython_shell(py::arg("ipython_shell") = shell))) return;
    if (!corvel::truthy(d.is_io_redirected())) return;
    py::object hook = shell.attr("displayhook");
    hook.attr("session").attr("send")(hook.attr("pub_socket"), msg_type, content(),
                                      py::arg("parent") = hook.attr("parent_header"),
                                      py::arg("ident") = py::bytes(msg_type));
}

void take_result(const Deps& d, py::handle self, py::object cache) {
    StateLock guard(d);
    self.attr("load_memory_cache")(py::arg("cache") = cache);
    self.attr("clear_diskcache")();
    send_front_message(d, self, "execute_input", [&] {
        py::object shell = field(self, "_ipython_shell");
        py::dict metadata;
        metadata[kComponentId] = field(self, "_id");
        py::dict content;
        content["code"] = self.attr("cell_code");
        content["execution_count"] = shell.attr("execution_count");
        content["metadata"] = metadata;
        return content;
    });
}

}  // namespace corvel_graph_node

PYBIND11_MODULE(graph_node, m) {
    using namespace corvel_graph_node;
    DepsPtr deps = import_names(m);
    m.attr("EXC_LINE_LENGTH") = py::int_(kExcLineLength);
    m.attr("EXC_TRACEBACK") = py::str(kExcTraceback);
    register_graph_node(m, deps);
}

// The component itself: __init__, its identity and settings, its parents, and its status machine
// (the status setter, which clears what a status other than SUCCESSFUL no longer stands for).
#include <corvel/support/pybind.hpp>

#include <corvel/support/containers.hpp>
#include <corvel/support/errors.hpp>
#include <corvel/support/names.hpp>
#include <corvel/support/safety.hpp>
#include <corvel/support/values.hpp>

#include <string>

#include "component.hpp"

namespace corvel_graph_node {

namespace {

constexpr const char* kClassPrefix = "CorvelComponent";
constexpr const char* kClassNameMsg = "Class name must start with 'CorvelComponent'.";
constexpr const char* kInvalidStatusMsg = " is not a valid component status.";
constexpr const char* kShellKind = "an InteractiveShell or None";

using corvel::attr_get;
using corvel::attr_set;

// python -O turns the interpreter's assertions off, and with them these checks.
bool assertions_enabled() { return Py_OptimizeFlag == 0; }

}  // namespace

// ---- construction and identity -------------------------------------------------------------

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
    track_component(self, shell);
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

}  // namespace corvel_graph_node

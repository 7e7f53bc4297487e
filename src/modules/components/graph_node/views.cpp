// The component's results: the views that read them from memory or, while they live in the
// component's store (spill phase CACHED), from the store; and the memory cache that holds them.
#include <corvel/support/pybind.hpp>

#include <corvel/support/containers.hpp>
#include <corvel/support/errors.hpp>
#include <corvel/support/names.hpp>
#include <corvel/support/safety.hpp>
#include <corvel/support/values.hpp>

#include "component.hpp"

namespace corvel_graph_node {

namespace {

const corvel::Name kBuiltins{"builtins"};
const corvel::Name kEval{"eval"};

}  // namespace

using corvel::attr_get;
using corvel::attr_set;

// ---- result views --------------------------------------------------------------------------

py::object status_view(py::object self) {
    // check_store_file runs before the field is read, so the status returned is whatever that
    // check leaves in place.
    check_store_file(self);
    return attr_get(self, kStatusField);
}

py::object spill_phase_view(py::object self) {
    // Each of three conditions must hold before the stored phase is reported: the component is
    // SUCCESSFUL, use of the disk cache is on, and a store directory is set. A FAILED component
    // with a CACHED field still reads UNCACHED here.
    if (!status_is(self, kSuccessful)) return spill_phase(kUncached);
    if (!corvel::truthy(attr_get(self, kUseDiskcache))) return spill_phase(kUncached);
    if (attr_get(self, kDiskcacheDir).is_none()) return spill_phase(kUncached);
    return attr_get(self, kSpillPhaseField);
}

py::object module_statements_view(py::object self) {
    if (!status_is(self, kSuccessful)) return py::none();
    // While cached, the store is read first; a null object means it served nothing, and the memory
    // field is used instead.
    if (cached(self)) {
        py::object stored = read_own_entry(self, kStoreModuleStatements);
        if (stored) return require_dict_result(stored, "module_statements");
        // The read can find the store stale and end the component's success on the way, so the
        // status is asked again before any memory field is served.
        if (!status_is(self, kSuccessful)) return py::none();
    }
    return require_dict_result(attr_get(self, kModuleStatementsField), "module_statements");
}

py::object non_module_outputs_view(py::object self) {
    if (!status_is(self, kSuccessful)) return py::none();
    if (cached(self)) {
        // With no `reading` to report, the sub-store's outputs are read whole or not at all.
        py::object stored = read_substore_outputs(self, nullptr);
        if (stored) return stored;
        if (!status_is(self, kSuccessful)) return py::none();
    }
    return require_dict_result(attr_get(self, kNonModuleOutputsField), "non_module_outputs");
}

// Every output of the component (module statements evaluated); `reading` as above.
py::object collect_outputs(py::object self, py::object* reading) {
    if (!status_is(self, kSuccessful)) return py::none();
    // `reading` names what is being read when a read fails: first the module statements, then each
    // statement's name as it is evaluated.
    if (reading != nullptr) *reading = py::str(kModuleStatements.text());
    py::object statements = attr_get(self, kModuleStatements);
    py::object others;
    if (reading != nullptr && cached(self)) others = read_substore_outputs(self, reading);
    // Without `reading`, or when the store served nothing, the outputs come through the
    // non_module_outputs view, which makes its own store read while cached.
    if (!others) others = attr_get(self, kNonModuleOutputs);
    // A store found stale on the way serves nothing, not half of it.
    if (!status_is(self, kSuccessful)) return py::none();
    py::dict out;
    if (!statements.is_none()) {
        // Module statements are evaluated in this module's own globals, never the user's.
        py::object eval = corvel::module_global(kBuiltins, kEval);
        // Module globals are taken from the loaded module's dict, never from the caller's frame.
        py::handle globals = PyModule_GetDict(corvel::loaded_module(kModule).ptr());
        // A snapshot of the pairs, so an evaluation that changes the map does not disturb the
        // walk.
        for (py::handle item : corvel::snapshot_items(statements)) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            if (reading != nullptr) *reading = pair[0];
            // Each value is source text evaluated now. An error here reaches the caller with
            // `reading` naming the output whose statement failed.
            out[pair[0]] = eval(pair[1], globals);
        }
    }
    // Non-module outputs are added after the evaluated statements, so a name in both keeps the
    // non-module value: statements {"x": "1"} and outputs {"x": 2} give {"x": 2}.
    if (!others.is_none()) {
        for (py::handle item : corvel::snapshot_items(others)) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            out[pair[0]] = pair[1];
        }
    }
    // A successful run with no outputs of either kind reads as None, not as an empty dict.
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
    // Captured output is served for FAILED too, since what the run wrote before its error belongs
    // to the failure.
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
    // Read through the exception_msg view, so there is an error object only while the component is
    // FAILED.
    py::object lines = attr_get(self, kExceptionMsg);
    if (lines.is_none()) return py::none();
    return global(kPipelineError)(py::arg("picked_stb") = lines,
                                  py::arg("ipython_shell") = attr_get(self, kShellField));
}

// ---- memory cache --------------------------------------------------------------------------

void load_memory_cache(py::object self, py::object cache) {
    // Checked whole before anything changes: a refused record leaves the component as it was.
    const CacheFields fields = checked_cache(cache);
    // Every field changes under the state lock, so no reader sees half of an old record and half
    // of a new one.
    locked([&] {
        py::object none = py::none();
        const py::object& lines = fields.exception_msg;
        if (!lines.is_none()) {
            // A cache holding error lines restores a failure: results and run names are emptied
            // and only captured output and the lines are kept.
            set_fields(self, {&kModuleStatementsField, &kNonModuleOutputsField, &kLastOutputField},
                       none);
            // What the run wrote before its error stays with the error: it is part of what
            // the failure shows.
            attr_set(self, kCapturedField, fields.captured);
            attr_set(self, kExceptionMsgField, lines);
            set_fields(self,
                       {&kImportStatementsField, &kInputNamesField, &kOutputNamesField,
                        &kOutputsSummaryField},
                       none);
            // The status is set last in both branches, after every field it vouches for.
            attr_set(self, kStatusField, node_phase(kFailed));
            return;
        }
        const py::object& outputs = fields.non_module_outputs;
        attr_set(self, kModuleStatementsField, fields.module_statements);
        attr_set(self, kNonModuleOutputsField, outputs);
        attr_set(self, kLastOutputField, fields.last_output);
        attr_set(self, kCapturedField, fields.captured);
        attr_set(self, kExceptionMsgField, none);
        // The output names are a list copied from the keys of the non-module outputs.
        PyObject* names = PySequence_List(outputs.attr("keys")().ptr());
        if (names == nullptr) throw py::error_already_set();
        attr_set(self, kOutputNamesField, py::reinterpret_steal<py::object>(names));
        attr_set(self, kOutputsSummaryField, fields.outputs_summary);
        attr_set(self, kStatusField, node_phase(kSuccessful));
    });
}

// Only the results go; status, output names and summary stay as they were.
void clear_memory_cache(py::object self) {
    set_fields(self,
               {&kModuleStatementsField, &kNonModuleOutputsField, &kLastOutputField,
                &kCapturedField, &kExceptionMsgField},
               py::none());
}

void clear_cache(py::object self) {
    // The reentrancy check runs before either cache is touched, so a refused call clears neither;
    // memory is cleared before disk.
    refuse_reentrant_store_call(attr_get(self, kIdField));
    attr_get(self, kClearMemoryCache)();
    attr_get(self, kClearDiskcache)();
}

}  // namespace corvel_graph_node

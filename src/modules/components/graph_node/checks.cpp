// Refusals of what comes in: a record, an argument or a stored form of the wrong kind is refused
// where it comes in, before anything changes, with a TypeError that names the field; so is a
// view's value of the wrong kind where it goes out.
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

// Refusals of what comes in: "<what> must be <kind>, not <type>" (refuse_kind).
constexpr const char* kMustBe = " must be ";
constexpr const char* kNot = ", not ";
constexpr const char* kCacheKind = "a CorvelCacheModel";
constexpr const char* kResponseKind = "a CorvelExecutionResponseModel";
constexpr const char* kTextKeysKind = "str";
constexpr const char* kTextListKind = "a list of str or None";
constexpr const char* kStatementsKind = "a dict of str to str or None";
constexpr const char* kOutputsKind = "a dict when exception_msg is None";
constexpr const char* kOutputsOrNoneKind = "a dict or None";
constexpr const char* kCapturedListKind = "a list of CorvelCapturedModel or None";
constexpr const char* kSummaryKind = "a CorvelComponentOutputsSummaryModel or None";
constexpr const char* kSurrogateIdentifierMsg =
    "identifier must not hold a lone surrogate: the component's disk store keeps its identifier "
    "as UTF-8 text, which cannot hold one";

// Refusals of a stored form of the wrong kind (refuse_kind): "<field> must be <kind>, not <type>".
constexpr const char* kComponentModelKind = "a CorvelComponentModel";
constexpr const char* kStatusKind = "a CorvelNodePhase or a str";
constexpr const char* kPhaseKind = "a CorvelSpillPhase or a str";
constexpr const char* kParentsKind = "a list of dicts";
constexpr const char* kParentKind = "a dict";
constexpr const char* kNamesKind = "a list of str";
constexpr const char* kRecordSummaryKind = "a CorvelComponentOutputsSummaryModel";
constexpr const char* kRecordCapturedKind = "a list of CorvelCapturedModel";
// The fields of the records inside a stored form, refused as the stored form's own are: a
// record does not validate assignment, and a field of the wrong kind would change its meaning
// or fail when the stored form is saved and taken back.
constexpr const char* kBoolKind = "a bool";
constexpr const char* kTextOrNoneKind = "a str or None";
constexpr const char* kRemoteKind = "a CorvelComponentRemoteConfigModel or None";
constexpr const char* kMapOrNoneKind = "a dict with str keys or None";
constexpr const char* kCapturedTypeKind = "'clear_output', 'display_data' or 'stream'";
constexpr const char* kStreamNameKind = "'stderr', 'stdout', '<stderr>', '<stdout>' or None";
constexpr const char* kCapturedTypes[] = {"clear_output", "display_data", "stream"};
constexpr const char* kStreamNames[] = {"stderr", "stdout", "<stderr>", "<stdout>"};
constexpr const char* kSummaryLists[] = {"classes", "functions", "objects", "modules"};
const corvel::Name kRemoteConfigModel{"CorvelComponentRemoteConfigModel"};

using corvel::attr_get;
using corvel::attr_set;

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

// The entries of a stored parents list: dicts whose "id" and "name" are texts. A missing key is
// left to from_model's own walk, which refuses it with the KeyError it has always raised.
void check_parents(py::handle parents) {
    if (!PyList_Check(parents.ptr())) refuse_kind("model.parents", kParentsKind, parents);
    // Held item by item, and the size read again: a lookup may run a key's own __eq__.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parents.ptr()); ++i) {
        py::object entry = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(parents.ptr(), i));
        const std::string where = "model.parents[" + std::to_string(i) + "]";
        if (!PyDict_Check(entry.ptr())) refuse_kind(where, kParentKind, entry);
        for (const char* key : {"id", "name"}) {
            PyObject* found = PyDict_GetItemWithError(entry.ptr(), py::str(key).ptr());
            if (found == nullptr) {
                if (PyErr_Occurred()) throw py::error_already_set();
                continue;
            }
            py::object value = py::reinterpret_borrow<py::object>(found);
            if (!PyUnicode_Check(value.ptr())) {
                refuse_kind(where + "['" + key + "']", kTextKind, value);
            }
        }
    }
}

// `value` must be exactly a bool (pydantic would take 'no' for False, though it tests true).
void require_bool_field(py::handle value, const std::string& what) {
    if (!PyBool_Check(value.ptr())) refuse_kind(what, kBoolKind, value);
}

void require_text_field(py::handle value, const std::string& what, bool none_ok) {
    if (none_ok && value.is_none()) return;
    if (!PyUnicode_Check(value.ptr()))
        refuse_kind(what, none_ok ? kTextOrNoneKind : kTextKind, value);
}

// `value` must be one of the texts `choices` (or None, with `none_ok`): a text of another value
// is named by its repr, anything else by its type.
template <std::size_t N>
void require_one_of(py::handle value, const std::string& what, const char* kind,
                    const char* const (&choices)[N], bool none_ok) {
    if (none_ok && value.is_none()) return;
    if (PyUnicode_Check(value.ptr())) {
        for (const char* choice : choices) {
            if (corvel::text_equals(value, choice)) return;
        }
        corvel::raise(PyExc_TypeError,
                      concat(py::str(what + kMustBe + kind + kNot), py::repr(value)));
    }
    refuse_kind(what, kind, value);
}

// A dict whose keys are str, or None.
void require_map_field(py::handle value, const std::string& what) {
    if (value.is_none()) return;
    if (!PyDict_Check(value.ptr())) refuse_kind(what, kMapOrNoneKind, value);
    for (py::handle key : corvel::snapshot(value)) {
        if (!PyUnicode_Check(key.ptr())) refuse_kind(what + " keys", kTextKeysKind, key);
    }
}

// The stored form's metadata: its three settings, and the remote worker's two addresses.
void check_metadata_fields(py::handle metadata, const std::string& what) {
    if (metadata.is_none()) return;
    require_text_field(metadata.attr("componentType"), what + ".componentType", false);
    py::object remote = metadata.attr("remoteExecution");
    require_record(remote, kRemoteConfigModel, (what + ".remoteExecution").c_str(), kRemoteKind,
                   true);
    if (!remote.is_none()) {
        for (const char* address : {"backend", "broker"}) {
            require_text_field(remote.attr(address), what + ".remoteExecution." + address, false);
        }
    }
    require_bool_field(metadata.attr("diskcache"), what + ".diskcache");
}

// Each captured record's fields, by their place in the list ("model.captured[0].type").
void check_captured_fields(py::handle captured, const std::string& what) {
    py::list items = corvel::snapshot(captured);
    for (std::size_t i = 0; i < items.size(); ++i) {
        py::object item = items[i];
        const std::string where = what + "[" + std::to_string(i) + "].";
        require_one_of(item.attr("type"), where + "type", kCapturedTypeKind, kCapturedTypes, false);
        require_bool_field(item.attr("wait"), where + "wait");
        for (const char* map : {"data", "metadata", "transient"}) {
            require_map_field(item.attr(map), where + map);
        }
        require_bool_field(item.attr("update"), where + "update");
        require_one_of(item.attr("name"), where + "name", kStreamNameKind, kStreamNames, true);
        require_text_field(item.attr("text"), where + "text", true);
    }
}

void check_summary_fields(py::handle summary, const std::string& what) {
    for (const char* names : kSummaryLists) {
        const std::string field = what + "." + names;
        require_list_of(summary.attr(names), str_type(), field.c_str(), kNamesKind, kTextKind,
                        false);
    }
}

}  // namespace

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

void check_run_maps(py::handle module_statements, py::handle non_module_inputs,
                    py::handle parameters) {
    corvel::require_dict_or_none(module_statements, "module_statements");
    corvel::require_dict_or_none(non_module_inputs, "non_module_inputs");
    corvel::require_dict_or_none(parameters, "parameters");
}

// from_model takes only what to_model gives back, so that a rebuilt component can be saved
// again: every field it reads is checked before the component exists, and the first of the
// wrong kind is named. The texts (identifier, name, code) are the constructor's to check.
void check_component_record(py::handle model) {
    require_record(model, kComponentModel, "model", kComponentModelKind, false);
    require_record(attr_get(model, kMetadata), kMetadataModel, "model.metadata", kMetadataKind,
                   true);
    check_metadata_fields(attr_get(model, kMetadata), "model.metadata");
    py::object status = attr_get(model, kExecutionStatus);
    if (!PyUnicode_Check(status.ptr())) refuse_kind("model.execution_status", kStatusKind, status);
    check_parents(attr_get(model, kParents));
    py::object phase = attr_get(model, kSpillPhaseProperty);
    if (!PyUnicode_Check(phase.ptr())) refuse_kind("model.spill_phase", kPhaseKind, phase);
    corvel::require_str(attr_get(model, kDiskcacheDir), "model.diskcache_dir", true);
    require_list_of(attr_get(model, kImports), str_type(), "model.imports", kNamesKind, kTextKind,
                    false);
    require_list_of(attr_get(model, kInputs), str_type(), "model.inputs", kNamesKind, kTextKind,
                    false);
    require_list_of(attr_get(model, kOutputs), str_type(), "model.outputs", kNamesKind, kTextKind,
                    false);
    require_record(attr_get(model, kSummary), kSummaryModel, "model.summary", kRecordSummaryKind,
                   false);
    check_summary_fields(attr_get(model, kSummary), "model.summary");
    require_list_of(attr_get(model, kCaptured), global(kCapturedModel), "model.captured",
                    kRecordCapturedKind, kCapturedKind, false);
    check_captured_fields(attr_get(model, kCaptured), "model.captured");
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

py::object require_str_result(py::object value, const char* what) {
    corvel::require_str(value, what, true);
    return value;
}

}  // namespace corvel_graph_node

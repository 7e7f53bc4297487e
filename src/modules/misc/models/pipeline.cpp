// Records of the pipeline layer: component settings, stored form, output summary
// and the body of the events posted to the API server.
#include <corvel/support/pybind.hpp>

#include <corvel/support/classes.hpp>
#include <corvel/support/errors.hpp>
#include <corvel/support/names.hpp>
#include <corvel/support/records.hpp>
#include <corvel/support/safety.hpp>
#include <corvel/support/values.hpp>

namespace {

constexpr const char* kSummaryDoc = "Names of a component's outputs, by kind.";
constexpr const char* kRemoteDoc = "Addresses of the remote worker that runs a component.";
constexpr const char* kMetadataDoc = "Settings of one component.";
constexpr const char* kComponentDoc = "Stored form of one component.";
constexpr const char* kRunHookDataDoc = "Body of one event posted to the API server.";

struct Types {
    corvel::Typing t;
    py::object str_t = corvel::builtin("str");
    py::object bool_t = corvel::builtin("bool");
    py::object list_factory = corvel::builtin("list");
    py::object str_list() const { return t.list(str_t); }
    py::object empty_list() const { return corvel::default_factory(list_factory); }
};

py::object register_summary(py::module_& m, const Types& ty) {
    py::object cls = corvel::new_record(m, "CorvelComponentOutputsSummaryModel", kSummaryDoc,
                                        {{"classes", ty.str_list(), ty.empty_list()},
                                         {"functions", ty.str_list(), ty.empty_list()},
                                         {"objects", ty.str_list(), ty.empty_list()},
                                         {"modules", ty.str_list(), ty.empty_list()}});
    m.attr("CorvelComponentOutputsSummaryModel") = cls;
    return cls;
}

py::object register_remote_config(py::module_& m, const Types& ty) {
    py::object cls = corvel::new_record(
        m, "CorvelComponentRemoteConfigModel", kRemoteDoc,
        {{"backend", ty.str_t, py::object()}, {"broker", ty.str_t, py::object()}});
    m.attr("CorvelComponentRemoteConfigModel") = cls;
    return cls;
}

py::object register_metadata(py::module_& m, const Types& ty, py::handle remote) {
    py::object cls = corvel::new_record(m, "CorvelComponentMetadataModel", kMetadataDoc,
                                        {{"componentType", ty.str_t, py::str("GraphNode")},
                                         {"remoteExecution", ty.t.optional(remote), py::none()},
                                         {"diskcache", ty.bool_t, py::bool_(false)}});
    m.attr("CorvelComponentMetadataModel") = cls;
    return cls;
}

// ---- the stored form in JSON: text that UTF-8 cannot hold ---------------------------------------
//
// A component's texts may hold lone surrogates (a file name that is no UTF-8, as os.listdir gives
// it, printed by a cell). JSON text as pydantic writes and reads it is UTF-8 and holds none, so
// in JSON such a text is kept as {kEscapedKey: <its unicode_escape form>}, and read back as the
// text. A dict that could be taken for that form (its only key kEscapedKey), or whose keys hold
// such text, is kept as {kEscapedKey: [[key, value], ...]}. Everything else stays as it is.

constexpr const char* kEscapedKey = "__surrogate_escaped__";
constexpr const char* kEscapeOutName = "surrogate_text_to_json";
constexpr const char* kEscapeOutDoc =
    "In JSON, text holding lone surrogates is kept in an escaped form that UTF-8 can hold.";
constexpr const char* kEscapeInName = "surrogate_text_from_json";
constexpr const char* kEscapeInDoc = "From JSON, the escaped form of text is taken back.";

// The walks below are bounded by the interpreter's own recursion limit.
constexpr const char* kNestingWhere = " in a stored form";

py::dict escaped(py::handle payload) {
    py::dict out;
    out[kEscapedKey] = payload;
    return out;
}

bool lone_escaped_key(py::handle dict) {
    if (PyDict_GET_SIZE(dict.ptr()) != 1) return false;
    const int found = PyDict_Contains(dict.ptr(), py::str(kEscapedKey).ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

py::object escape_text(py::handle text) {
    PyObject* raw = PyUnicode_AsUnicodeEscapeString(text.ptr());
    if (raw == nullptr) throw py::error_already_set();
    py::bytes ascii = py::reinterpret_steal<py::bytes>(raw);
    PyObject* decoded = PyUnicode_DecodeASCII(PyBytes_AS_STRING(ascii.ptr()),
                                              PyBytes_GET_SIZE(ascii.ptr()), "strict");
    if (decoded == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(decoded);
}

py::object unescape_text(py::handle text) {
    PyObject* raw = PyUnicode_AsASCIIString(text.ptr());
    if (raw == nullptr) throw py::error_already_set();
    py::bytes ascii = py::reinterpret_steal<py::bytes>(raw);
    PyObject* decoded = PyUnicode_DecodeUnicodeEscape(PyBytes_AS_STRING(ascii.ptr()),
                                                      PyBytes_GET_SIZE(ascii.ptr()), "strict");
    if (decoded == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(decoded);
}

using Walk = py::object (*)(py::handle);

// A new list of walk(item) for each item of `list`.
py::object walk_items(py::handle list, Walk walk) {
    corvel::InterpreterNesting nested(kNestingWhere);
    py::list out;
    for (py::handle item : corvel::snapshot(list)) out.append(walk(item));
    return std::move(out);
}

// A new dict of each (key, value) of `items` as (key, walk(value)).
py::object walk_values(py::handle items, Walk walk) {
    py::dict out;
    for (py::handle item : items) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        out[pair[0]] = walk(pair[1]);
    }
    return std::move(out);
}

// A record's dump, with the texts that UTF-8 cannot hold escaped (containers copied).
py::object escape_tree(py::handle value) {
    if (PyUnicode_Check(value.ptr())) {
        if (corvel::holds_lone_surrogate(value)) return escaped(escape_text(value));
        return py::reinterpret_borrow<py::object>(value);
    }
    if (PyList_Check(value.ptr())) return walk_items(value, &escape_tree);
    if (!PyDict_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    corvel::InterpreterNesting nested(kNestingWhere);
    py::list items = corvel::snapshot_items(value);
    bool as_pairs = lone_escaped_key(value);
    for (py::handle item : items) {
        py::handle key = py::reinterpret_borrow<py::tuple>(item)[0];
        if (!PyUnicode_Check(key.ptr()) || corvel::holds_lone_surrogate(key)) as_pairs = true;
    }
    if (as_pairs) {
        py::list pairs;
        for (py::handle item : items) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            py::list kept;
            kept.append(escape_tree(pair[0]));
            kept.append(escape_tree(pair[1]));
            pairs.append(kept);
        }
        return escaped(pairs);
    }
    return walk_values(items, &escape_tree);
}

// What JSON gave back, with the escaped forms taken back.
py::object unescape_tree(py::handle value) {
    if (PyList_Check(value.ptr())) return walk_items(value, &unescape_tree);
    if (!PyDict_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    corvel::InterpreterNesting nested(kNestingWhere);
    if (lone_escaped_key(value)) {
        py::object payload = py::reinterpret_borrow<py::dict>(value)[kEscapedKey];
        if (PyUnicode_Check(payload.ptr())) return unescape_text(payload);
        if (PyList_Check(payload.ptr())) {
            py::dict out;
            for (py::handle pair : corvel::snapshot(payload)) {
                if (!PyList_Check(pair.ptr()) || PyList_GET_SIZE(pair.ptr()) != 2) {
                    corvel::raise_value_error(std::string(kEscapedKey) +
                                              " must hold [key, value] pairs");
                }
                py::list kept = py::reinterpret_borrow<py::list>(pair);
                py::object key = kept[0], item = kept[1];
                out[unescape_tree(key)] = unescape_tree(item);
            }
            return std::move(out);
        }
    }
    return walk_values(corvel::snapshot_items(value), &unescape_tree);
}

// The options of a dump that the walk below passes on.
constexpr const char* kDumpOptions[] = {"include",       "exclude",          "by_alias",
                                        "exclude_unset", "exclude_defaults", "exclude_none",
                                        "round_trip"};

py::object escape_for_json(py::object self, py::object handler, py::object info) {
    if (!corvel::truthy(info.attr("mode_is_json")())) return handler(self);
    // The record as Python values (for JSON, pydantic would already have replaced what UTF-8
    // cannot hold in a dict's keys), escaped, and then written as JSON by pydantic.
    py::dict options;
    for (const char* option : kDumpOptions) {
        py::object given = corvel::attr_or(info, option, py::none());
        if (!given.is_none()) options[option] = given;
    }
    options["mode"] = "python";
    PyObject* dumped =
        PyObject_Call(self.attr("model_dump").ptr(), py::tuple().ptr(), options.ptr());
    if (dumped == nullptr) throw py::error_already_set();
    return escape_tree(py::reinterpret_steal<py::object>(dumped));
}

py::object unescape_from_json(py::object /*cls*/, py::object data, py::object info) {
    if (!corvel::text_equals(info.attr("mode"), "json")) return data;
    return unescape_tree(data);
}

// The serializer and validator of the stored form's JSON (pydantic 2; pydantic 1 writes and
// reads lone surrogates as JSON escapes itself).
void add_json_escapes(py::object ns) {
    if (!corvel::pydantic_v2()) return;
    py::module_ pydantic = py::module_::import("pydantic");
    ns[kEscapeOutName] = pydantic.attr("model_serializer")(py::arg("mode") = "wrap")(
        corvel::function(kEscapeOutName, "self, handler, info", kEscapeOutDoc, &escape_for_json));
    ns[kEscapeInName] = pydantic.attr("model_validator")(py::arg("mode") = "before")(
        corvel::classmethod(kEscapeInName, "cls, data, info", kEscapeInDoc, &unescape_from_json));
}

void register_component(py::module_& m, const Types& ty, py::object metadata, py::object summary) {
    py::object node_phase =
        py::module_::import("corvel_core.misc.enums.node_phase").attr("CorvelNodePhase");
    py::object spill_phase =
        py::module_::import("corvel_core.misc.enums.spill_phase").attr("CorvelSpillPhase");
    py::object captured =
        py::module_::import("corvel_core.misc.models.captured").attr("CorvelCapturedModel");
    py::object Union = ty.t.typing.attr("Union");
    // The phases come back as the member or its text; the component upper-cases either.
    py::object cls = corvel::new_record(
        m, "CorvelComponentModel", kComponentDoc,
        {{"identifier", ty.str_t, py::object()},
         {"name", ty.str_t, py::object()},
         {"code", ty.str_t, py::object()},
         {"metadata", ty.t.optional(metadata), py::none()},
         {"execution_status", py::object(Union[py::make_tuple(node_phase, ty.str_t)]),
          py::object()},
         {"parents", ty.t.list(ty.t.dict(ty.str_t, ty.str_t)), ty.empty_list()},
         {"spill_phase", py::object(Union[py::make_tuple(spill_phase, ty.str_t)]), py::object()},
         {"diskcache_dir", ty.t.optional(ty.str_t), py::none()},
         {"imports", ty.str_list(), ty.empty_list()},
         {"inputs", ty.str_list(), ty.empty_list()},
         {"outputs", ty.str_list(), ty.empty_list()},
         {"summary", summary, corvel::default_factory(summary)},
         {"captured", ty.t.list(captured), ty.empty_list()},
         {"last_execution", ty.str_t, py::str("")}},
        &add_json_escapes);
    m.attr("CorvelComponentModel") = cls;
}

void register_run_hook_data(py::module_& m, const Types& ty) {
    py::module_ run_hook = py::module_::import("corvel_core.misc.enums.run_hook");
    py::object cls = corvel::new_record(
        m, "CorvelRunHookDataModel", kRunHookDataDoc,
        {{"procedure", run_hook.attr("CorvelRunHookProcedure"), py::object()},
         {"status", run_hook.attr("CorvelRunHookStatus"), py::object()},
         {"msg", ty.str_t, py::str("")},
         {"successful", ty.t.optional(ty.t.dict(ty.str_t, ty.t.any())), py::none()}});
    m.attr("CorvelRunHookDataModel") = cls;
}

}  // namespace

PYBIND11_MODULE(pipeline, m) {
    Types ty;
    py::object summary = register_summary(m, ty);
    py::object remote = register_remote_config(m, ty);
    py::object metadata = register_metadata(m, ty, remote);
    register_component(m, ty, metadata, summary);
    register_run_hook_data(m, ty);
}

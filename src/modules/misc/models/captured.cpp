// One captured output item of an execution, and its notebook and plain-dict forms.
#include <corvel/support/pybind.hpp>

#include <corvel/support/classes.hpp>
#include <corvel/support/containers.hpp>
#include <corvel/support/errors.hpp>
#include <corvel/support/records.hpp>
#include <corvel/support/safety.hpp>
#include <corvel/support/values.hpp>

namespace {

constexpr const char* kDoc = "Model definition for captured outputs of CorvelCapturedIO.";
constexpr const char* kInvalidTypeHead = "Invalid 'type': '";
constexpr const char* kInvalidTypeTail =
    "'. Expected one of ['clear_output', 'display_data', 'stream'].";
constexpr const char* kClearOutput = "clear_output";
constexpr const char* kDisplayData = "display_data";
constexpr const char* kStream = "stream";

constexpr const char* kFromIpynbDoc =
    "Build a record from a notebook output dictionary (clear_output, display_data or stream).";
constexpr const char* kToIpynbDoc = "Return the record as a notebook output dictionary.";
constexpr const char* kFromDictDoc = "Build a record from a dictionary of its fields.";
constexpr const char* kToDictDoc = "Return a dictionary of all fields of the record.";

// The kind's value as text: a text (a str-valued enum member included) as itself, anything
// else through str(). Built as a Python text so that unencodable characters survive.
[[noreturn]] void invalid_type(py::handle kind) {
    // For kind 'video' the message reads Invalid 'type': 'video'. Expected one of [...], and for a
    // kind of None str() makes it show 'None'.
    py::object value = PyUnicode_Check(kind.ptr())
                           ? py::reinterpret_steal<py::object>(PyUnicode_FromObject(kind.ptr()))
                           : py::object(py::str(kind));
    // PyUnicode_FromObject returns null on failure, so the pending Python error is rethrown; the
    // str() branch throws by itself.
    if (!value) throw py::error_already_set();
    py::object message = py::str(kInvalidTypeHead) + value + py::str(kInvalidTypeTail);
    // The error is set first and then thrown as error_already_set, so Python receives a plain
    // ValueError with this text.
    py::set_error(PyExc_ValueError, message);
    throw py::error_already_set();
}

void require_dict(py::handle obj, const char* argument) {
    // PyDict_Check also accepts dict subclasses; anything else, such as a list, gives a TypeError
    // like output_obj must be a dict, not list.
    if (!PyDict_Check(obj.ptr())) {
        corvel::raise_type_error(std::string(argument) + " must be a dict, not " +
                                 corvel::type_name(obj));
    }
}

// d[key], failing with the interpreter's key error.
py::object item(py::dict d, const char* key) { return d[py::str(key)]; }

// A missing output_type, data, text or name key raises the interpreter's KeyError through item(),
// whereas metadata is read through item_or_none.
py::object from_ipynb_output(py::object cls, py::object output_obj) {
    require_dict(output_obj, "output_obj");
    py::dict d = output_obj.cast<py::dict>();
    py::object kind = item(d, "output_type");
    // None passes this check, matches none of the three kinds and so ends in invalid_type's
    // ValueError.
    if (!kind.is_none() && !PyUnicode_Check(kind.ptr())) {
        corvel::raise_type_error("output_type must be a str or None, not " +
                                 corvel::type_name(kind));
    }
    if (corvel::text_equals(kind, kClearOutput)) {
        return cls(py::arg("type") = kind,
                   py::arg("metadata") = corvel::item_or_none(d, "metadata"));
    }
    if (corvel::text_equals(kind, kDisplayData)) {
        py::object data = item(d, "data");
        return cls(py::arg("type") = kind, py::arg("data") = data,
                   py::arg("metadata") = corvel::item_or_none(d, "metadata"));
    }
    if (corvel::text_equals(kind, kStream)) {
        // The list's pieces are joined with no separator, so ['a\n', 'b'] becomes 'a\nb'; a piece
        // that is not text makes join raise TypeError.
        py::object text = item(d, "text");
        // None passes here and fails in the join below, as a plain join would.
        if (!text.is_none() && !PyList_Check(text.ptr())) {
            corvel::raise_type_error("text must be a list, not " + corvel::type_name(text));
        }
        py::object name = item(d, "name");
        py::object joined = py::str("").attr("join")(text);
        // A stream record is given no data or metadata, so those fields keep their defaults.
        return cls(py::arg("type") = kind, py::arg("name") = name, py::arg("text") = joined);
    }
    invalid_type(kind);
}

// Inverse of from_ipynb_output: the record's type picks which fields go into the dict, and any
// other type raises the same ValueError.
py::object to_ipynb_output(py::object self) {
    py::object kind = self.attr("type");
    py::dict out;
    if (corvel::text_equals(kind, kClearOutput)) {
        out["metadata"] = self.attr("metadata");
        out["output_type"] = kind;
    } else if (corvel::text_equals(kind, kDisplayData)) {
        out["data"] = self.attr("data");
        out["metadata"] = self.attr("metadata");
        out["output_type"] = kind;
    } else if (corvel::text_equals(kind, kStream)) {
        // Every piece gets its "\n" back, the last one too: the notebook's line list.
        // A str subclass's split() may hand over a list that its pieces' own code changes.
        py::list pieces = corvel::snapshot(self.attr("text").attr("split")("\n"));
        // For text 'a\nb' the pieces ['a', 'b'] give ['a\n', 'b\n'], and 'a\n' gives ['a\n',
        // '\n'], so a round trip through from_ipynb_output need not give back the same text.
        py::list lines;
        py::str nl("\n");
        for (py::handle piece : pieces) lines.append(piece + nl);
        out["name"] = self.attr("name");
        out["output_type"] = kind;
        out["text"] = lines;
    } else {
        invalid_type(kind);
    }
    return std::move(out);
}

py::object from_corvel_dict(py::object cls, py::object dict_obj) {
    require_dict(dict_obj, "dict_obj");
    py::tuple no_args;
    // The dict is passed as the keyword arguments of cls with no positional ones, so each key must
    // be a str naming a field: {'type': 'stream'} acts as cls(type='stream').
    PyObject* record = PyObject_Call(cls.ptr(), no_args.ptr(), dict_obj.ptr());
    // A null result means the constructor raised; its Python error is rethrown as is.
    if (record == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(record);
}

py::object to_corvel_dict(py::object self) { return corvel::record_dump(self); }

void register_captured(py::module_& m) {
    corvel::Typing t;
    py::object str_t = corvel::builtin("str");
    py::object bool_t = corvel::builtin("bool");
    py::object any_map = t.optional(t.dict(str_t, t.any()));
    // type is the only field given an empty object rather than a value as its default; name
    // accepts the four stream names with and without angle brackets.
    py::object cls = corvel::new_record(
        m, "CorvelCapturedModel", kDoc,
        {
            {"type", t.literal({kClearOutput, kDisplayData, kStream}), py::object()},
            {"wait", bool_t, py::bool_(false)},
            {"data", any_map, py::none()},
            {"metadata", any_map, py::none()},
            {"transient", any_map, py::none()},
            {"update", bool_t, py::bool_(false)},
            {"name", t.optional(t.literal({"stderr", "stdout", "<stderr>", "<stdout>"})),
             py::none()},
            {"text", t.optional(str_t), py::none()},
        });
    // Methods are attached after the class is built; the two class methods receive the class as
    // cls, the two others the record as self.
    corvel::attach(cls, "from_ipynb_output",
                   corvel::classmethod("from_ipynb_output", corvel::from_args, kFromIpynbDoc,
                                       &from_ipynb_output, py::arg("cls"), py::arg("output_obj")));
    corvel::attach(cls, "to_ipynb_output",
                   corvel::method("to_ipynb_output", "self", kToIpynbDoc, &to_ipynb_output));
    corvel::attach(cls, "from_corvel_dict",
                   corvel::classmethod("from_corvel_dict", corvel::from_args, kFromDictDoc,
                                       &from_corvel_dict, py::arg("cls"), py::arg("dict_obj")));
    corvel::attach(cls, "to_corvel_dict",
                   corvel::method("to_corvel_dict", "self", kToDictDoc, &to_corvel_dict));
    // The class is published on the module only once all four methods are attached.
    m.attr("CorvelCapturedModel") = cls;
}

}  // namespace

PYBIND11_MODULE(captured, m) { register_captured(m); }

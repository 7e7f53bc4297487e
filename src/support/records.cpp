/*
 * Builds pydantic model classes and the typing annotations for their fields, and calls the
 * pydantic methods whose names differ between major versions. new_record creates the class through
 * new_class, filling its namespace with annotations, defaults and an optional extra step.
 * record_dump and record_dump_json choose the method for the installed version by reading
 * pydantic's version text on each call.
 */
#include <corvel/support/pybind.hpp>

#include <corvel/support/records.hpp>

namespace corvel {

bool text_less(const std::string& a, const std::string& b) { return a < b; }

bool pydantic_v2() {
    const auto version = py::module_::import("pydantic").attr("__version__").cast<std::string>();
    // This is a text comparison: "1.10.2" sorts before "2.0.0" and gives false, while "2.5.3" does
    // not and gives true.
    return !text_less(version, "2.0.0");
}

py::object new_record(py::module_& module, const char* name, const char* doc,
                      const std::vector<Field>& fields, const Body& extra, py::handle base) {
    // A null base means pydantic.BaseModel.
    py::object base_cls = base ? py::reinterpret_borrow<py::object>(base)
                               : py::module_::import("pydantic").attr("BaseModel");
    return new_class(module, name, py::make_tuple(base_cls), doc, [&](py::object ns) {
        py::dict annotations;
        for (const auto& field : fields) annotations[py::str(field.name)] = field.annotation;
        ns["__annotations__"] = annotations;
        for (const auto& field : fields) {
            // Only fields with a default get a namespace entry; the others are left required.
            if (field.default_value) ns[py::str(field.name)] = field.default_value;
        }
        // This runs after the defaults, so it may replace any namespace entry set above.
        if (extra) extra(ns);
    });
}

py::object record_dump(py::handle record) {
    return record.attr(pydantic_v2() ? "model_dump" : "dict")();
}

py::object record_dump_json(py::handle record) {
    return record.attr(pydantic_v2() ? "model_dump_json" : "json")();
}

py::object default_factory(py::handle factory) {
    return py::module_::import("pydantic").attr("Field")(py::arg("default_factory") = factory);
}

Typing::Typing() : typing(py::module_::import("typing")) {}

py::object Typing::any() const { return typing.attr("Any"); }

py::object Typing::optional(py::handle t) const { return typing.attr("Optional")[t]; }

py::object Typing::dict(py::handle key, py::handle value) const {
    return typing.attr("Dict")[py::make_tuple(key, value)];
}

py::object Typing::list(py::handle item) const { return typing.attr("List")[item]; }

py::object Typing::literal(const std::vector<std::string>& values) const {
    py::object lit;
    try {
        lit = py::module_::import("typing").attr("Literal");
    } catch (py::error_already_set& e) {
        // `from typing import Literal` fails with an import error; only then fall back.
        if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
        lit = py::module_::import("typing_extensions").attr("Literal");
    }
    // Literal subscripted by a tuple takes its items as the values, so ["a", "b"] gives
    // Literal["a", "b"].
    py::tuple args(values.size());
    for (size_t i = 0; i < values.size(); ++i) args[i] = py::str(values[i]);
    return lit[args];
}

}  // namespace corvel

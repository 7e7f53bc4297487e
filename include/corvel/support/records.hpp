// pydantic records (both major versions) and the typing expressions of their fields.
#pragma once

#include <corvel/support/classes.hpp>
#include <corvel/support/pybind.hpp>

#include <string>
#include <vector>

namespace corvel {

// True unless pydantic.__version__ compares lower than "2.0.0" as plain text.
bool pydantic_v2();

// Plain text comparison, character by character ("2.0" < "2.0.0" < "2.10").
bool text_less(const std::string& a, const std::string& b);

// One field of a record: its annotation (a real type object) and its default.
// A null default (py::object()) makes the field required.
struct Field {
    std::string name;
    py::object annotation;
    py::object default_value;
};

// A pydantic BaseModel subclass built with `fields` in order. `extra` may add
// config or validators to the body; plain methods are attached afterwards.
py::object new_record(py::module_& module, const char* name, const char* doc,
                      const std::vector<Field>& fields, const Body& extra = {},
                      py::handle base = py::handle());

// record.dict() below pydantic 2, record.model_dump() from 2 on.
py::object record_dump(py::handle record);
// record.json() below pydantic 2, record.model_dump_json() from 2 on.
py::object record_dump_json(py::handle record);
// pydantic.Field(default_factory=factory).
py::object default_factory(py::handle factory);

// Subscripted typing expressions: typing.Optional[x], Dict[k, v], List[x], Any,
// Literal[...] (typing's, else typing_extensions').
struct Typing {
    Typing();
    py::object any() const;
    py::object optional(py::handle t) const;
    py::object dict(py::handle key, py::handle value) const;
    py::object list(py::handle item) const;
    py::object literal(const std::vector<std::string>& values) const;
    py::module_ typing;
};

}  // namespace corvel

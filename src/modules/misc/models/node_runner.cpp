// Execution request and response records exchanged with the code that runs a cell.
#include <corvel/support/pybind.hpp>

#include <corvel/support/classes.hpp>
#include <corvel/support/records.hpp>

namespace {

constexpr const char* kRequestDoc = "Model for remote execution request arguments.";
constexpr const char* kResponseDoc = "Model for remote execution result response.";

// The module's own names, imported in this order before the classes are defined; the records
// are built from them as a class statement reads its module's globals.
void import_names(py::module_& m) {
    // HTTPStatus becomes the type of the response's status field.
    m.attr("HTTPStatus") = py::module_::import("http").attr("HTTPStatus");
    py::module_ typing = py::module_::import("typing");
    for (const char* name : {"Any", "Dict", "Optional"}) m.attr(name) = typing.attr(name);
    m.attr("BaseModel") = py::module_::import("pydantic").attr("BaseModel");
    // Importing the cache module also loads captured and pipeline, which it imports in turn.
    m.attr("CorvelCacheModel") =
        py::module_::import("corvel_core.misc.models.cache").attr("CorvelCacheModel");
}

void register_request(py::module_& m) {
    py::object str_t = corvel::builtin("str");
    py::object optional = m.attr("Optional");
    py::object dict = m.attr("Dict");
    // Optional[Dict[str, str]], built from the names stored on the module rather than from
    // corvel::Typing.
    py::object str_map = optional[dict[py::make_tuple(str_t, str_t)]];
    py::object any_map = optional[dict[py::make_tuple(str_t, m.attr("Any"))]];
    // The request is a subclass of pydantic's BaseModel; cell_code is its only field given an
    // empty object instead of None as its default.
    m.attr("CorvelExecutionRequestModel") =
        corvel::new_record(m, "CorvelExecutionRequestModel", kRequestDoc,
                           {{"cell_code", str_t, py::object()},
                            {"module_statements", str_map, py::none()},
                            {"non_module_inputs", any_map, py::none()},
                            {"parameters", any_map, py::none()},
                            {"credentials", any_map, py::none()}},
                           {}, m.attr("BaseModel"));
}

void register_response(py::module_& m) {
    py::object optional_str = m.attr("Optional")[corvel::builtin("str")];
    // status and result are given empty objects as defaults and message None; result holds the
    // CorvelCacheModel of the run.
    m.attr("CorvelExecutionResponseModel") =
        corvel::new_record(m, "CorvelExecutionResponseModel", kResponseDoc,
                           {{"status", m.attr("HTTPStatus"), py::object()},
                            {"result", m.attr("CorvelCacheModel"), py::object()},
                            {"message", optional_str, py::none()}},
                           {}, m.attr("BaseModel"));
}

}  // namespace

PYBIND11_MODULE(node_runner, m) {
    // import_names must come first: both registrations read Optional, Dict, Any, BaseModel,
    // HTTPStatus and CorvelCacheModel from the module's attributes, and a failed import aborts
    // loading this module.
    import_names(m);
    register_request(m);
    register_response(m);
}

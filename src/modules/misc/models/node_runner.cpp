// Execution request and response records exchanged with the code that runs a cell.
#include <corvel/support/pybind.hpp>

#include <corvel/support/classes.hpp>
#include <corvel/support/records.hpp>

namespace {

constexpr const char* kRequestDoc = "Model for remote execution request arguments.";
constexpr const char* kResponseDoc = "Model for remote execution result response.";

struct Names {
    py::object HTTPStatus, Any, Dict, Optional, BaseModel, CorvelCacheModel;
};

// The module's own names, imported in this order before the classes are defined.
Names import_names(py::module_& m) {
    Names n;
    n.HTTPStatus = py::module_::import("http").attr("HTTPStatus");
    py::module_ typing = py::module_::import("typing");
    n.Any = typing.attr("Any");
    n.Dict = typing.attr("Dict");
    n.Optional = typing.attr("Optional");
    n.BaseModel = py::module_::import("pydantic").attr("BaseModel");
    n.CorvelCacheModel =
        py::module_::import("corvel_core.misc.models.cache").attr("CorvelCacheModel");
    m.attr("HTTPStatus") = n.HTTPStatus;
    m.attr("Any") = n.Any;
    m.attr("Dict") = n.Dict;
    m.attr("Optional") = n.Optional;
    m.attr("BaseModel") = n.BaseModel;
    m.attr("CorvelCacheModel") = n.CorvelCacheModel;
    return n;
}

void register_request(py::module_& m, const Names& n) {
    py::object str_t = corvel::builtin("str");
    py::object str_map = n.Optional[n.Dict[py::make_tuple(str_t, str_t)]];
    py::object any_map = n.Optional[n.Dict[py::make_tuple(str_t, n.Any)]];
    m.attr("CorvelExecutionRequestModel") =
        corvel::new_record(m, "CorvelExecutionRequestModel", kRequestDoc,
                           {{"cell_code", str_t, py::object()},
                            {"module_statements", str_map, py::none()},
                            {"non_module_inputs", any_map, py::none()},
                            {"parameters", any_map, py::none()},
                            {"credentials", any_map, py::none()}},
                           {}, n.BaseModel);
}

void register_response(py::module_& m, const Names& n) {
    m.attr("CorvelExecutionResponseModel") =
        corvel::new_record(m, "CorvelExecutionResponseModel", kResponseDoc,
                           {{"status", n.HTTPStatus, py::object()},
                            {"result", n.CorvelCacheModel, py::object()},
                            {"message", n.Optional[corvel::builtin("str")], py::none()}},
                           {}, n.BaseModel);
}

}  // namespace

PYBIND11_MODULE(node_runner, m) {
    Names n = import_names(m);
    register_request(m, n);
    register_response(m, n);
}

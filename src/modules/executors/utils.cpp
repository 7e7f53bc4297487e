// Code parsing for the executors: the last expression of a cell.
#include <corvel/support/pybind.hpp>

#include <corvel/support/classes.hpp>
#include <corvel/support/errors.hpp>

#include <string>

namespace {

constexpr const char* kParseLastExprDoc =
    "Split a cell's code at its last top-level expression.\n\n"
    "Returns the pair (source text of the last expression, code before it); the first item is "
    "None, and the second the whole code, when the cell does not end in an expression. "
    "IPython syntax (magics, shell escapes) is turned into plain Python first, as the shell "
    "does before it runs a cell.";

py::tuple parse_last_expr_from_code(py::object code) {
    corvel::require_type(code, corvel::builtin("str"),
                         "code must be a str, not " + corvel::type_name(code));
    // A notebook cell may hold magics; the shell runs their Python translation, so parse that.
    py::object transformer =
        py::module_::import("IPython.core.inputtransformer2").attr("TransformerManager")();
    py::object source = transformer.attr("transform_cell")(code);
    py::module_ ast = py::module_::import("ast");
    py::object tree = ast.attr("parse")(source);
    py::list body = tree.attr("body");
    if (body.empty()) return py::make_tuple(py::none(), code);
    py::object last = body[body.size() - 1];
    if (!py::isinstance(last, ast.attr("Expr"))) return py::make_tuple(py::none(), code);
    py::object expr = ast.attr("get_source_segment")(source, last);
    // What stands before the expression: every line above it, and the start of its own line
    // (a cell may end in "a = 1; a").
    py::list lines = source.attr("splitlines")(true);
    const auto lineno = last.attr("lineno").cast<size_t>();
    const auto col = last.attr("col_offset").cast<size_t>();
    py::str head = py::str("").attr("join")(lines[py::slice(0, lineno - 1, 1)]);
    // col_offset counts UTF-8 bytes.
    py::bytes line_bytes = lines[lineno - 1].attr("encode")("utf-8");
    const std::string line = line_bytes.cast<std::string>();
    std::string before = head.cast<std::string>() + line.substr(0, col);
    py::str rest = py::str(before).attr("rstrip")();
    return py::make_tuple(expr, rest);
}

}  // namespace

PYBIND11_MODULE(utils, m) {
    corvel::def(m, "parse_last_expr_from_code", "code", kParseLastExprDoc,
                &parse_last_expr_from_code, py::arg("code"));
}

// Code parsing for the executors: the last expression of a cell.
#include <corvel/support/pybind.hpp>

#include <corvel/support/arguments.hpp>
#include <corvel/support/classes.hpp>
#include <corvel/support/errors.hpp>
#include <corvel/support/modules.hpp>
#include <corvel/support/safety.hpp>

#include <string>
#include <vector>

namespace {

const corvel::Name kModule{"corvel_core.executors.utils"};

constexpr const char* kParseLastExprDoc =
    "Split a cell's code at its last top-level expression.\n\n"
    "Returns the pair (source text of the last expression, code before it); the first item is "
    "None, and the second the whole code, when the cell does not end in an expression. "
    "IPython syntax (magics, shell escapes) is turned into plain Python first, as the shell "
    "does before it runs a cell.";

// Offsets of the first byte of each line of `text`, counted as the parser counts them:
// a line ends at "\n", "\r\n" or "\r" and nowhere else (str.splitlines also breaks at
// form feeds, "\x1c".."\x1e", "\x85", "\u2028" and "\u2029", which a string literal may hold).
std::vector<size_t> line_starts(const std::string& text) {
    std::vector<size_t> starts{0};
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        if (text[i] == '\n' || text[i] == '\r') starts.push_back(i + 1);
    }
    return starts;
}

// The byte offset of (lineno, col_offset) as the parser gives them: 1-based lines,
// columns in UTF-8 bytes.
size_t offset_of(const std::vector<size_t>& starts, const std::string& text, py::handle lineno,
                 py::handle col) {
    const auto line = lineno.cast<size_t>();
    const auto column = col.cast<size_t>();
    if (line == 0 || line > starts.size() || starts[line - 1] + column > text.size()) {
        corvel::raise_value_error("a node position lies outside the parsed code");
    }
    return starts[line - 1] + column;
}

py::str decode(const std::string& text, size_t begin, size_t end) {
    PyObject* out =
        PyUnicode_DecodeUTF8(text.data() + begin, static_cast<Py_ssize_t>(end - begin), "strict");
    if (out == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(out);
}

// One pass over the code: the last statement's position cuts it in two. (The standard
// library's source-segment helper builds each line a character at a time, which takes
// seconds on a cell holding one long literal.)
py::tuple parse_last_expr_from_code(py::object code) {
    corvel::require_type(code, corvel::builtin("str"),
                         "code must be a str, not " + corvel::type_name(code));
    // A notebook cell may hold magics; the shell runs their Python translation, so parse that.
    py::object transformer = corvel::module_global(kModule, "TransformerManager")();
    py::object source = transformer.attr("transform_cell")(code);
    py::object ast = corvel::module_global(kModule, "ast");
    py::object tree = ast.attr("parse")(source);
    py::list body = corvel::snapshot(tree.attr("body"));
    if (body.empty()) return py::make_tuple(py::none(), code);
    py::object last = body[body.size() - 1];
    if (!py::isinstance(last, ast.attr("Expr"))) return py::make_tuple(py::none(), code);
    // The parser took the source, so it encodes; positions count its UTF-8 bytes.
    const std::string text = corvel::require_text(source, "transformed code");
    const std::vector<size_t> starts = line_starts(text);
    const size_t begin = offset_of(starts, text, last.attr("lineno"), last.attr("col_offset"));
    const size_t end =
        offset_of(starts, text, last.attr("end_lineno"), last.attr("end_col_offset"));
    if (end < begin) corvel::raise_value_error("a node position lies outside the parsed code");
    // What stands before the expression: every line above it, and the start of its own line
    // (a cell may end in "a = 1; a").
    py::str rest = decode(text, 0, begin).attr("rstrip")();
    return py::make_tuple(decode(text, begin, end), rest);
}

}  // namespace

// The code of a whole cell would be quoted in full by pybind11's refusal of an argument list.
PYBIND11_MODULE(utils, m) {
    m.attr("ast") = py::module_::import("ast");
    m.attr("TransformerManager") =
        py::module_::import("IPython.core.inputtransformer2").attr("TransformerManager");
    corvel::def_bound(
        m, "parse_last_expr_from_code", kParseLastExprDoc, {{"code", py::object()}},
        [](const std::vector<py::object>& a) { return parse_last_expr_from_code(a[0]); });
}

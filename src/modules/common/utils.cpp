// Code text services: formatting a cell, formatting exported scripts, and turning
// module objects back into the statements that re-create them.
#include <corvel/support/pybind.hpp>

#include <corvel/support/arguments.hpp>
#include <corvel/support/classes.hpp>
#include <corvel/support/errors.hpp>
#include <corvel/support/modules.hpp>
#include <corvel/support/safety.hpp>
#include <corvel/support/values.hpp>

#include <string>
#include <vector>

namespace {

const corvel::Name kModule{"corvel_core.common.utils"};

constexpr const char* kFormatCodeDoc =
    "Normalise a cell's source: common indentation, trailing blanks and surrounding empty lines "
    "are removed; the meaning is unchanged.";
constexpr const char* kBlackDoc = "Format source code with black.";
constexpr const char* kIsortDoc = "Sort the imports of source code with isort.";
constexpr const char* kConvertDoc =
    "Map variable names bound to modules to statements that bind them again.";

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    while (true) {
        const auto end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool blank(const std::string& line) {
    return line.find_first_not_of(" \t\r\f\v") == std::string::npos;
}

struct Line {
    std::string text;
    bool ends_in_string = false;    // its trailing blanks belong to a string's value
    bool starts_in_string = false;  // its indentation belongs to a string's value
};

// Marks the lines that a multi-line string literal runs through. Returns false when the
// code does not tokenize (magics are fine, an unterminated string is not); nothing is
// marked then and the caller keeps every line's blanks.
bool mark_string_lines(const std::string& code, std::vector<Line>& lines) {
    try {
        py::object tokenize = corvel::module_global(kModule, "tokenize");
        py::object readline =
            corvel::module_global(kModule, "io").attr("StringIO")(code).attr("readline");
        py::object string_type = tokenize.attr("STRING");
        for (py::handle token : tokenize.attr("generate_tokens")(readline)) {
            if (!py::object(token.attr("type")).equal(string_type)) continue;
            // Rows are 1-based; a string from row a to row b ends lines a..b-1 and starts
            // lines a+1..b.
            const auto first = token.attr("start")[py::int_(0)].cast<size_t>();
            const auto last = token.attr("end")[py::int_(0)].cast<size_t>();
            for (size_t row = first; row < last && row <= lines.size(); ++row) {
                lines[row - 1].ends_in_string = true;
                if (row < lines.size()) lines[row].starts_in_string = true;
            }
        }
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// True when formatting would change nothing: the first line is code that starts in column
// one (so no indentation is shared), the last line is not blank and no line ends in a blank.
// Most cells look like that, and they need no tokenizing.
bool already_formatted(const std::string& code) {
    if (code.empty() || code[0] == ' ' || code[0] == '\t') return false;
    std::string::size_type start = 0;
    bool first = true;
    while (true) {
        const auto end = code.find('\n', start);
        const auto stop = end == std::string::npos ? code.size() : end;
        if (stop > start && std::string(" \t\r\f\v").find(code[stop - 1]) != std::string::npos)
            return false;
        const bool last = end == std::string::npos;
        if ((first || last) && blank(code.substr(start, stop - start))) return false;
        if (last) return true;
        first = false;
        start = end + 1;
    }
}

// Trailing blanks, surrounding empty lines and the indentation shared by the code lines go;
// what lies inside a string literal stays as written.
std::string format_code(const std::string& cell_code) {
    if (already_formatted(cell_code)) return cell_code;
    std::vector<Line> lines;
    for (auto& text : split_lines(cell_code)) lines.push_back(Line{text});
    const bool tokenized = mark_string_lines(cell_code, lines);
    for (auto& line : lines) {
        if (!tokenized || line.ends_in_string) continue;
        const auto last = line.text.find_last_not_of(" \t\r\f\v");
        line.text = last == std::string::npos ? std::string() : line.text.substr(0, last + 1);
    }
    while (!lines.empty() && blank(lines.front().text)) lines.erase(lines.begin());
    while (!lines.empty() && blank(lines.back().text)) lines.pop_back();
    // The indentation that every code line shares (a pasted, indented cell).
    std::string prefix;
    bool first = true;
    for (const auto& line : lines) {
        if (blank(line.text) || line.starts_in_string) continue;
        const std::string indent = line.text.substr(0, line.text.find_first_not_of(" \t"));
        if (first) {
            prefix = indent;
            first = false;
            continue;
        }
        std::string::size_type n = 0;
        while (n < prefix.size() && n < indent.size() && prefix[n] == indent[n]) ++n;
        prefix.resize(n);
    }
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        const std::string& text = lines[i].text;
        if (starts_with(text, prefix)) {
            out += text.substr(prefix.size());
        } else if (lines[i].starts_in_string || !blank(text)) {
            // A string line indented less than the code, as the shell leaves it.
            out += text;
        }
        // A blank code line shorter than the indentation becomes empty.
    }
    return out;
}

py::object format_with_black(py::object code) {
    corvel::require_type(code, corvel::builtin("str"), "code must be a str");
    py::object black = corvel::import_on_first_use(kModule, "black", "black");
    return black.attr("format_str")(code, py::arg("mode") = black.attr("Mode")());
}

py::object format_with_isort(py::object code) {
    corvel::require_type(code, corvel::builtin("str"), "code must be a str");
    py::object isort = corvel::import_on_first_use(kModule, "isort", "isort");
    try {
        return isort.attr("code")(code);
    } catch (py::error_already_set& error) {
        // A cell may carry its own "isort: skip_file" (and a name may spell it): isort
        // then refuses the whole text, which asks for the text to stay as it is.
        py::object exceptions =
            corvel::import_on_first_use(kModule, "isort_exceptions", "isort.exceptions");
        if (!error.matches(exceptions.attr("FileSkipComment"))) throw;
        return code;
    }
}

// Every part between the dots is an identifier. Read as Python text, so a name that
// UTF-8 cannot encode is simply not one. `name` is an exact str.
bool dotted_identifier(const py::str& name) {
    for (py::handle part : py::list(name.attr("split")("."))) {
        if (!corvel::truthy(py::reinterpret_borrow<py::str>(part).attr("isidentifier")())) {
            return false;
        }
    }
    return true;
}

py::dict convert_modules_to_statements(py::object module_outputs) {
    if (!PyDict_Check(module_outputs.ptr())) {
        corvel::require_type(module_outputs, corvel::builtin("dict"),
                             "module_outputs must be a dict");
    }
    py::dict statements;
    // Most cells leave no module behind.
    if (PyDict_Check(module_outputs.ptr()) && PyDict_GET_SIZE(module_outputs.ptr()) == 0)
        return statements;
    py::object module_type = corvel::module_global(kModule, "ModuleType");
    // str() of a name runs the name's own code, which may change the caller's dict.
    for (py::handle pair : corvel::snapshot_items(module_outputs)) {
        py::object key = py::reinterpret_borrow<py::tuple>(pair)[0];
        py::object value = py::reinterpret_borrow<py::tuple>(pair)[1];
        corvel::require_type(value, module_type, "module_outputs values must be modules");
        // An exact str: a subclass's own split() or __add__ would run below.
        PyObject* exact = PyUnicode_FromObject(corvel::str_of(key).ptr());
        if (exact == nullptr) throw py::error_already_set();
        py::str name = py::reinterpret_steal<py::str>(exact);
        if (PyUnicode_FindChar(name.ptr(), '.', 0, PY_SSIZE_T_MAX, 1) >= 0) {
            // A dotted name is imported as it stands, so it must be a real dotted identifier.
            if (!dotted_identifier(name)) {
                PyErr_Format(PyExc_ValueError, "not an importable module name: %U", name.ptr());
                throw py::error_already_set();
            }
            statements[key] = py::str("import ") + name;
            continue;
        }
        // Any other name is bound to its module, named by a quoted literal: any module
        // name works, and none can change what the statement does.
        py::str literal = py::repr(value.attr("__name__"));
        statements[key] =
            py::str("__import__(\"importlib\").import_module(") + literal + py::str(")");
    }
    return statements;
}

}  // namespace

// A cell's code would be quoted in full by pybind11's refusal of an argument list.
PYBIND11_MODULE(utils, m) {
    m.attr("io") = py::module_::import("io");
    m.attr("tokenize") = py::module_::import("tokenize");
    m.attr("ModuleType") = py::module_::import("types").attr("ModuleType");
    corvel::def_bound(m, "format_code", kFormatCodeDoc, {{"cell_code", py::object()}},
                      [](const std::vector<py::object>& a) {
                          return py::str(format_code(corvel::require_text(a[0], "cell_code")));
                      });
    corvel::def_bound(m, "format_with_black", kBlackDoc, {{"code", py::object()}},
                      [](const std::vector<py::object>& a) { return format_with_black(a[0]); });
    corvel::def_bound(m, "format_with_isort", kIsortDoc, {{"code", py::object()}},
                      [](const std::vector<py::object>& a) { return format_with_isort(a[0]); });
    corvel::def_bound(
        m, "convert_modules_to_statements", kConvertDoc, {{"module_outputs", py::object()}},
        [](const std::vector<py::object>& a) { return convert_modules_to_statements(a[0]); });
}

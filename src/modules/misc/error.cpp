// The error raised for a failed component, and the picking of its traceback so that
// the kernel shows only the frames of the user's own code.
#include <corvel/support/pybind.hpp>

#include <corvel/support/classes.hpp>
#include <corvel/support/constructor.hpp>
#include <corvel/support/errors.hpp>
#include <corvel/support/modules.hpp>
#include <corvel/support/safety.hpp>

#include <string>

namespace {

// The names read through this module name (os, sys, Fore, Style, the compiled patterns, the class
// itself) are set when the module is imported, at the end of this file.
const corvel::Name kModule{"corvel_core.misc.error"};
constexpr const char* kDoc = "Exception to be raised when one of the ancestors has an error";

// Both headers are compared for equality with whole entries, so their leading and trailing
// newlines must match an entry exactly.
constexpr const char* kDirectCauseMsg =
    "\nThe above exception was the direct cause of the following exception:\n";
constexpr const char* kAnotherExcMsg =
    "\nDuring handling of the above exception, another exception occurred:\n";

// A search hit for either clash text anywhere in any entry makes the picking use the short
// collision skip with no filtering.
constexpr const char* kObjectClashedRegex =
    ": 'Component .*' share the same 'symbol .*' with the other, but different";
constexpr const char* kModuleClashedRegex = "'.*[/].*' is .*, which differs from '.*[.]'";
// Used with re.match, so they must fit from the entry's start: the first allows any text before
// <string>, the second must begin with File.
constexpr const char* kLastExprRegex = ".*<string>.*in.*<module>.*\n";
constexpr const char* kLastExprRegex2 = "File.*<string>.*:.*\n";
// Lines around a cell's code, each carrying an 8-4-4-4-12 hex id; the filter drops the lines up to
// the start marker and the end marker line itself.
constexpr const char* kCodeStartRegex =
    ".*# BEGIN code cell on "
    "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}.*";
constexpr const char* kCodeEndRegex =
    ".*# END code cell on [0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}.*";

constexpr const char* kSyntaxArrow = "\n -> ";
constexpr const char* kLastExprArrow = "---> --     ";

// Entries that the picking skips. The execution machinery adds one frame more when
// it runs from a compiled module.
constexpr long kSyntaxInterval = 8;
constexpr long kCollisionInterval = 3;
// These two grow by one for a compiled module: 6 becomes 7 and 7 becomes 8.
constexpr long kLastExprIntervalPy = 6;
constexpr long kUsualIntervalPy = 7;

constexpr const char* kInitDoc =
    "Keep the failed component, the picked traceback lines (an empty list: nothing picked "
    "yet) and the kernel's shell.";
constexpr const char* kRenderDoc =
    "Return the traceback lines to show: the picked lines, or, picked once from the shell's "
    "structured traceback, only the user's frames of the failed component.";
constexpr const char* kFilterDoc =
    "Remove the generated wrapper's lines and the code cell markers from each entry.";
constexpr const char* kFindDoc =
    "Return the index of the first line matching the start (or end) code cell marker, or 0.";

// a + b with the interpreter's own rules (None + text is a TypeError).
py::object add(py::handle a, py::handle b) {
    // PyNumber_Add returns a new reference, which is stolen so the count stays right; NULL means
    // Python has already set an exception.
    PyObject* out = PyNumber_Add(a.ptr(), b.ptr());
    if (out == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(out);
}

// Bounds are clipped as in list slicing, so slice(l, 5, 3) or a slice past the end is empty rather
// than an error.
py::list slice(py::handle list, Py_ssize_t low, Py_ssize_t high) {
    PyObject* out = PyList_GetSlice(list.ptr(), low, high);
    if (out == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(out);
}

void init(py::object self, py::args args, py::object failed_node, py::object picked_stb,
          py::object ipython_shell) {
    // Anything but a real list or None is refused, so the later len, slicing and append calls see
    // a list.
    if (!picked_stb.is_none() && !PyList_Check(picked_stb.ptr())) {
        corvel::raise_type_error("picked_stb must be a list or None, not " +
                                 corvel::type_name(picked_stb));
    }
    py::object cls = corvel::module_global(kModule, "CorvelPipelineError");
    // The positional arguments go to the base class's __init__, so the exception's args hold them
    // as given.
    corvel::super_of(cls, self).attr("__init__")(*args);
    self.attr("failed_node") = failed_node;
    // An empty list is replaced by a new one just like None, so an empty picked_stb always means
    // nothing is picked yet and render_traceback will pick.
    self.attr("picked_stb") =
        !picked_stb.is_none() && py::len(picked_stb) > 0 ? picked_stb : py::list();
    self.attr("_ipython_shell") = ipython_shell;
}

bool runs_from_compiled_file() {
    // Example: a __file__ ending in .so gives ".so" and counts as compiled; one ending in .PY
    // lowers to ".py" and does not.
    py::object splitext = corvel::module_global(kModule, "os").attr("path").attr("splitext");
    py::object ext =
        splitext(corvel::module_global(kModule, "__file__"))[py::int_(1)].attr("lower")();
    return !ext.equal(py::str(".py"));
}

bool any_search(py::handle stb, py::handle pattern) {
    // pattern.search looks anywhere in the entry, unlike the match calls elsewhere, which start at
    // its beginning.
    for (py::handle entry : stb) {
        if (!pattern.attr("search")(entry).is_none()) return true;
    }
    return false;
}

// The picked traceback starts with two entries: the top rule and the first error's name,
// or, when an earlier exception was being handled, that marker and the header after it.
constexpr long kHeadEntries = 2;

// A syntax error in the cell gets its offending text in red after its message; returns
// whether the cause is such an error.
bool mark_syntax_error(py::handle exc_value) {
    // Only the explicit cause is looked at; a None cause fails the isinstance test, and a
    // SyntaxError whose text is empty or None is left alone.
    py::object cause = exc_value.attr("__cause__");
    const bool syntax =
        py::isinstance(cause, py::handle(PyExc_SyntaxError)) && py::bool_(cause.attr("text"));
    if (syntax) {
        py::object red = corvel::module_global(kModule, "Fore").attr("RED");
        // The message becomes msg, a newline and arrow, the red code, then the offending text:
        // "invalid syntax" turns into "invalid syntax\n -> " + RED + the source line.
        py::object msg = add(cause.attr("msg"), py::str(kSyntaxArrow));
        msg = add(msg, red);
        cause.attr("msg") = add(msg, py::str(cause.attr("text")));
    }
    return syntax;
}

// The index of the last entry equal to `marker`, or 0.
long last_index_of(const py::list& stb, py::handle marker) {
    // Scanning from the end finds the last marker; a missing marker gives 0, like a marker at
    // entry 0, and either way the head is entries 0 and 1.
    for (long i = static_cast<long>(py::len(stb)) - 1; i >= 0; --i) {
        if (py::object(stb[static_cast<size_t>(i)]).equal(marker)) return i;
    }
    return 0;
}

// How many entries after the handled part's head belong to the execution machinery, and
// whether the wrapper's lines are removed from what is kept.
struct Skip {
    // Counted from another_exc_idx, so the two head entries lie inside it: an interval of 7 keeps
    // the head and skips entries 2 to 6 after the marker.
    long interval;
    // True only on the two last-expression and usual paths; the syntax and clash paths keep their
    // entries whole.
    bool filtering;
};

// A failing last expression gets its text in green after its frame entry.
void mark_last_expression(py::handle self, py::list& stb, py::int_ idx) {
    // The entry grows by the green arrow, a style reset, the component's last_expr and a newline;
    // it is written into the caller's list, so the picked copy carries the mark.
    py::object entry = stb[idx];
    py::object style = corvel::module_global(kModule, "Style");
    py::object green = corvel::module_global(kModule, "Fore").attr("GREEN");
    py::object last_expr_msg = add(green, py::str(kLastExprArrow));
    last_expr_msg = add(last_expr_msg, style.attr("RESET_ALL"));
    last_expr_msg = add(last_expr_msg, py::str(self.attr("failed_node").attr("last_expr")));
    last_expr_msg = add(last_expr_msg, py::str("\n"));
    stb[idx] = add(entry, last_expr_msg);
}

// `extra` is the one more frame of a run from a compiled module.
Skip choose_skip(py::handle self, py::list& stb, bool syntax, long another_exc_idx, long extra) {
    const long last_expr_interval = kLastExprIntervalPy + extra;
    const long usual_interval = kUsualIntervalPy + extra;
    // The order sets precedence: a syntax error wins over a clash, a clash over the
    // last-expression test, so only the third path ever marks an entry.
    if (syntax) return {kSyntaxInterval, false};
    if (any_search(stb, corvel::module_global(kModule, "_object_clashed_regex")) ||
        any_search(stb, corvel::module_global(kModule, "_module_clashed_regex"))) {
        return {kCollisionInterval, false};
    }
    // With no handled exception this checks entry 6 from a .py file, entry 7 from a compiled
    // module.
    py::int_ idx(another_exc_idx + last_expr_interval);
    py::object entry = stb[idx];
    if (!corvel::module_global(kModule, "_last_expr_regex").attr("match")(entry).is_none() ||
        !corvel::module_global(kModule, "_last_expr_regex2").attr("match")(entry).is_none()) {
        mark_last_expression(self, stb, idx);
        // A failing last expression has one frame fewer to skip than the usual path.
        return {last_expr_interval, true};
    }
    return {usual_interval, true};
}

// The head, the user's frames through the direct-cause marker, and the last entry.
py::list pick_entries(const py::list& stb, long another_exc_idx, long interval,
                      long direct_cause_idx, long n) {
    // Example: n=20, another_exc_idx=0, interval=7, direct_cause_idx=12 keeps entries 0, 1, 7 to
    // 12, and 19.
    py::list picked = slice(stb, 0, another_exc_idx + kHeadEntries);
    // When another_exc_idx + interval passes direct_cause_idx + 1 this slice is empty, and only
    // the head and the last entry remain.
    for (py::handle entry : slice(stb, another_exc_idx + interval, direct_cause_idx + 1)) {
        picked.append(entry);
    }
    // A one-entry slice rather than stb[n-1], so an empty list adds nothing.
    for (py::handle entry : slice(stb, n - 1, n)) picked.append(entry);
    return picked;
}

py::object render_traceback(py::object self) {
    py::object picked_stb = self.attr("picked_stb");
    // A non-empty list, from the constructor or an earlier call, is returned as is, without
    // reading the exception state again.
    if (py::len(picked_stb) > 0) return picked_stb;

    // sys.exc_info is filled only while an exception is being handled, so this must be called from
    // inside that handling.
    py::tuple info = corvel::module_global(kModule, "sys").attr("exc_info")();
    py::object exc_type = info[0], exc_value = info[1], exc_traceback = info[2];
    // This runs before the shell check, so the cause's message is changed even when no lines are
    // picked.
    const bool syntax = mark_syntax_error(exc_value);

    py::object shell = self.attr("_ipython_shell");
    // Without a shell, None or any false value, nothing is picked and picked_stb stays empty.
    if (!py::bool_(shell)) return py::list();

    py::object returned = shell.attr("InteractiveTB")
                              .attr("structured_traceback")(exc_type, exc_value, exc_traceback);
    corvel::require_list(returned, "structured_traceback result");
    // Comparing and matching entries runs their own code, which may change the returned
    // list: everything below reads a private copy of it.
    py::list stb = corvel::snapshot(returned);

    const long extra = runs_from_compiled_file() ? 1 : 0;
    // list.index raises ValueError when no entry equals the direct-cause header, so picking needs
    // an error raised from a cause.
    const long direct_cause_idx = stb.attr("index")(py::str(kDirectCauseMsg)).cast<long>();
    const long another_exc_idx = last_index_of(stb, py::str(kAnotherExcMsg));
    const long n = static_cast<long>(py::len(stb));
    // choose_skip may rewrite one entry of stb, so it runs before pick_entries copies entries out.
    const Skip skip = choose_skip(self, stb, syntax, another_exc_idx, extra);
    py::list picked = pick_entries(stb, another_exc_idx, skip.interval, direct_cause_idx, n);

    // The filter is looked up on self, so an override on a subclass is used; the stored list is
    // what later calls return straight away.
    self.attr("picked_stb") =
        skip.filtering ? self.attr("_filter_corvel_part_on_stb")(py::arg("picked_stb") = picked)
                       : py::object(picked);
    py::object result = self.attr("picked_stb");
    // The failed component gets the same list object that later calls return.
    self.attr("failed_node").attr("_exception_msg") = result;
    return result;
}

long find_corvel_code_idx(py::object each_stb, py::object is_start) {
    corvel::require_list(each_stb, "each_stb");
    py::object pattern = corvel::module_global(
        kModule, py::bool_(is_start) ? "_corvel_code_start_regex" : "_corvel_code_end_regex");
    long i = 0;
    for (py::handle line : each_stb) {
        if (!pattern.attr("match")(line).is_none()) return i;
        ++i;
    }
    return 0;
}

py::list filter_corvel_part_on_stb(py::object self, py::object picked_stb) {
    corvel::require_list(picked_stb, "picked_stb");
    py::object find = self.attr("_find_corvel_code_idx");
    py::str nl("\n");
    py::list out;
    for (py::handle entry : picked_stb) {
        // Splitting on newlines and joining back leaves an entry without markers unchanged.
        py::list lines = entry.attr("split")(nl);
        const long s = find(lines, py::arg("is_start") = true).cast<long>();
        // Example: lines hdr, w1, w2, start marker, user give s=3 and become hdr, user; the first
        // line stays, the wrapper lines and the marker go.
        if (s != 0) {
            py::list kept = slice(lines, 0, 1);
            for (py::handle line : slice(lines, s + 1, static_cast<Py_ssize_t>(py::len(lines)))) {
                kept.append(line);
            }
            lines = kept;
        }
        // The end marker is searched in the already trimmed lines, so its index counts from there;
        // only that one line is deleted.
        const long e = find(lines, py::arg("is_start") = false).cast<long>();
        if (e != 0) {
            if (PySequence_DelItem(lines.ptr(), e) != 0) throw py::error_already_set();
        }
        out.append(nl.attr("join")(lines));
    }
    return out;
}

void register_error(py::module_& m) {
    py::object base = py::reinterpret_borrow<py::object>(PyExc_Exception);
    py::object none = py::none();
    py::object cls =
        corvel::new_class(m, "CorvelPipelineError", py::make_tuple(base), kDoc, [&](py::object ns) {
            ns["__init__"] = corvel::init_method(
                "self, *args, failed_node=None, picked_stb=None, ipython_shell=None", kInitDoc,
                &init, py::arg("failed_node") = none, py::arg("picked_stb") = none,
                py::arg("ipython_shell") = none);
            // IPython looks up _render_traceback_ on a raised exception and shows the lines it
            // returns in place of its own traceback.
            ns["_render_traceback_"] =
                corvel::method("_render_traceback_", "self", kRenderDoc, &render_traceback);
            ns["_filter_corvel_part_on_stb"] =
                corvel::method("_filter_corvel_part_on_stb", corvel::from_args, kFilterDoc,
                               &filter_corvel_part_on_stb, py::arg("picked_stb"));
            // The wrapper drops self, since finding a marker reads no instance state.
            ns["_find_corvel_code_idx"] = corvel::method(
                "_find_corvel_code_idx", corvel::from_args, kFindDoc,
                [](py::object, py::object each_stb, py::object is_start) {
                    return find_corvel_code_idx(each_stb, is_start);
                },
                py::arg("each_stb"), py::arg("is_start"));
        });
    m.attr("CorvelPipelineError") = cls;
}

}  // namespace

PYBIND11_MODULE(error, m) {
    // Each name set here is a module global the functions above read through kModule, so all of
    // them exist before the class is registered.
    m.attr("os") = py::module_::import("os");
    py::module_ re = py::module_::import("re");
    m.attr("re") = re;
    m.attr("sys") = py::module_::import("sys");
    // The component class is named only for static type checkers: importing this module
    // must not import the component module.
    py::module_ typing = py::module_::import("typing");
    for (const char* name : {"TYPE_CHECKING", "Any", "List", "Optional"}) {
        m.attr(name) = typing.attr(name);
    }
    py::module_ colorama = py::module_::import("colorama");
    m.attr("Fore") = colorama.attr("Fore");
    m.attr("Style") = colorama.attr("Style");
    m.attr("InteractiveShell") =
        py::module_::import("IPython.terminal.interactiveshell").attr("InteractiveShell");
    // Compiled once at import, so each render reuses the same pattern objects.
    m.attr("_object_clashed_regex") = re.attr("compile")(kObjectClashedRegex);
    m.attr("_module_clashed_regex") = re.attr("compile")(kModuleClashedRegex);
    m.attr("_last_expr_regex") = re.attr("compile")(kLastExprRegex);
    m.attr("_last_expr_regex2") = re.attr("compile")(kLastExprRegex2);
    m.attr("_corvel_code_start_regex") = re.attr("compile")(kCodeStartRegex);
    m.attr("_corvel_code_end_regex") = re.attr("compile")(kCodeEndRegex);
    register_error(m);
}

// Running one component's code: in an interactive shell with a controlled namespace, and
// inside a worker process with the request and response as cloudpickle bytes.
#include <corvel/support/pybind.hpp>

#include <corvel/support/arguments.hpp>
#include <corvel/support/classes.hpp>
#include <corvel/support/containers.hpp>
#include <corvel/support/errors.hpp>
#include <corvel/support/modules.hpp>
#include <corvel/support/safety.hpp>
#include <corvel/support/streams.hpp>
#include <corvel/support/thread_exit.hpp>
#include <corvel/support/values.hpp>

#include <climits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "interrupt_watch.hpp"
#include "pool_road.hpp"

namespace corvel_run_routines {

namespace {

using corvel::attr_get;

const corvel::Name kModule{"corvel_core.executors.node_runner.run_routines"};

// The module's dependencies, read from its globals when the code runs.
const corvel::Name kRe{"re"};
const corvel::Name kSys{"sys"};
const corvel::Name kHttpStatus{"HTTPStatus"};
const corvel::Name kCloudpickle{"cloudpickle"};
const corvel::Name kModuleType{"ModuleType"};
const corvel::Name kFunctionType{"FunctionType"};
const corvel::Name kOutputTap{"CorvelOutputTap"};
const corvel::Name kConvertModules{"convert_modules_to_statements"};
const corvel::Name kFormatCode{"format_code"};
const corvel::Name kLauncher{"CorvelIPShellLauncher"};
const corvel::Name kCacheModel{"CorvelCacheModel"};
const corvel::Name kCapturedModel{"CorvelCapturedModel"};
const corvel::Name kSummaryModel{"CorvelComponentOutputsSummaryModel"};
const corvel::Name kResponseModel{"CorvelExecutionResponseModel"};
const corvel::Name kInitLocals{"SHELL_INIT_LOCALS"};
const corvel::Name kIsZmqShell{"is_zmq_ipython_shell"};
const corvel::Name kMethodType{"MethodType"};
const corvel::Name kFinishQuietly{"_finish_displayhook_quietly"};
const corvel::Name kKeepTracebackQuietly{"_keep_traceback_quietly"};
// Module-wide state: the table of the shells that a run is using now, id(shell) -> shell, and
// the set of the shells, by id, whose last run an interrupt ended.
const corvel::Name kShellsRunning{"_shells_running"};
const corvel::Name kShellsInterrupted{"_shells_interrupted"};

// What every request reads of the shell and of its results.
const corvel::Name kUserNs{"user_ns"};
const corvel::Name kCopy{"copy"};
const corvel::Name kPush{"push"};
const corvel::Name kRunCellMethod{"run_cell"};
const corvel::Name kSuccess{"success"};
const corvel::Name kResult{"result"};
const corvel::Name kInteractiveTB{"InteractiveTB"};
const corvel::Name kStb2Text{"stb2text"};
const corvel::Name kStructuredTraceback{"structured_traceback"};
const corvel::Name kWrapMethods{"wrap_methods"};
const corvel::Name kUnwrapMethods{"unwrap_methods"};
const corvel::Name kDisplayHook{"displayhook"};
const corvel::Name kFinishDisplayHook{"finish_displayhook"};
const corvel::Name kShowTraceback{"_showtraceback"};
const corvel::Name kLastTraceback{"_last_traceback"};
const corvel::Name kMsg{"msg"};

constexpr const char* kGetLastTracebackDoc =
    "Get last_traceback messsage from the InteractiveShell.";
constexpr const char* kRunCellDoc = "Run the code in the InteractiveShell.";
constexpr const char* kExecuteInShellDoc = "Execute the request in the InteractiveShell.";
constexpr const char* kExecuteInProcessDoc =
    "\n"
    "    Used when executing a request in a separate process.\n"
    "    The request is serialized and creates a new interactiveshell.\n"
    "    ";

// Names that a fresh IPython user namespace starts with; a reset keeps exactly these.
constexpr const char* kShellInitLocals[] = {
    "__name__",     "__doc__",         "__package__", "__loader__", "__spec__", "__builtin__",
    "__builtins__", "__annotations__", "_ih",         "_oh",        "_dh",      "In",
    "Out",          "get_ipython",     "exit",        "quit",       "open"};

// The shell's input and output history names (_, __, _i3, _12, ...).
constexpr const char* kHistoryNamePattern = R"([_]+[i\d]*$)";
// ANSI escape sequences, stripped from a traceback before it is logged.
constexpr const char* kAnsiEscapePattern = R"(\x1B(?:[@-Z\\-_]|\[[0-?]*[ -/]*[@-~]))";

constexpr const char* kWarningPolicy =
    "Warning: Corvel pipeline does not support non-serializable objects by policy in order to "
    "pass objects from a parent component to a child component. ";
constexpr const char* kWarningObjects = "Objects ";
constexpr const char* kWarningIn = " in ";
constexpr const char* kWarningComponent = "component \"";
constexpr const char* kWarningCannot = "\" cannot be serialized. ";
constexpr const char* kWarningOnlyHere =
    "so these are only available in the component in which they have been declared. ";
constexpr const char* kWarningRedefine =
    "If necessary, please redefine the objects in the child components\n";
constexpr const char* kShortWarning = "Warning";
constexpr const char* kLastValueWarning = "The last value (";
constexpr const char* kLastValueOf = ") of ";
constexpr const char* kLastValueNone = "It is given as None.\n";

// The highest TCP port; 0 or less asks for no relay.
constexpr long kMaxPort = 65535;

constexpr const char* kShellBusyMsg =
    "The shell is running a cell now: a cell cannot start another execution on the shell that "
    "runs it.";
// The failure of a cell that left a name other than a str in its namespace.
constexpr const char* kNameNotStr1 = "The cell left a name that is not a str in its namespace: ";
constexpr const char* kNameNotStr2 = ". Variable names must be str.";

bool contains(py::handle container, py::handle item) {
    const int found = PySequence_Contains(container.ptr(), item.ptr());
    if (found < 0) throw py::error_already_set();
    return found != 0;
}

// re.match("[_]+[i\d]*$", name) is not None: underscores, then nothing but "i" and decimal
// digits (\d of a str pattern is a Unicode decimal digit), up to the end or a final line
// feed. Worked out directly for a str; anything else goes to the re module, which raises.
bool history_name(py::handle name) {
    if (!PyUnicode_Check(name.ptr())) {
        return !corvel::module_global(kModule, kRe)
                    .attr("match")(kHistoryNamePattern, name)
                    .is_none();
    }
    PyObject* text = name.ptr();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    Py_ssize_t i = 0;
    while (i < n && PyUnicode_READ(kind, data, i) == '_') ++i;
    if (i == 0) return false;
    for (; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c == 'i' || Py_UNICODE_ISDECIMAL(c)) continue;
        return c == '\n' && i == n - 1;
    }
    return true;
}

// A request mapping: the dict itself, or a new empty one for None.
py::dict mapping_or_empty(py::handle request, const char* field) {
    py::object value = request.attr(field);
    corvel::require_dict_or_none(value, std::string("request.") + field, true);
    if (value.is_none()) return py::dict();
    return py::reinterpret_borrow<py::dict>(value);
}

void require_metadata(py::handle metadata, bool exact) {
    corvel::require_dict_or_none(metadata, "metadata", !exact);
}

// Membership in SHELL_INIT_LOCALS, read once per use. The list is tested with `in`; for a
// name that is exactly a str, and a list of nothing but exact strs, a set of the same texts
// answers alike (str equality and hashing agree), without 17 comparisons per name.
class KeptNames {
  public:
    KeptNames() : list_(corvel::module_global(kModule, kInitLocals)) {
        PyObject* items = PySequence_List(list_.ptr());
        if (items == nullptr) throw py::error_already_set();
        py::list snapshot = py::reinterpret_steal<py::list>(items);
        for (py::handle name : snapshot) {
            if (!PyUnicode_CheckExact(name.ptr())) return;
        }
        PyObject* set = PyFrozenSet_New(snapshot.ptr());
        if (set == nullptr) throw py::error_already_set();
        set_ = py::reinterpret_steal<py::object>(set);
    }

    // The set, when every kept name is an exact str; for such a name it answers alone.
    PyObject* set() const { return set_.ptr(); }

    bool contains(py::handle name) const {
        if (set_ && PyUnicode_CheckExact(name.ptr())) {
            const int found = PySet_Contains(set_.ptr(), name.ptr());
            if (found < 0) throw py::error_already_set();
            return found != 0;
        }
        return ::corvel_run_routines::contains(list_, name);
    }

  private:
    py::object list_;
    py::object set_;
};

// The reset of a plain namespace whose names are all exact strs: no Python code can run
// while the snapshot is read, so the kept entries are picked out and the namespace is
// emptied and refilled with them, in their order. The snapshot still holds every value,
// so nothing is freed (and no finaliser runs) before the namespace is in its reset state,
// as with deletions one by one. Returns false, having changed nothing, for anything else.
bool reset_plain_namespace(py::handle user_ns, py::handle snapshot, const KeptNames& keep) {
    if (!PyDict_CheckExact(user_ns.ptr()) || !PyDict_CheckExact(snapshot.ptr()) ||
        keep.set() == nullptr)
        return false;
    std::vector<std::pair<PyObject*, PyObject*>> kept;  // borrowed from the snapshot
    Py_ssize_t pos = 0;
    PyObject *name, *value;
    while (PyDict_Next(snapshot.ptr(), &pos, &name, &value)) {
        if (!PyUnicode_CheckExact(name)) return false;
        const int found = PySet_Contains(keep.set(), name);
        if (found < 0) throw py::error_already_set();
        if (found) kept.emplace_back(name, value);
    }
    PyDict_Clear(user_ns.ptr());
    for (const auto& entry : kept) {
        if (PyDict_SetItem(user_ns.ptr(), entry.first, entry.second) != 0)
            throw py::error_already_set();
    }
    return true;
}

// Empties the user namespace down to the names of SHELL_INIT_LOCALS, which keep their values.
// `fresh_copy`, when given, is a copy of a plain namespace taken with nothing run since: it
// serves as the snapshot instead of a second copy of a namespace that may be large.
void reset_namespace(py::handle shell, py::handle fresh_copy = py::handle()) {
    py::object user_ns = attr_get(shell, kUserNs);
    py::object snapshot =
        fresh_copy && PyDict_CheckExact(user_ns.ptr()) && PyDict_CheckExact(fresh_copy.ptr())
            ? py::reinterpret_borrow<py::object>(fresh_copy)
            : attr_get(user_ns, kCopy)();
    const KeptNames keep;
    if (reset_plain_namespace(user_ns, snapshot, keep)) return;
    // A plain dict's pop(name) is a deletion; any other mapping gets its own pop.
    const bool plain = PyDict_CheckExact(user_ns.ptr());
    py::object pop = plain ? py::object() : user_ns.attr("pop");
    // Deleting a value can run a finaliser that changes the namespace, so the snapshot's
    // keys are held in a list of their own while the loop runs.
    PyObject* keys = PySequence_List(snapshot.ptr());
    if (keys == nullptr) throw py::error_already_set();
    py::list names = py::reinterpret_steal<py::list>(keys);
    for (py::handle name : names) {
        if (keep.contains(name)) continue;
        if (plain) {
            if (PyDict_DelItem(user_ns.ptr(), name.ptr()) != 0) throw py::error_already_set();
        } else {
            pop(name);
        }
    }
}

// What a run leaves as it found it besides the namespace's names: where the shell keeps its
// namespace (a cell may rebind user_ns, user_module or sys.modules['__main__'], and every later
// run and cell would use what it put there), and the last values that the display hook
// remembers as _, __ and ___ (it took the run's value for the next one, and would take the
// namespace's own _ given back for a user's assignment, and stop updating them).
class ShellPlaces {
  public:
    explicit ShellPlaces(py::handle shell) {
        keep(shell, "user_ns", false);
        keep(shell, "user_module", false);
        py::object modules = corvel::module_global(kModule, kSys).attr("modules");
        keep(modules, "__main__", true);
        py::object hook = corvel::attr_or(shell, kDisplayHook.text(), py::none());
        if (!hook.is_none()) {
            for (const char* unders : {"_", "__", "___"}) keep(hook, unders, false);
        }
    }

    // Every place gets back what it held before the first failure, if any, passes on.
    void put_back() {
        std::optional<py::error_already_set> first_error;
        for (auto it = places_.rbegin(); it != places_.rend(); ++it) {
            try {
                py::object now = it->item ? corvel::item_or_none(it->holder, it->key)
                                          : corvel::attr_or(it->holder, it->text, py::none());
                if (now.is(it->value)) continue;
                if (it->item) {
                    if (PyObject_SetItem(it->holder.ptr(), it->key.ptr(), it->value.ptr()) != 0)
                        throw py::error_already_set();
                } else if (PyObject_SetAttr(it->holder.ptr(), it->key.ptr(), it->value.ptr()) !=
                           0) {
                    throw py::error_already_set();
                }
            } catch (py::error_already_set& e) {
                if (!first_error) first_error = std::move(e);
            }
        }
        if (first_error) throw std::move(*first_error);
    }

  private:
    struct Place {
        py::object holder;
        const char* text;
        py::str key;
        bool item;  // holder[key], else getattr(holder, key)
        py::object value;
    };

    // A place that holds nothing now is left alone afterwards.
    void keep(py::handle holder, const char* key, bool item) {
        py::str name(key);
        py::object value =
            item ? corvel::item_or_none(holder, name) : corvel::attr_or(holder, key, py::none());
        if (value.is_none()) return;
        places_.push_back({py::reinterpret_borrow<py::object>(holder), key, name, item, value});
    }

    std::vector<Place> places_;
};

py::object get_last_traceback(py::object ipython_shell) {
    py::tuple info = py::tuple(ipython_shell.attr("_get_exc_info")());
    if (info.size() != 3) corvel::raise_value_error("_get_exc_info() must return three items");
    py::object etype = info[0], evalue = info[1], tb = info[2];
    py::object version = corvel::module_global(kModule, kSys).attr("version_info");
    py::object lines;
    bool syntax = version.attr("major").cast<long>() >= 3 &&
                  version.attr("minor").cast<long>() >= 11 && PyType_Check(etype.ptr());
    if (syntax) {
        const int sub = PyObject_IsSubclass(etype.ptr(), PyExc_SyntaxError);
        if (sub < 0) throw py::error_already_set();
        syntax = sub != 0;
    }
    if (syntax) {
        lines =
            ipython_shell.attr("SyntaxTB")
                .attr("structured_traceback")(py::arg("etype") = etype, py::arg("value") = evalue,
                                              py::arg("elist") = py::list());
    } else {
        lines = attr_get(attr_get(ipython_shell, kInteractiveTB), kStructuredTraceback)(
            py::arg("etype") = etype, py::arg("evalue") = evalue, py::arg("etb") = tb);
    }
    if (!lines.is_none() && !PyList_Check(lines.ptr())) {
        corvel::raise_type_error("a structured traceback must be a list or None, not " +
                                 corvel::type_name(lines));
    }
    return lines;
}

// Whether the shell's result of a run holds an interrupt as its error: the shell keeps one
// that lands while it compiles a statement as an error before execution.
bool result_interrupted(py::handle result) {
    for (const char* field : {"error_before_exec", "error_in_exec"}) {
        py::object error = corvel::attr_or(result, field, py::none());
        if (corvel::is_instance(error, PyExc_KeyboardInterrupt)) return true;
    }
    return false;
}

// _run_cell; with a watch, an interrupt reaches the shell's run of the text, and `interrupted`
// tells whether the shell's result holds one.
py::tuple run_cell(py::object ipython_shell, py::object cell_code, InterruptWatch* watch = nullptr,
                   bool* interrupted = nullptr) {
    if (!PyUnicode_Check(cell_code.ptr())) {
        corvel::require_type(cell_code, corvel::builtin("str"),
                             "cell_code must be a str, not " + corvel::type_name(cell_code));
    }
    py::object result = [&] {
        InterruptWatch::Passing passing(watch);
        return attr_get(ipython_shell, kRunCellMethod)(py::arg("raw_cell") = cell_code,
                                                       py::arg("store_history") = false);
    }();
    if (interrupted != nullptr && result_interrupted(result)) *interrupted = true;
    if (!corvel::truthy(attr_get(result, kSuccess))) {
        py::object last_traceback = get_last_traceback(ipython_shell);
        reset_namespace(ipython_shell);
        return py::make_tuple(false, py::none(), last_traceback);
    }
    return py::make_tuple(true, attr_get(result, kResult), py::none());
}

// A failed run's answer: its traceback lines and, when the cell ran, what it wrote before its
// error (`captured`; None when the cell never ran), which belongs to the failure as much as
// the error does.
py::object failure_response(py::handle shell, py::object lines, py::object captured) {
    py::object cache = corvel::module_global(kModule, kCacheModel)(py::arg("exception_msg") = lines,
                                                                   py::arg("captured") = captured);
    py::object message = attr_get(attr_get(shell, kInteractiveTB), kStb2Text)(lines);
    return corvel::module_global(kModule, kResponseModel)(
        py::arg("status") =
            corvel::module_global(kModule, kHttpStatus).attr("INTERNAL_SERVER_ERROR"),
        py::arg("result") = cache, py::arg("message") = message);
}

// One line per entry of the map, in its order: a dotted name's statement runs as it stands,
// any other name is bound to its statement's value.
py::str import_code(py::dict module_statements) {
    py::list lines;
    // str() of a name or statement runs its own code, which may change the request's map.
    for (py::handle item : corvel::snapshot_items(module_statements)) {
        py::str name = corvel::str_of(py::reinterpret_borrow<py::tuple>(item)[0]);
        py::str statement = corvel::str_of(py::reinterpret_borrow<py::tuple>(item)[1]);
        if (contains(name, py::str("."))) {
            lines.append(statement);
        } else {
            lines.append(py::str("{} = {}").format(name, statement));
        }
    }
    return py::str("\n").attr("join")(lines);
}

// True when a non-module output equals the input of the same name; undecidable counts as
// changed-but-unlisted, so the caller skips it as well.
bool unchanged_or_undecidable(py::handle name, py::handle value, py::dict non_module_locals) {
    try {
        if (!contains(non_module_locals, name)) return false;
        py::object before = non_module_locals[name];
        py::object same = py::reinterpret_steal<py::object>(
            PyObject_RichCompare(value.ptr(), before.ptr(), Py_EQ));
        if (!same) throw py::error_already_set();
        return corvel::truthy(same);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_Exception)) return true;
        throw;
    }
}

// An error that a value the cell left raised when its class was asked (a __class__ property
// that raises): a failure of the cell's own code, which the run answers as one.
struct CellValueError {
    py::error_already_set error;
};

bool value_is_instance(py::handle value, py::handle type) {
    try {
        return corvel::is_instance(value, type);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        throw CellValueError{std::move(e)};
    }
}

py::object build_summary(py::dict non_module_outputs, py::dict non_module_locals,
                         py::dict converted, py::dict module_statements) {
    py::object summary = corvel::module_global(kModule, kSummaryModel)();
    // inspect.isclass and inspect.isfunction are these two isinstance tests.
    py::handle type_type(reinterpret_cast<PyObject*>(&PyType_Type));
    py::object function_type = corvel::module_global(kModule, kFunctionType);
    // Comparing values and names runs their own code: iterate copies.
    for (py::handle item : corvel::snapshot_items(non_module_outputs)) {
        py::object name = py::reinterpret_borrow<py::tuple>(item)[0];
        py::object value = py::reinterpret_borrow<py::tuple>(item)[1];
        if (unchanged_or_undecidable(name, value, non_module_locals)) continue;
        const char* kind = value_is_instance(value, type_type)       ? "classes"
                           : value_is_instance(value, function_type) ? "functions"
                                                                     : "objects";
        summary.attr(kind).attr("append")(name);
    }
    for (py::handle item : corvel::snapshot_items(converted)) {
        py::object name = py::reinterpret_borrow<py::tuple>(item)[0];
        if (contains(module_statements, name)) continue;
        summary.attr("modules").attr("append")(name);
    }
    return summary;
}

// Marks a shell as used by a run for the length of the run. A second run on the same shell
// while the first one lasts (a cell that runs a component on its own shell) would empty and
// refill the namespace that the first run borrows and capture into its streams, so it is
// refused before it changes anything.
class ShellClaim {
  public:
    explicit ShellClaim(py::handle shell)
        : running_(corvel::module_global(kModule, kShellsRunning)),
          key_(py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(shell.ptr()))) {
        if (!key_) throw py::error_already_set();
        if (!PyDict_CheckExact(running_.ptr())) {
            corvel::raise_type_error(std::string(kShellsRunning.text()) + " must be a dict, not " +
                                     corvel::type_name(running_));
        }
        // Nothing between the test and the entry runs Python code (the key is an int), so two
        // threads cannot both take the shell.
        const int busy = PyDict_Contains(running_.ptr(), key_.ptr());
        if (busy < 0) throw py::error_already_set();
        if (busy) corvel::raise_runtime_error(kShellBusyMsg);
        if (PyDict_SetItem(running_.ptr(), key_.ptr(), shell.ptr()) != 0) {
            throw py::error_already_set();
        }
    }
    // An entry already gone (the table was cleared in a forked child) needs no removal. A
    // thread that the interpreter ends at exit leaves it (thread_exit.hpp).
    ~ShellClaim() {
        if (corvel::holds_interpreter()) corvel::forget_key(running_, key_);
    }
    ShellClaim(const ShellClaim&) = delete;
    ShellClaim& operator=(const ShellClaim&) = delete;

  private:
    py::object running_;
    py::object key_;
};

// What a run borrows from the shell (its namespace, then its output streams through the
// tap) and gives back. The run gives each back itself, in its order, where an error in
// giving back is the run's error; whatever escapes before that finds it given back here,
// and the escaping error is the one that matters.
class RunScope {
  public:
    // `saved` is a copy of the shell's namespace taken with nothing run since.
    RunScope(py::object shell, py::object saved)
        : shell_(std::move(shell)), saved_(std::move(saved)), places_(shell_) {}
    RunScope(const RunScope&) = delete;
    RunScope& operator=(const RunScope&) = delete;

    ~RunScope() {
        // A thread that the interpreter ends at exit unwinds without it: nothing to give back
        // then (thread_exit.hpp).
        if (!corvel::holds_interpreter()) return;
        if (tap_open_) {
            tap_open_ = false;
            try {
                attr_get(tap_, kUnwrapMethods)();
            } catch (py::error_already_set& e) {
                e.discard_as_unraisable("closing the output capture of a failed execution");
            } catch (const std::exception&) {
                // A C++ error of the glue: the namespace is still given back below.
            }
        }
        if (borrowed_) {
            try {
                give_back_namespace();
            } catch (py::error_already_set& e) {
                e.discard_as_unraisable("restoring the namespace of a failed execution");
            }
        }
    }

    // Empties the namespace for the run.
    void borrow_namespace() {
        reset_namespace(shell_, saved_);
        borrowed_ = true;
    }

    // The shell keeps its namespace where it kept it, holding the names it held before; the
    // display hook remembers the values it remembered.
    void give_back_namespace() {
        borrowed_ = false;
        std::optional<py::error_already_set> first_error;
        try {
            places_.put_back();
        } catch (py::error_already_set& e) {
            first_error = std::move(e);
        }
        reset_namespace(shell_);
        attr_get(shell_, kPush)(saved_);
        if (first_error) throw std::move(*first_error);
    }

    void tap_opened(py::object tap) {
        tap_ = std::move(tap);
        tap_open_ = true;
    }

    void close_tap() {
        tap_open_ = false;
        attr_get(tap_, kUnwrapMethods)();
    }

  private:
    py::object shell_;
    py::object saved_;
    ShellPlaces places_;
    py::object tap_;
    bool borrowed_ = false;
    bool tap_open_ = false;
};

// Puts `replacement` (a module function, bound as a method) on one instance in place of one
// of its methods, for as long as this object lives; then the instance has again what it had.
class InstanceOverride {
  public:
    InstanceOverride(py::handle target, const corvel::Name& member, const corvel::Name& replacement)
        : member_(member) {
        py::object own = corvel::attr_or(target, "__dict__", py::none());
        if (!PyDict_Check(own.ptr())) return;
        previous_ = corvel::item_or_none(own, member.handle());
        py::object bound = corvel::module_global(kModule, kMethodType)(
            corvel::module_global(kModule, replacement), target);
        corvel::attr_set(target, member, bound);
        target_ = py::reinterpret_borrow<py::object>(target);
    }
    ~InstanceOverride() {
        if (!target_ || !corvel::holds_interpreter()) return;
        try {
            if (previous_.is_none()) {
                if (PyObject_DelAttr(target_.ptr(), member_.ptr()) != 0)
                    throw py::error_already_set();
            } else {
                corvel::attr_set(target_, member_, previous_);
            }
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("restoring the shell after an execution");
        }
    }
    InstanceOverride(const InstanceOverride&) = delete;
    InstanceOverride& operator=(const InstanceOverride&) = delete;

  private:
    const corvel::Name& member_;
    py::object target_;
    py::object previous_ = py::none();
};

// The cell's value and its error are the run's results, and the component shows them itself,
// tagged with its id, when its output goes to the front end. A kernel shell would send both
// besides, straight to the front end as an untagged result or error of the calling cell, even
// for a run whose output is kept from it. While the cell runs, the display hook still computes
// and keeps the value, and the shell still keeps the traceback, but neither sends anything.
// A shell without a kernel writes both to the streams, which the tap captures: its value so
// stays, but not its traceback, which is the failure's own and no output of the cell.
class QuietShell {
  public:
    explicit QuietShell(py::handle shell) {
        traceback_.emplace(shell, kShowTraceback, kKeepTracebackQuietly);
        if (!corvel::truthy(
                corvel::module_global(kModule, kIsZmqShell)(py::arg("ipython_shell") = shell)))
            return;
        hook_.emplace(attr_get(shell, kDisplayHook), kFinishDisplayHook, kFinishQuietly);
    }

  private:
    std::optional<InstanceOverride> hook_;
    std::optional<InstanceOverride> traceback_;
};

// The names a cell starts with: its inputs, then its parameters and credentials over them.
py::dict cell_locals(py::dict non_module_inputs, py::dict parameters, py::dict credentials) {
    py::dict non_module_locals = corvel::copy_dict(non_module_inputs);
    non_module_locals.attr("update")(parameters);
    non_module_locals.attr("update")(credentials);
    return non_module_locals;
}

// Routes the shell's output through a new tap into `captured`; the scope closes it.
py::object open_tap(RunScope& scope, py::object shell, py::object metadata, py::list captured,
                    py::object send_to_front, py::object verbose) {
    py::object tap = corvel::module_global(kModule, kOutputTap)(py::arg("metadata") = metadata,
                                                                py::arg("ipython_shell") = shell);
    attr_get(tap, kWrapMethods)(py::arg("captured") = captured,
                                py::arg("send_to_front") = send_to_front,
                                py::arg("verbose") = verbose);
    scope.tap_opened(tap);
    return tap;
}

// The request's cell code as format_code gives it back.
py::object formatted_cell(py::object cell_code) {
    if (!PyUnicode_Check(cell_code.ptr())) {
        corvel::require_type(
            cell_code, corvel::builtin("str"),
            "request.cell_code must be a str, not " + corvel::type_name(cell_code));
    }
    py::object formatted = corvel::module_global(kModule, kFormatCode)(cell_code);
    if (!PyUnicode_Check(formatted.ptr())) {
        corvel::require_type(formatted, corvel::builtin("str"),
                             "format_code must return a str, not " + corvel::type_name(formatted));
    }
    return formatted;
}

// A failed cell's traceback, without its colours, in the tap's log.
void log_failure(py::handle shell, py::handle tap, py::handle lines) {
    py::object re = corvel::module_global(kModule, kRe);
    py::object ansi_escape = re.attr("compile")(kAnsiEscapePattern, re.attr("VERBOSE"));
    py::object text = attr_get(attr_get(shell, kInteractiveTB), kStb2Text)(lines);
    py::object log_txt = ansi_escape.attr("sub")("", text);
    tap.attr("logger").attr("error")(log_txt);
}

// The first name of the namespace that is not a str (a cell that did globals()[1] = 2), or a
// null object. Such a name can be no output and no variable of a child cell.
py::object name_not_str(py::handle shell) {
    PyObject* names = PySequence_List(attr_get(shell, kUserNs).ptr());
    if (names == nullptr) throw py::error_already_set();
    py::list snapshot = py::reinterpret_steal<py::list>(names);
    for (py::handle name : snapshot) {
        if (!PyUnicode_Check(name.ptr())) return py::reinterpret_borrow<py::object>(name);
    }
    return py::object();
}

// repr(name) for a message, or its type's name when its own repr fails.
py::object shown_name(py::handle name) {
    PyObject* text = PyObject_Repr(name.ptr());
    if (text != nullptr) return py::reinterpret_steal<py::object>(text);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return py::str("<" + corvel::type_name(name) + " object>");
}

// The traceback lines of a cell that failed outside its own code: a TypeError saying why, in
// the shell's own format, as the lines of a cell that raised it.
// The shell's traceback lines of an error that ended a run outside the shell's own run of it.
py::object error_traceback(py::handle shell, py::handle type, py::handle value, py::handle tb) {
    py::object lines = attr_get(attr_get(shell, kInteractiveTB), kStructuredTraceback)(
        py::arg("etype") = type, py::arg("evalue") = value, py::arg("etb") = tb);
    if (!PyList_Check(lines.ptr())) {
        corvel::raise_type_error("a structured traceback must be a list, not " +
                                 corvel::type_name(lines));
    }
    return lines;
}

py::object bad_name_traceback(py::handle shell, py::handle name) {
    py::object message = py::str(kNameNotStr1) + shown_name(name) +
                         py::str(" (" + corvel::type_name(name) + ")") + py::str(kNameNotStr2);
    py::object error = py::reinterpret_borrow<py::object>(PyExc_TypeError)(message);
    return error_traceback(shell, PyExc_TypeError, error, py::none());
}

// The lines of a run that an interrupt ended where the shell did not catch it.
py::object interrupt_traceback(py::handle shell) {
    py::object error = py::reinterpret_borrow<py::object>(PyExc_KeyboardInterrupt)();
    return error_traceback(shell, PyExc_KeyboardInterrupt, error, py::none());
}

// The lines of the error that a value of the cell raised.
py::object cell_value_traceback(py::handle shell, CellValueError& failure) {
    py::object error = corvel::exception_of(failure.error);
    return error_traceback(shell, py::type::handle_of(error), error, error.attr("__traceback__"));
}

// What the cell left in the namespace, without the shell's own names, its history and the
// request's parameters and credentials.
py::dict cell_outputs(py::handle shell, py::dict parameters, py::dict credentials) {
    const KeptNames keep;
    py::dict reserved = corvel::copy_dict(parameters);
    reserved.attr("update")(credentials);
    py::dict outputs;
    // A copy of the pairs: nothing that runs below can change what is being walked.
    for (py::handle item : corvel::snapshot_items(attr_get(shell, kUserNs))) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::object name = pair[0];
        if (keep.contains(name)) continue;
        if (history_name(name)) continue;
        if (contains(reserved, name)) continue;
        outputs[name] = pair[1];
    }
    return outputs;
}

// The cell's outputs parted into modules and everything else.
std::pair<py::dict, py::dict> split_modules(py::dict outputs) {
    py::dict non_module_outputs, module_outputs;
    py::object module_type = corvel::module_global(kModule, kModuleType);
    for (py::handle item : corvel::snapshot_items(outputs)) {
        py::object name = py::reinterpret_borrow<py::tuple>(item)[0];
        py::object value = py::reinterpret_borrow<py::tuple>(item)[1];
        // isinstance(value, ModuleType), which is what inspect.ismodule asks.
        if (value_is_instance(value, module_type)) {
            module_outputs[name] = value;
        } else {
            non_module_outputs[name] = value;
        }
    }
    return {std::move(non_module_outputs), std::move(module_outputs)};
}

py::object success_response(py::dict outputs, py::dict non_module_locals,
                            py::dict module_statements, py::object last_output, py::list captured) {
    auto [non_module_outputs, module_outputs] = split_modules(outputs);
    py::object converted = corvel::module_global(kModule, kConvertModules)(module_outputs);
    if (!PyDict_Check(converted.ptr())) {
        corvel::raise_type_error("convert_modules_to_statements must return a dict, not " +
                                 corvel::type_name(converted));
    }
    py::object summary =
        build_summary(non_module_outputs, non_module_locals,
                      py::reinterpret_borrow<py::dict>(converted), module_statements);
    py::object cache = corvel::module_global(kModule, kCacheModel)(
        py::arg("module_statements") = converted,
        py::arg("non_module_outputs") = non_module_outputs, py::arg("last_output") = last_output,
        py::arg("captured") = captured, py::arg("outputs_summary") = summary);
    return corvel::module_global(kModule, kResponseModel)(
        py::arg("status") = corvel::module_global(kModule, kHttpStatus).attr("OK"),
        py::arg("result") = cache, py::arg("message") = py::none());
}

bool serialisable(py::handle dumps, py::handle value) {
    try {
        dumps(value);
        return true;
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_Exception)) return false;
        throw;
    }
}

// Put together as Python text: a component name may hold what UTF-8 cannot encode.
py::str warning_text(py::list names, py::dict metadata) {
    py::object name = metadata.attr("get")("component_name");
    py::str component = name.is_none() ? py::str("") : corvel::str_of(name);
    py::str head(std::string(kWarningPolicy) + kWarningObjects);
    py::str middle(std::string(kWarningIn) + kWarningComponent);
    py::str tail(std::string(kWarningCannot) + kWarningOnlyHere + kWarningRedefine);
    return head + py::repr(names) + middle + component + tail;
}

// The warning about a last value that cannot cross the process boundary.
py::str last_value_warning(py::handle value, py::dict metadata) {
    py::object name = metadata.attr("get")("component_name");
    py::str component = name.is_none() ? py::str("") : corvel::str_of(name);
    py::str head(std::string(kWarningPolicy) + kLastValueWarning);
    py::str middle(std::string(kLastValueOf) + kWarningComponent);
    py::str tail(std::string(kWarningCannot) + kLastValueNone);
    return head + py::str(corvel::type_name(value)) + middle + component + tail;
}

// A stderr record of `text` after what the run captured.
void add_captured_warning(py::handle result, py::handle text) {
    if (result.attr("captured").is_none()) result.attr("captured") = py::list();
    result.attr("captured")
        .attr("append")(corvel::module_global(kModule, kCapturedModel)(
            py::arg("type") = "stream", py::arg("name") = "stderr", py::arg("text") = text));
}

// Drops what cannot cross the process boundary, reports it, and serialises the response.
py::bytes serialise_response(py::object response, py::dict metadata) {
    py::object cloudpickle = corvel::module_global(kModule, kCloudpickle);
    py::object dumps = cloudpickle.attr("dumps");
    py::object http = corvel::module_global(kModule, kHttpStatus);
    py::object result = response.attr("result");

    py::object last_output = result.attr("last_output");
    if (!last_output.is_none() && !serialisable(dumps, last_output)) {
        response.attr("status") = http.attr("PARTIAL_CONTENT");
        response.attr("message") = py::str(kShortWarning);
        result.attr("last_output") = py::none();
        // Said where the run's output is read, as for a name that cannot cross.
        add_captured_warning(result, last_value_warning(last_output, metadata));
    }

    py::list non_serializable_objs;
    for (py::handle item : result.attr("non_module_outputs").attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        if (!serialisable(dumps, pair[1])) non_serializable_objs.append(pair[0]);
    }
    if (!non_serializable_objs.empty()) {
        py::str message = warning_text(non_serializable_objs, metadata);
        response.attr("status") = http.attr("PARTIAL_CONTENT");
        response.attr("message") = message;
        add_captured_warning(result, message);
        py::object outputs = result.attr("non_module_outputs");
        for (py::handle name : non_serializable_objs) outputs.attr("pop")(name);
    }
    return py::bytes(dumps(response));
}

// Notes, for the component that runs it, whether an interrupt ended the last run on a shell.
void note_interrupted(py::handle shell, bool interrupted) {
    py::object table = corvel::module_global(kModule, kShellsInterrupted);
    if (!PySet_Check(table.ptr())) {
        corvel::raise_type_error(std::string(kShellsInterrupted.text()) + " must be a set, not " +
                                 corvel::type_name(table));
    }
    py::object key = py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(shell.ptr()));
    if (!key) throw py::error_already_set();
    const int done =
        interrupted ? PySet_Add(table.ptr(), key.ptr()) : PySet_Discard(table.ptr(), key.ptr());
    if (done < 0) throw py::error_already_set();
}

// With `serialise`, a successful response comes back as bytes, made while the run's names are
// still bound, so that functions and classes the cell defined carry the globals they use.
py::object run_request(py::object shell, py::object request, py::object send_to_front,
                       py::object verbose, py::object metadata, bool serialise) {
    require_metadata(metadata, false);
    ShellClaim claim(shell);
    // In the kernel's shell an interrupt ends the run wherever it lands (interrupt_watch.hpp);
    // a pool worker takes an interrupt as its own process does.
    std::optional<InterruptWatch> watch;
    if (!serialise) watch.emplace();
    InterruptWatch* watching = watch ? &*watch : nullptr;
    bool interrupted = false;
    note_interrupted(shell, false);

    py::object cell_code = request.attr("cell_code");
    py::dict module_statements = mapping_or_empty(request, "module_statements");
    py::dict non_module_inputs = mapping_or_empty(request, "non_module_inputs");
    py::dict parameters = mapping_or_empty(request, "parameters");
    py::dict credentials = mapping_or_empty(request, "credentials");
    py::dict non_module_locals = cell_locals(non_module_inputs, parameters, credentials);

    RunScope scope(shell, attr_get(attr_get(shell, kUserNs), kCopy)());
    scope.borrow_namespace();
    auto seen = [&] { return interrupted || (watch && watch->seen()); };
    // The shell gets everything back; a run that an interrupt reached anywhere is a failure
    // with the interrupt's lines, unless it failed with lines of its own.
    auto end_run = [&](py::object lines, py::object captured, py::object answer) -> py::object {
        scope.give_back_namespace();
        if (watch) watch->stop();
        interrupted = seen();
        if (interrupted) {
            note_interrupted(shell, true);
            if (!lines) lines = interrupt_traceback(shell);
        }
        return lines ? failure_response(shell, lines, captured) : answer;
    };

    py::tuple imports = run_cell(shell, import_code(module_statements), watching, &interrupted);
    if (!corvel::truthy(imports[0])) return end_run(imports[2], py::none(), py::object());
    if (seen()) return end_run(py::object(), py::none(), py::object());

    // Pushing nothing changes nothing.
    if (PyDict_GET_SIZE(non_module_locals.ptr()) > 0) attr_get(shell, kPush)(non_module_locals);

    py::list captured;
    py::object tap = open_tap(scope, shell, metadata, captured, send_to_front, verbose);
    py::object formatted = formatted_cell(cell_code);
    if (seen()) {
        scope.close_tap();
        return end_run(py::object(), captured, py::object());
    }
    py::tuple run = [&] {
        QuietShell quiet(shell);
        return run_cell(shell, formatted, watching, &interrupted);
    }();
    py::object failed_lines;
    if (!corvel::truthy(run[0])) {
        failed_lines = run[2];
    } else if (py::object bad = name_not_str(shell)) {
        // An ordinary failure of the cell: its names cannot be outputs.
        failed_lines = bad_name_traceback(shell, bad);
    }
    if (failed_lines) {
        if (corvel::truthy(verbose)) log_failure(shell, tap, failed_lines);
        scope.close_tap();
        return end_run(failed_lines, captured, py::object());
    }
    scope.close_tap();
    if (seen()) return end_run(py::object(), captured, py::object());

    py::object out;
    try {
        py::object response =
            success_response(cell_outputs(shell, parameters, credentials), non_module_locals,
                             module_statements, run[1], captured);
        out = serialise ? serialise_response(response, py::reinterpret_borrow<py::dict>(metadata))
                        : response;
    } catch (CellValueError& failure) {
        return end_run(cell_value_traceback(shell, failure), captured, py::object());
    }
    return end_run(py::object(), captured, out);
}

py::object execute_in_shell(py::object ipython_shell, py::object request, py::object send_to_front,
                            py::object verbose, py::object metadata) {
    return run_request(ipython_shell, request, send_to_front, verbose, metadata, false);
}

py::bytes execute_in_process(py::object iopub_port, py::object request, py::object send_to_front,
                             py::object verbose, py::object metadata) {
    // Everything is checked before the kernel application is touched: its first
    // initialisation happens once per process, and one that an argument broke off would
    // leave the process unable to run anything.
    corvel::require_int_between(iopub_port, "iopub_port", LONG_MIN, kMaxPort);
    corvel::require_exact_bytes(request, "request");
    corvel::require_bool(send_to_front,
                         "send_to_front must be a bool, not " + corvel::type_name(send_to_front));
    corvel::require_bool(verbose, "verbose must be a bool, not " + corvel::type_name(verbose));
    require_metadata(metadata, true);
    py::dict meta = metadata.is_none() ? py::dict() : py::reinterpret_borrow<py::dict>(metadata);

    py::str iopub_mode("connect");
    py::object port = iopub_port;
    if (port <= py::int_(0)) {
        port = py::int_(0);
        iopub_mode = py::str("bind");
    }
    py::list argv;
    argv.append("--shell=0");
    argv.append(py::str("--iopub={}").format(port));
    argv.append("--control=0");
    argv.append("--stdin=0");
    py::object app = corvel::module_global(kModule, kLauncher).attr("instance")();
    const bool first_run = app.attr("context").is_none();
    app.attr("initialize")(py::arg("argv") = argv, py::arg("iopub_mode") = iopub_mode);
    // No client ever connects to a worker's kernel, and a worker that the pool terminates
    // runs no exit handler: its connection file would stay in the user's runtime directory.
    if (first_run) app.attr("cleanup_connection_file")();
    py::object shell = app.attr("shell");

    py::object cloudpickle = corvel::module_global(kModule, kCloudpickle);
    py::object execution_request = cloudpickle.attr("loads")(request);
    py::object out = corvel_pool_road::run_relayed(
        shell, iopub_mode.equal(py::str("connect")),
        [&] { return run_request(shell, execution_request, send_to_front, verbose, meta, true); });
    if (PyBytes_Check(out.ptr())) return py::reinterpret_borrow<py::bytes>(out);
    // A failed run comes back as execute_in_shell made it.
    return py::bytes(cloudpickle.attr("dumps")(out));
}

// The module's globals, bound in the order of a Python module's imports. The code calls only
// those it reads through a Name above; `inspect`, the typing names, ExecutionResult,
// InteractiveShell and CorvelExecutionRequestModel name what the functions take.
void import_names(py::module_& m) {
    m.attr("inspect") = py::module_::import("inspect");
    m.attr("os") = py::module_::import("os");
    corvel::attr_set(m, kRe, py::module_::import("re"));
    corvel::attr_set(m, kSys, py::module_::import("sys"));
    corvel::attr_set(m, kSignal, py::module_::import("_signal"));
    corvel::attr_set(m, kHttpStatus, py::module_::import("http").attr("HTTPStatus"));
    py::module_ typing = py::module_::import("typing");
    for (const char* name : {"Any", "Dict", "List", "Optional", "Tuple"}) {
        m.attr(name) = typing.attr(name);
    }
    corvel::attr_set(m, kCloudpickle, py::module_::import("cloudpickle"));
    py::module_ types = py::module_::import("types");
    corvel::attr_set(m, kModuleType, types.attr("ModuleType"));
    corvel::attr_set(m, kFunctionType, types.attr("FunctionType"));
    py::module_ interactiveshell = py::module_::import("IPython.core.interactiveshell");
    m.attr("ExecutionResult") = interactiveshell.attr("ExecutionResult");
    m.attr("InteractiveShell") = interactiveshell.attr("InteractiveShell");

    corvel::attr_set(m, kOutputTap,
                     py::module_::import("corvel_core.capture").attr(kOutputTap.handle()));
    py::module_ utils = py::module_::import("corvel_core.common.utils");
    corvel::attr_set(m, kConvertModules, utils.attr(kConvertModules.handle()));
    corvel::attr_set(m, kFormatCode, utils.attr(kFormatCode.handle()));
    corvel::attr_set(m, kLauncher,
                     py::module_::import("corvel_core.ipython").attr(kLauncher.handle()));
    corvel::attr_set(m, kIsZmqShell,
                     py::module_::import("corvel_core.ipython").attr(kIsZmqShell.handle()));
    corvel::attr_set(m, kMethodType, types.attr(kMethodType.handle()));
    py::module_ models = py::module_::import("corvel_core.misc.models");
    corvel::attr_set(m, kCacheModel, models.attr(kCacheModel.handle()));
    corvel::attr_set(m, kCapturedModel, models.attr(kCapturedModel.handle()));
    corvel::attr_set(m, kSummaryModel, models.attr(kSummaryModel.handle()));
    m.attr("CorvelExecutionRequestModel") = models.attr("CorvelExecutionRequestModel");
    corvel::attr_set(m, kResponseModel, models.attr(kResponseModel.handle()));
}

// A forked child runs none of the runs that were going on in its parent: its tables start
// empty. The tables are read from the module when the child starts, like every other global.
void forget_shells_running() {
    corvel::module_global(kModule, kShellsRunning).attr("clear")();
    corvel::module_global(kModule, kShellsInterrupted).attr("clear")();
}

}  // namespace

}  // namespace corvel_run_routines

PYBIND11_MODULE(run_routines, m) {
    using namespace corvel_run_routines;
    import_names(m);

    py::list init_locals;
    for (const char* name : kShellInitLocals) init_locals.append(name);
    corvel::attr_set(m, kInitLocals, init_locals);
    corvel::attr_set(m, kShellsRunning, py::dict());
    corvel::attr_set(m, kShellsInterrupted, py::set());
    m.attr("os").attr("register_at_fork")(py::arg("after_in_child") =
                                              py::cpp_function(&forget_shells_running));

    corvel::def(
        m, kFinishQuietly.text(), corvel::from_args,
        "End a display hook's result without sending it: an execution's value is its own.",
        [](py::object displayhook) { corvel::attr_set(displayhook, kMsg, py::none()); },
        py::arg("displayhook"));
    corvel::def(
        m, kKeepTracebackQuietly.text(), corvel::from_args,
        "Keep a shell's traceback without sending it: an execution's error is its own.",
        [](py::object shell, py::object /*etype*/, py::object /*evalue*/, py::object stb) {
            corvel::attr_set(shell, kLastTraceback, stb);
        },
        py::arg("shell"), py::arg("etype"), py::arg("evalue"), py::arg("stb"));
    corvel::def(
        m, kNoteInterrupt.text(), corvel::from_args,
        "Take an interrupt for the runs in the shell: end them as interrupted, and let it reach "
        "the cell's code while the shell runs it.",
        [](py::object signum, py::object frame) {
            return InterruptWatch::note(std::move(signum), std::move(frame));
        },
        py::arg("signum"), py::arg("frame"));
    corvel::def(m, "_get_last_traceback", corvel::from_args, kGetLastTracebackDoc,
                &get_last_traceback, py::arg("ipython_shell"));
    corvel::def_bound(m, "_run_cell", kRunCellDoc,
                      {{"ipython_shell", py::object()}, {"cell_code", py::object()}},
                      [](const std::vector<py::object>& a) { return run_cell(a[0], a[1]); });
    // A request carries a cell's code and credentials, which pybind11's refusal of an
    // argument list would quote.
    corvel::def_bound(m, "execute_in_shell", kExecuteInShellDoc,
                      {{"ipython_shell", py::object()},
                       {"request", py::object()},
                       {"send_to_front", py::bool_(true)},
                       {"verbose", py::bool_(false)},
                       {"metadata", py::none()}},
                      [](const std::vector<py::object>& a) {
                          return execute_in_shell(a[0], a[1], a[2], a[3], a[4]);
                      });
    corvel::def_bound(m, "execute_in_process", kExecuteInProcessDoc,
                      {{"iopub_port", py::object()},
                       {"request", py::object()},
                       {"send_to_front", py::bool_(true)},
                       {"verbose", py::bool_(false)},
                       {"metadata", py::none()}},
                      [](const std::vector<py::object>& a) {
                          return execute_in_process(a[0], a[1], a[2], a[3], a[4]);
                      });

    // The pool road's mechanisms (pool_road.hpp).
    corvel_pool_road::def_pool_watch(m);
    corvel_pool_road::def_relay_wait(m);
}

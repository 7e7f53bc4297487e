// A nestable tap on the process's standard streams, the kernel shell's display
// publisher and the tap's logger: while a capture context is open, every write,
// publication and clear-output request becomes one CorvelCapturedModel record.
#include <corvel/support/pybind.hpp>

#include <corvel/support/classes.hpp>
#include <corvel/support/constructor.hpp>
#include <corvel/support/errors.hpp>
#include <corvel/support/safety.hpp>
#include <corvel/support/values.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char* kLoggerName = "corvel_core.capture.output_tap.CorvelOutputTap";

constexpr const char* kTapDoc =
    "Wrapper manager for display-pub Session's send method.\n"
    "\n"
    "    We wrap the following methods to capture text/display output and control socket-send "
    "in Jupyter notebook.\n"
    "    - sys.stdout.write(), sys.stderr.write()\n"
    "    - shell.display_pub.publish(), shell.display_pub.clear_output()\n"
    "\n"
    "    Note that text and display output is transfered through following call chains:\n"
    "    - Text: print() -> sys.stdout.write() -> sys.stdout.session.send()\n"
    "    - Display: display() -> shell.display_pub.publish() -> "
    "shell.display_pub.session.send()\n"
    "\n"
    "    Also, note in Windows system, sometimes sys.stdout gets instance of "
    "colorama.ansitowin32.StreamWrapper\n"
    "    instead of nominal instance of ipykernel.iostream.OutStream.\n"
    "    ";

constexpr const char* kStreamMimePrefix = "application/vnd.jupyter.";
constexpr const char* kLogPrefix = "[CorvelComponentName=";
constexpr const char* kLogSeparator = "] ";

constexpr const char* kMetadataType = "metadata must be a dict or None, not ";
constexpr const char* kWriteType = "write() argument must be str, not ";
constexpr const char* kDataType = "data must be a dict, not ";
constexpr const char* kPublishMetadataType = "metadata must be a dict or None, not ";
constexpr const char* kTransientType = "transient must be a dict or None, not ";
constexpr const char* kLogType = "log message must be a str, not ";
constexpr const char* kNameType = "component_name must be a str or None, not ";

constexpr const char* kInitDoc = "Make a tap with no open capture context.";
constexpr const char* kStoreDoc = "Push a capture context without installing anything.";
constexpr const char* kRemoveDoc = "Pop the top capture context without restoring anything.";
constexpr const char* kWrapDoc =
    "Open a capture context, installing the replacements first when the tap is unwrapped.";
constexpr const char* kUnwrapDoc =
    "Close the top capture context; the last one puts the saved methods back.";
constexpr const char* kStreamWriteDoc = "Record a stream write and pass it on when asked to.";
constexpr const char* kDisplayPublishDoc = "Record a display publication and pass it on.";
constexpr const char* kClearOutputDoc = "Record a clear-output request and pass it on.";
constexpr const char* kLoggingInfoDoc = "Write prefixed log lines to the saved stdout write.";
constexpr const char* kLoggingErrorDoc = "Write prefixed log lines to the saved stderr write.";

// What the replacements reach on every call, imported once with the module. Only
// classes and functions of other modules are held here, never the tap or this module.
struct Deps {
    py::object model;
    py::object text_io;
    py::object out_stream;
    py::object method_type;
    py::object partial;
    py::object is_zmq;
    py::object get_logger;
    // The replacements and the members they stand in for.
    py::object stream_write, display_publish, clear_output, logging_info, logging_error;
    // Interned attribute names: the hot path reads the tap's fields on every write.
    py::str captured_list{"_captured_list"};
    py::str send_list{"_send_to_front_list"};
    py::str verbose_list{"_verbose_list"};
    py::str metadata{"_metadata"};
    py::str logger{"_logger"};
    py::str saved_info{"_logging_info"};
    py::str saved_error{"_logging_error"};
    py::str stdout_write{"_stdout_write"};
    py::str stderr_write{"_stderr_write"};
    py::str saved_publish{"_display_publish"};
    py::str saved_clear{"_clear_output"};
    py::str shell{"_ipython_shell"};
    py::str restore_targets{"_restore_targets"};
    py::str name{"name"};
    py::str write{"write"};
    py::str info{"info"};
    py::str error{"error"};
    py::str publish{"publish"};
    py::str clear{"clear_output"};
    py::str display_pub{"display_pub"};
    py::str newline{"\n"};
    // Keyword names and values of the stream record, built once.
    py::str type_key{"type"};
    py::str name_key{"name"};
    py::str text_key{"text"};
    py::str stream_kind{"stream"};
    py::str stdout_name{"stdout"};
    py::str stderr_name{"stderr"};
    py::tuple no_args{0};
};
using DepsPtr = std::shared_ptr<Deps>;

py::object get(py::handle obj, const py::str& name) {
    PyObject* v = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (v == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

void set(py::handle obj, const py::str& name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

// list[-1], with the interpreter's own index error when the list is empty.
py::object last(py::handle list) {
    PyObject* v = PySequence_GetItem(list.ptr(), -1);
    if (v == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

py::object sys_stream(const char* name) {
    PyObject* s = PySys_GetObject(name);  // borrowed
    if (s == nullptr) corvel::raise_runtime_error(std::string("lost sys.") + name);
    return py::reinterpret_borrow<py::object>(s);
}

bool is_kernel_shell(const Deps& d, py::handle shell) {
    return corvel::truthy(d.is_zmq(py::arg("ipython_shell") = shell));
}

void require_dict_or_none(py::handle obj, const char* message) {
    if (!obj.is_none() && !PyDict_Check(obj.ptr()))
        corvel::raise_type_error(message + corvel::type_name(obj));
}

void require_flag(py::handle obj, const char* argument) {
    if (PyBool_Check(obj.ptr())) return;
    corvel::require_bool(obj,
                         std::string(argument) + " must be a bool, not " + corvel::type_name(obj));
}

// The top context, read once per intercepted call: a write from another thread must not
// see the record list of one context and the flags of another when the main thread opens
// or closes one meanwhile. `open` is false once the last context has closed.
struct Top {
    bool open = false;
    py::object captured;
    bool send = false;
    bool verbose = false;
};

Top top_context(const Deps& d, py::handle tap) {
    Top t;
    py::object records = get(tap, d.captured_list);
    if (PyList_Check(records.ptr()) && PyList_GET_SIZE(records.ptr()) == 0) return t;
    t.captured = last(records);
    t.send = corvel::truthy(last(get(tap, d.send_list)));
    t.verbose = corvel::truthy(last(get(tap, d.verbose_list)));
    t.open = true;
    return t;
}

// ---------------------------------------------------------------------------------------
// The five replacements. Each is installed as MethodType(partial(fn, tap), target), so it
// receives the tap first, then the object whose member it replaces.

// "stderr" only for the stream types that name themselves; a missing or non-text name
// (a TextIOWrapper over an anonymous buffer, say) is standard output, not a crash.
bool is_stderr(const Deps& d, py::handle stream) {
    const int known_a = PyObject_IsInstance(stream.ptr(), d.text_io.ptr());
    if (known_a < 0) throw py::error_already_set();
    int known_b = 0;
    if (!known_a) {
        known_b = PyObject_IsInstance(stream.ptr(), d.out_stream.ptr());
        if (known_b < 0) throw py::error_already_set();
    }
    if (!known_a && !known_b) return false;
    PyObject* name = PyObject_GetAttr(stream.ptr(), d.name.ptr());
    if (name == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    py::object owned = py::reinterpret_steal<py::object>(name);
    if (!PyUnicode_Check(name)) return false;
    const int found = PySequence_Contains(name, d.stderr_name.ptr());
    if (found < 0) throw py::error_already_set();
    return found != 0;
}

py::object log_lines(const DepsPtr& dp, py::object tap, py::object string, bool to_stderr);

py::object stream_write(const DepsPtr& dp, py::object tap, py::object stream, py::object string) {
    const Deps& d = *dp;
    if (!PyUnicode_Check(string.ptr()))
        corvel::raise_type_error(kWriteType + corvel::type_name(string));
    const Top top = top_context(d, tap);
    if (!top.open) {
        // A writer that picked up the replacement just before the last context closed
        // (another thread, usually): its text goes where it would have gone uncaptured.
        get(tap, is_stderr(d, stream) ? d.stderr_write : d.stdout_write)(string);
        return py::int_(PyUnicode_GetLength(string.ptr()));
    }
    if (top.verbose && !string.equal(d.newline)) {
        // Straight to this tap's own log lines: the logger's info may belong to a tap
        // opened inside this one, whose lines come back here through its saved write, and
        // echoing through it again would never end.
        log_lines(dp, tap, string, false);
    }
    const bool err = is_stderr(d, stream);
    const char* stream_name = err ? "stderr" : "stdout";
    // Every intercepted write pays for this call, so the keywords are put together by hand.
    py::dict fields;
    fields[d.type_key] = d.stream_kind;
    fields[d.name_key] = err ? d.stderr_name : d.stdout_name;
    fields[d.text_key] = string;
    PyObject* made = PyObject_Call(d.model.ptr(), d.no_args.ptr(), fields.ptr());
    if (made == nullptr) throw py::error_already_set();
    py::object record = py::reinterpret_steal<py::object>(made);
    py::list captured = top.captured;
    captured.append(record);
    if (top.send) {
        py::object publish = get(tap, d.saved_publish);
        if (!publish.is_none()) {
            py::dict bundle;
            bundle[py::str(std::string(kStreamMimePrefix) + stream_name)] = string;
            publish(py::arg("data") = bundle, py::arg("metadata") = get(tap, d.metadata),
                    py::arg("transient") = py::dict(), py::arg("update") = false);
        }
        get(tap, err ? d.stderr_write : d.stdout_write)(string);
    }
    return py::int_(PyUnicode_GetLength(string.ptr()));
}

py::object display_publish(const DepsPtr& dp, py::object tap, py::object /*publisher*/,
                           py::object data, py::object metadata, py::object transient,
                           py::object update) {
    const Deps& d = *dp;
    if (!PyDict_Check(data.ptr())) corvel::raise_type_error(kDataType + corvel::type_name(data));
    require_dict_or_none(metadata, kPublishMetadataType);
    require_dict_or_none(transient, kTransientType);
    const Top top = top_context(d, tap);
    if (!top.open) {
        py::object publish = get(tap, d.saved_publish);
        if (!publish.is_none()) publish(data, metadata, transient, update);
        return py::none();
    }
    py::object own = get(tap, d.metadata);
    if (!own.is_none()) {
        // The caller's mapping is tagged in place: the front end reads the component there.
        if (metadata.is_none()) metadata = py::dict();
        // Storing a key runs its own hash and comparison, which may change the tap's map.
        for (py::handle item : corvel::snapshot_items(own)) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            metadata[pair[0]] = pair[1];
        }
    }
    py::object record = d.model(py::arg("type") = "display_data", py::arg("data") = data,
                                py::arg("metadata") = metadata, py::arg("transient") = transient,
                                py::arg("update") = update);
    py::list captured = top.captured;
    captured.append(record);
    if (top.send) {
        py::object publish = get(tap, d.saved_publish);
        if (!publish.is_none()) publish(data, metadata, transient, update);
    }
    return py::none();
}

py::object clear_output(const DepsPtr& dp, py::object tap, py::object /*publisher*/,
                        py::object wait) {
    const Deps& d = *dp;
    const Top top = top_context(d, tap);
    if (!top.open) {
        py::object clear = get(tap, d.saved_clear);
        if (!clear.is_none()) clear(py::arg("wait") = wait);
        return py::none();
    }
    py::object record = d.model(py::arg("type") = "clear_output", py::arg("wait") = wait);
    py::list captured = top.captured;
    captured.append(record);
    if (top.send) {
        py::object clear = get(tap, d.saved_clear);
        if (!clear.is_none()) clear(py::arg("wait") = wait);
    }
    return py::none();
}

// Log lines bypass logging altogether: they go straight to the real stream saved by the
// tap, are never recorded and ignore send_to_front.
py::object log_lines(const DepsPtr& dp, py::object tap, py::object string, bool to_stderr) {
    const Deps& d = *dp;
    if (!PyUnicode_Check(string.ptr()))
        corvel::raise_type_error(kLogType + corvel::type_name(string));
    if (string.equal(d.newline)) return py::none();
    py::object meta = get(tap, d.metadata);
    py::object name = py::none();
    if (!meta.is_none()) {
        PyObject* v = PyDict_GetItemWithError(meta.ptr(), py::str("component_name").ptr());
        if (v == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (v != nullptr) name = py::reinterpret_borrow<py::object>(v);
    }
    if (!name.is_none() && !PyUnicode_Check(name.ptr()))
        corvel::raise_type_error(kNameType + corvel::type_name(name));
    // Python text throughout: a name may hold what UTF-8 cannot encode.
    py::object prefix = py::str(kLogPrefix) + (name.is_none() ? py::str("None") : py::str(name)) +
                        py::str(kLogSeparator);
    py::object write = get(tap, to_stderr ? d.stderr_write : d.stdout_write);
    // A str subclass's split() may hand over a list that its pieces' own code changes.
    for (py::handle piece : corvel::snapshot(string.attr("split")(d.newline)))
        write(prefix + py::reinterpret_borrow<py::object>(piece) + d.newline);
    return py::none();
}

// ---------------------------------------------------------------------------------------
// CorvelOutputTap

bool is_unwrapped(const Deps& d, py::handle self) {
    py::object current = get(sys_stream("stdout"), d.write);
    const int eq = PyObject_RichCompareBool(current.ptr(), get(self, d.stdout_write).ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    return eq != 0;
}

void tap_init(const DepsPtr& dp, py::object self, py::object metadata, py::object ipython_shell) {
    const Deps& d = *dp;
    require_dict_or_none(metadata, kMetadataType);
    set(self, d.metadata, metadata);
    set(self, d.shell, ipython_shell);
    set(self, d.captured_list, py::list());
    set(self, d.send_list, py::list());
    set(self, d.verbose_list, py::list());
    py::object logger = d.get_logger(py::arg("name") = kLoggerName);
    set(self, d.logger, logger);
    py::object info = get(logger, d.info);
    py::object error = get(logger, d.error);
    set(self, d.saved_info, info);
    set(self, d.saved_error, error);
    py::object out = sys_stream("stdout");
    py::object err = sys_stream("stderr");
    py::object out_write = get(out, d.write);
    py::object err_write = get(err, d.write);
    set(self, d.stdout_write, out_write);
    set(self, d.stderr_write, err_write);
    set(self, d.saved_publish, py::none());
    set(self, d.saved_clear, py::none());
    // Where the saved methods go back to when this tap installs nothing itself: the very
    // objects they were read from, never whatever object is current at that time.
    py::list targets;
    targets.append(py::make_tuple(logger, d.info, info));
    targets.append(py::make_tuple(logger, d.error, error));
    targets.append(py::make_tuple(out, d.write, out_write));
    targets.append(py::make_tuple(err, d.write, err_write));
    if (is_kernel_shell(d, ipython_shell)) {
        py::object pub = get(ipython_shell, d.display_pub);
        py::object publish = get(pub, d.publish);
        py::object clear = get(pub, d.clear);
        set(self, d.saved_publish, publish);
        set(self, d.saved_clear, clear);
        targets.append(py::make_tuple(pub, d.publish, publish));
        targets.append(py::make_tuple(pub, d.clear, clear));
    }
    set(self, d.restore_targets, targets);
}

void store_context(const Deps& d, py::object self, py::object captured, py::object send_to_front,
                   py::object verbose) {
    corvel::require_list(captured, "captured");
    require_flag(send_to_front, "send_to_front");
    require_flag(verbose, "verbose");
    py::list(get(self, d.captured_list)).append(captured);
    py::list(get(self, d.send_list)).append(send_to_front);
    py::list(get(self, d.verbose_list)).append(verbose);
}

void remove_context(const Deps& d, py::object self) {
    get(self, d.captured_list).attr("pop")();
    get(self, d.send_list).attr("pop")();
    get(self, d.verbose_list).attr("pop")();
}

// Install the replacements and remember, per patched object, the member that was there,
// so that restoring puts back exactly what this tap displaced. A refused assignment
// undoes the ones already made before the error reaches the caller.
void install(const Deps& d, py::object self) {
    py::object logger = get(self, d.logger);
    py::object shell = get(self, d.shell);
    struct Patch {
        py::object target;
        py::str member;
        py::object fn;
    };
    std::vector<Patch> patches = {
        {logger, d.info, d.partial(d.logging_info, self)},
        {logger, d.error, d.partial(d.logging_error, self)},
        {sys_stream("stdout"), d.write, d.partial(d.stream_write, self)},
        {sys_stream("stderr"), d.write, d.partial(d.stream_write, self)},
    };
    if (is_kernel_shell(d, shell)) {
        py::object pub = get(shell, d.display_pub);
        patches.push_back({pub, d.publish, d.partial(d.display_publish, self)});
        patches.push_back({pub, d.clear, d.partial(d.clear_output, self)});
    }
    py::list done;
    try {
        for (const Patch& p : patches) {
            py::object previous = get(p.target, p.member);
            set(p.target, p.member, d.method_type(p.fn, p.target));
            done.append(py::make_tuple(p.target, p.member, previous));
        }
    } catch (py::error_already_set&) {
        for (size_t i = done.size(); i-- > 0;) {
            py::tuple t = done[i];
            set(t[0], t[1], t[2]);
        }
        throw;
    }
    set(self, d.restore_targets, done);
}

// Reverse order, so an object patched twice (stdout and stderr being one stream) ends up
// with what it had before the first patch.
void restore(const Deps& d, py::object self) {
    py::list targets = get(self, d.restore_targets);
    for (size_t i = targets.size(); i-- > 0;) {
        py::tuple t = targets[i];
        set(t[0], t[1], t[2]);
    }
}

void wrap_methods(const Deps& d, py::object self, py::object captured, py::object send_to_front,
                  py::object verbose) {
    corvel::require_list(captured, "captured");
    require_flag(send_to_front, "send_to_front");
    require_flag(verbose, "verbose");
    if (is_unwrapped(d, self)) install(d, self);
    self.attr("store_context")(py::arg("captured") = captured,
                               py::arg("send_to_front") = send_to_front,
                               py::arg("verbose") = verbose);
}

void unwrap_methods(const Deps& d, py::object self) {
    self.attr("remove_context")();
    if (corvel::truthy(self.attr("has_remaining_context"))) return;
    restore(d, self);
}

void register_output_tap(py::module_& m, const DepsPtr& dp) {
    const char* flag_sig = "self, captured, send_to_front=True, verbose=False";
    const char* wrap_sig = "self, captured, send_to_front=True, verbose=True";
    auto prop = [&](const char* name, const char* doc, std::function<py::object(py::object)> fn) {
        return corvel::property(corvel::function(name, "self", doc, std::move(fn)), py::none(),
                                doc);
    };
    py::object cls =
        corvel::new_class(m, "CorvelOutputTap", py::tuple(), kTapDoc, [&](py::object ns) {
            ns["__init__"] = corvel::init_method(
                "self, metadata=None, ipython_shell=None", kInitDoc,
                [dp](py::object self, py::object metadata, py::object shell) {
                    tap_init(dp, self, metadata, shell);
                },
                py::arg("metadata") = py::none(), py::arg("ipython_shell") = py::none());
            ns["metadata"] = prop("metadata", "The component metadata map, or None.",
                                  [dp](py::object self) { return get(self, dp->metadata); });
            ns["captured"] =
                prop("captured", "The record list of the top capture context.",
                     [dp](py::object self) { return last(get(self, dp->captured_list)); });
            ns["send_to_front"] =
                prop("send_to_front", "Whether the top context passes output on.",
                     [dp](py::object self) { return last(get(self, dp->send_list)); });
            ns["verbose"] =
                prop("verbose", "Whether the top context echoes stream text to the log.",
                     [dp](py::object self) { return last(get(self, dp->verbose_list)); });
            ns["logger"] = prop("logger", "The tap's logger.",
                                [dp](py::object self) { return get(self, dp->logger); });
            ns["is_unwrapped"] = prop(
                "is_unwrapped", "True while sys.stdout.write is the saved one.",
                [dp](py::object self) -> py::object { return py::bool_(is_unwrapped(*dp, self)); });
            ns["has_remaining_context"] =
                prop("has_remaining_context", "True while at least one capture context is open.",
                     [dp](py::object self) -> py::object {
                         return py::bool_(py::len(get(self, dp->captured_list)) > 0);
                     });
            ns["store_context"] = corvel::method(
                "store_context", flag_sig, kStoreDoc,
                [dp](py::object self, py::object captured, py::object send, py::object verbose) {
                    store_context(*dp, self, captured, send, verbose);
                },
                py::arg("captured"), py::arg("send_to_front") = true, py::arg("verbose") = false);
            ns["remove_context"] =
                corvel::method("remove_context", "self", kRemoveDoc,
                               [dp](py::object self) { remove_context(*dp, self); });
            ns["wrap_methods"] = corvel::method(
                "wrap_methods", wrap_sig, kWrapDoc,
                [dp](py::object self, py::object captured, py::object send, py::object verbose) {
                    wrap_methods(*dp, self, captured, send, verbose);
                },
                py::arg("captured"), py::arg("send_to_front") = true, py::arg("verbose") = true);
            ns["unwrap_methods"] =
                corvel::method("unwrap_methods", "self", kUnwrapDoc,
                               [dp](py::object self) { unwrap_methods(*dp, self); });
        });
    m.attr("CorvelOutputTap") = cls;
}

// How deeply the replacements of one thread may nest. Nested taps nest them legitimately,
// one level per tap; a tap whose saved method is a replacement again (a tap initialised
// anew while installed, or two taps saving each other's) would otherwise call round for
// ever with no Python frame in between, until the C stack runs out.
constexpr int kMaxNesting = 100;
constexpr const char* kNestingWhere = " while passing output through the output taps";
thread_local int nesting = 0;

// Deps owns the replacement functions, so they hold it weakly: no reference cycle
// hidden in C++ captures.
void make_replacements(const DepsPtr& dp) {
    std::weak_ptr<Deps> weak = dp;
    auto strong = [weak]() {
        DepsPtr p = weak.lock();
        if (!p) corvel::raise_runtime_error("corvel_core.capture.output_tap was unloaded");
        return p;
    };
    dp->stream_write = corvel::function(
        "_stream_write", "tap, stream, string", kStreamWriteDoc,
        [strong](py::object tap, py::object stream, py::object string) {
            corvel::NestingBound bound(nesting, kMaxNesting, kNestingWhere);
            return stream_write(strong(), tap, stream, string);
        },
        py::arg("tap"), py::arg("stream"), py::arg("string"));
    dp->display_publish = corvel::function(
        "_display_publish", "tap, publisher, data, metadata=None, transient=None, update=False",
        kDisplayPublishDoc,
        [strong](py::object tap, py::object publisher, py::object data, py::object metadata,
                 py::object transient, py::object update) {
            corvel::NestingBound bound(nesting, kMaxNesting, kNestingWhere);
            return display_publish(strong(), tap, publisher, data, metadata, transient, update);
        },
        py::arg("tap"), py::arg("publisher"), py::arg("data"), py::arg("metadata") = py::none(),
        py::arg("transient") = py::none(), py::arg("update") = false);
    dp->clear_output = corvel::function(
        "_clear_output", "tap, publisher, wait=False", kClearOutputDoc,
        [strong](py::object tap, py::object publisher, py::object wait) {
            corvel::NestingBound bound(nesting, kMaxNesting, kNestingWhere);
            return clear_output(strong(), tap, publisher, wait);
        },
        py::arg("tap"), py::arg("publisher"), py::arg("wait") = false);
    dp->logging_info = corvel::function(
        "_logging_info", "tap, stream, string", kLoggingInfoDoc,
        [strong](py::object tap, py::object /*stream*/, py::object string) {
            corvel::NestingBound bound(nesting, kMaxNesting, kNestingWhere);
            return log_lines(strong(), tap, string, false);
        },
        py::arg("tap"), py::arg("stream"), py::arg("string"));
    dp->logging_error = corvel::function(
        "_logging_error", "tap, stream, string", kLoggingErrorDoc,
        [strong](py::object tap, py::object /*stream*/, py::object string) {
            corvel::NestingBound bound(nesting, kMaxNesting, kNestingWhere);
            return log_lines(strong(), tap, string, true);
        },
        py::arg("tap"), py::arg("stream"), py::arg("string"));
}

}  // namespace

PYBIND11_MODULE(output_tap, m) {
    // The dependencies a plain module of this kind would import, kept on the module too.
    m.attr("logging") = py::module_::import("logging");
    m.attr("sys") = py::module_::import("sys");
    m.attr("TextIOWrapper") = py::module_::import("io").attr("TextIOWrapper");
    m.attr("MethodType") = py::module_::import("types").attr("MethodType");
    m.attr("OutStream") = py::module_::import("ipykernel.iostream").attr("OutStream");
    m.attr("ZMQDisplayPublisher") =
        py::module_::import("ipykernel.zmqshell").attr("ZMQDisplayPublisher");
    m.attr("InteractiveShell") =
        py::module_::import("IPython.terminal.interactiveshell").attr("InteractiveShell");
    m.attr("LoggingProxy") = py::module_::import("celery.utils.log").attr("LoggingProxy");
    m.attr("is_zmq_ipython_shell") =
        py::module_::import("corvel_core.ipython").attr("is_zmq_ipython_shell");
    m.attr("CorvelCapturedModel") =
        py::module_::import("corvel_core.misc.models").attr("CorvelCapturedModel");

    auto dp = std::make_shared<Deps>();
    dp->model = m.attr("CorvelCapturedModel");
    dp->text_io = m.attr("TextIOWrapper");
    dp->out_stream = m.attr("OutStream");
    dp->method_type = m.attr("MethodType");
    dp->partial = py::module_::import("functools").attr("partial");
    dp->is_zmq = m.attr("is_zmq_ipython_shell");
    dp->get_logger = m.attr("logging").attr("getLogger");
    make_replacements(dp);
    register_output_tap(m, dp);
}

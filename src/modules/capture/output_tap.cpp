// A nestable tap on the process's standard streams, the kernel shell's display
// publisher and the tap's logger: while a capture context is open, every write,
// publication and clear-output request of the run becomes one CorvelCapturedModel record.
#include <corvel/support/pybind.hpp>

#include "tap_state.hpp"

#include <corvel/support/classes.hpp>
#include <corvel/support/constructor.hpp>
#include <corvel/support/containers.hpp>
#include <corvel/support/errors.hpp>
#include <corvel/support/modules.hpp>
#include <corvel/support/safety.hpp>
#include <corvel/support/streams.hpp>
#include <corvel/support/values.hpp>

#include <string>
#include <vector>

namespace corvel_output_tap {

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

constexpr const char* kLogPrefix = "[CorvelComponentName=";
constexpr const char* kLogSeparator = "] ";

constexpr const char* kWriteType = "write() argument must be str, not ";
constexpr const char* kDataType = "data must be a dict, not ";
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

// The module's dependencies, read from its globals on every call.
const corvel::Name kTextIO{"TextIOWrapper"};
const corvel::Name kOutStream{"OutStream"};
const corvel::Name kMethodType{"MethodType"};
const corvel::Name kIsZmq{"is_zmq_ipython_shell"};
const corvel::Name kLogging{"logging"};

// The five replacements, module functions that a tap installs bound to itself.
const corvel::Name kStreamWriteFn{"_stream_write"};
const corvel::Name kDisplayPublishFn{"_display_publish"};
const corvel::Name kClearOutputFn{"_clear_output"};
const corvel::Name kLoggingInfoFn{"_logging_info"};
const corvel::Name kLoggingErrorFn{"_logging_error"};

// The tap's fields and the members it replaces: the hot path reads them on every write.
const corvel::Name kCapturedList{"_captured_list"};
const corvel::Name kSendList{"_send_to_front_list"};
const corvel::Name kVerboseList{"_verbose_list"};
const corvel::Name kLogger{"_logger"};
const corvel::Name kSavedInfo{"_logging_info"};
const corvel::Name kSavedError{"_logging_error"};
const corvel::Name kStdoutWrite{"_stdout_write"};
const corvel::Name kStderrWrite{"_stderr_write"};
const corvel::Name kSavedClear{"_clear_output"};
const corvel::Name kShell{"_ipython_shell"};
const corvel::Name kWrite{"write"};
const corvel::Name kInfo{"info"};
const corvel::Name kError{"error"};
const corvel::Name kPublish{"publish"};
const corvel::Name kClear{"clear_output"};
const corvel::Name kDisplayPub{"display_pub"};

// What the writes compare with.
const corvel::Name kNewline{"\n"};
// Where a kernel shell's display publisher sends: ipykernel's background socket, whose
// io_thread is the kernel's IOPub thread.
const corvel::Name kPubSocket{"pub_socket"};
const corvel::Name kIoThread{"io_thread"};

using corvel::attr_get;
using corvel::attr_set;

// list[-1], with the interpreter's own index error when the list is empty.
py::object last(py::handle list) {
    PyObject* v = PySequence_GetItem(list.ptr(), -1);
    if (v == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

bool is_kernel_shell(py::handle shell) {
    return corvel::truthy(corvel::module_global(kModule, kIsZmq)(py::arg("ipython_shell") = shell));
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

Top top_context(py::handle tap) {
    Top t;
    py::object records = attr_get(tap, kCapturedList);
    if (PyList_Check(records.ptr()) && PyList_GET_SIZE(records.ptr()) == 0) return t;
    t.captured = last(records);
    t.send = corvel::truthy(last(attr_get(tap, kSendList)));
    t.verbose = corvel::truthy(last(attr_get(tap, kVerboseList)));
    t.open = true;
    return t;
}

// ---------------------------------------------------------------------------------------
// The five replacements. Each is installed as MethodType(partial(fn, tap), target), so it
// receives the tap first, then the object whose member it replaces.

// "stderr" only for the stream types that name themselves; a missing or non-text name
// (a TextIOWrapper over an anonymous buffer, say) is standard output, not a crash.
bool stream_is_stderr(py::handle stream) {
    if (!corvel::is_instance(stream, corvel::module_global(kModule, kTextIO)) &&
        !corvel::is_instance(stream, corvel::module_global(kModule, kOutStream)))
        return false;
    PyObject* name = PyObject_GetAttr(stream.ptr(), kNameKey.ptr());
    if (name == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    py::object owned = py::reinterpret_steal<py::object>(name);
    if (!PyUnicode_Check(name)) return false;
    const int found = PySequence_Contains(name, kStderr.ptr());
    if (found < 0) throw py::error_already_set();
    return found != 0;
}

py::object log_lines(py::object tap, py::object string, bool to_stderr);

py::object written(py::handle string) { return py::int_(PyUnicode_GetLength(string.ptr())); }

// Output that is not the run's goes on as if nothing were captured: a writer that picked up
// the replacement just before the last context closed, a thread of an earlier cell, the
// relay's republication of a worker's output, the publisher's own output while it publishes
// the run's text.
void write_through(py::handle tap, py::handle stream, py::handle string) {
    py::object write = attr_get(tap, stream_is_stderr(stream) ? kStderrWrite : kStdoutWrite);
    PyObject* result = PyObject_CallOneArg(write.ptr(), string.ptr());
    if (result == nullptr) throw py::error_already_set();
    Py_DECREF(result);
}

py::object stream_write(py::object tap, py::object stream, py::object string) {
    if (!PyUnicode_Check(string.ptr()))
        corvel::raise_type_error(kWriteType + corvel::type_name(string));
    const StateRef state = state_of(tap);
    if (state->publishing_here()) {
        write_through(tap, stream, string);
        return written(string);
    }
    const Top top = top_context(tap);
    if (!top.open || !state->is_run_thread()) {
        write_through(tap, stream, string);
        return written(string);
    }
    if (top.verbose && !string.equal(kNewline.handle())) {
        // Straight to this tap's own log lines: the logger's info may belong to a tap
        // opened inside this one, whose lines come back here through its saved write, and
        // echoing through it again would never end.
        log_lines(tap, string, false);
    }
    const bool err = stream_is_stderr(stream);
    state->record_text(top.captured, err, string);
    if (top.send) {
        if (!attr_get(tap, kSavedPublish).is_none()) hold_back(tap, state, err, string);
        py::object write = attr_get(tap, err ? kStderrWrite : kStdoutWrite);
        PyObject* result = PyObject_CallOneArg(write.ptr(), string.ptr());
        if (result == nullptr) throw py::error_already_set();
        Py_DECREF(result);
    }
    return written(string);
}

void publish_as_is(py::handle tap, py::handle data, py::handle metadata, py::handle transient,
                   py::handle update) {
    py::object publish = attr_get(tap, kSavedPublish);
    if (publish.is_none()) return;
    publish_through_gate([&] { publish(data, metadata, transient, update); });
}

py::object display_publish(py::object tap, py::object /*publisher*/, py::object data,
                           py::object metadata, py::object transient, py::object update) {
    if (!PyDict_Check(data.ptr())) corvel::raise_type_error(kDataType + corvel::type_name(data));
    corvel::require_dict_or_none(metadata, "metadata", true);
    corvel::require_dict_or_none(transient, "transient", true);
    const StateRef state = state_of(tap);
    if (state->publishing_here()) {
        publish_as_is(tap, data, metadata, transient, update);
        return py::none();
    }
    const Top top = top_context(tap);
    if (!top.open || !state->is_run_thread()) {
        // Neither recorded nor tagged: a worker's output that the relay republishes keeps
        // its own component's tag.
        publish_as_is(tap, data, metadata, transient, update);
        return py::none();
    }
    // Text written before this publication shows before it.
    flush_pending(tap, state);
    py::object own = attr_get(tap, kMetadata);
    if (!own.is_none()) {
        // The caller's mapping is tagged in place: the front end reads the component there.
        if (metadata.is_none()) metadata = py::dict();
        // Storing a key runs its own hash and comparison, which may change the tap's map.
        for (py::handle item : corvel::snapshot_items(own)) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            metadata[pair[0]] = pair[1];
        }
    }
    py::object model = corvel::module_global(kModule, kModel);
    py::object record = model(py::arg("type") = "display_data", py::arg("data") = data,
                              py::arg("metadata") = metadata, py::arg("transient") = transient,
                              py::arg("update") = update);
    state->record_built(top.captured, record);
    if (top.send) publish_as_is(tap, data, metadata, transient, update);
    return py::none();
}

void clear_as_is(py::handle tap, py::handle wait) {
    py::object clear = attr_get(tap, kSavedClear);
    if (clear.is_none()) return;
    publish_through_gate([&] { clear(py::arg("wait") = wait); });
}

py::object clear_output(py::object tap, py::object /*publisher*/, py::object wait) {
    const StateRef state = state_of(tap);
    if (state->publishing_here()) {
        clear_as_is(tap, wait);
        return py::none();
    }
    const Top top = top_context(tap);
    if (!top.open || !state->is_run_thread()) {
        clear_as_is(tap, wait);
        return py::none();
    }
    flush_pending(tap, state);
    py::object model = corvel::module_global(kModule, kModel);
    py::object record = model(py::arg("type") = "clear_output", py::arg("wait") = wait);
    state->record_built(top.captured, record);
    if (top.send) clear_as_is(tap, wait);
    return py::none();
}

// Log lines bypass logging altogether: they go straight to the real stream saved by the
// tap, are never recorded and ignore send_to_front.
py::object log_lines(py::object tap, py::object string, bool to_stderr) {
    if (!PyUnicode_Check(string.ptr()))
        corvel::raise_type_error(kLogType + corvel::type_name(string));
    if (string.equal(kNewline.handle())) return py::none();
    py::object meta = attr_get(tap, kMetadata);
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
    py::object write = attr_get(tap, to_stderr ? kStderrWrite : kStdoutWrite);
    // A str subclass's split() may hand over a list that its pieces' own code changes.
    for (py::handle piece : corvel::snapshot(string.attr("split")(kNewline.handle())))
        write(prefix + py::reinterpret_borrow<py::object>(piece) + kNewline.handle());
    return py::none();
}

// ---------------------------------------------------------------------------------------
// CorvelOutputTap

bool is_unwrapped(py::handle self) {
    return attr_get(corvel::sys_stream("stdout"), kWrite).equal(attr_get(self, kStdoutWrite));
}

// The kernel's IOPub thread behind a kernel shell's display publisher, or None: the publisher
// sends through ipykernel's background socket, whose io_thread runs the kernel's event loop.
py::object io_thread_of(py::handle publisher) {
    py::object socket = corvel::attr_or(publisher, kPubSocket.text(), py::none());
    if (socket.is_none()) return py::none();
    return corvel::attr_or(socket, kIoThread.text(), py::none());
}

void tap_init(py::object self, py::object metadata, py::object ipython_shell) {
    corvel::require_dict_or_none(metadata, "metadata", true);
    attr_set(self, kMetadata, metadata);
    attr_set(self, kShell, ipython_shell);
    attr_set(self, kCapturedList, py::list());
    attr_set(self, kSendList, py::list());
    attr_set(self, kVerboseList, py::list());
    py::object get_logger = corvel::module_global(kModule, kLogging).attr("getLogger");
    py::object logger = get_logger(py::arg("name") = kLoggerName);
    attr_set(self, kLogger, logger);
    py::object info = attr_get(logger, kInfo);
    py::object error = attr_get(logger, kError);
    attr_set(self, kSavedInfo, info);
    attr_set(self, kSavedError, error);
    py::object out = corvel::sys_stream("stdout");
    py::object err = corvel::sys_stream("stderr");
    py::object out_write = attr_get(out, kWrite);
    py::object err_write = attr_get(err, kWrite);
    attr_set(self, kStdoutWrite, out_write);
    attr_set(self, kStderrWrite, err_write);
    attr_set(self, kSavedPublish, py::none());
    attr_set(self, kSavedClear, py::none());
    // Where the saved methods go back to when this tap installs nothing itself: the very
    // objects they were read from, never whatever object is current at that time.
    std::vector<TapState::Member> members = {
        {logger, py::reinterpret_borrow<py::object>(kInfo.handle()), info},
        {logger, py::reinterpret_borrow<py::object>(kError.handle()), error},
        {out, py::reinterpret_borrow<py::object>(kWrite.handle()), out_write},
        {err, py::reinterpret_borrow<py::object>(kWrite.handle()), err_write},
    };
    py::object io_thread = py::none();
    if (is_kernel_shell(ipython_shell)) {
        py::object pub = attr_get(ipython_shell, kDisplayPub);
        py::object publish = attr_get(pub, kPublish);
        py::object clear = attr_get(pub, kClear);
        attr_set(self, kSavedPublish, publish);
        attr_set(self, kSavedClear, clear);
        members.push_back({pub, py::reinterpret_borrow<py::object>(kPublish.handle()), publish});
        members.push_back({pub, py::reinterpret_borrow<py::object>(kClear.handle()), clear});
        io_thread = io_thread_of(pub);
        close_publications_before(io_thread);
    }
    attr_set(self, kState, new_state(io_thread, std::move(members)));
}

void store_context(py::object self, py::object captured, py::object send_to_front,
                   py::object verbose) {
    corvel::require_list(captured, "captured");
    require_flag(send_to_front, "send_to_front");
    require_flag(verbose, "verbose");
    const StateRef state = state_of(self);
    // What the context below wrote leaves before anything of the new one.
    flush_pending(self, state);
    // The thread that opens the first context runs what is captured.
    if (py::len(attr_get(self, kCapturedList)) == 0) state->open_run();
    py::list(attr_get(self, kCapturedList)).append(captured);
    py::list(attr_get(self, kSendList)).append(send_to_front);
    py::list(attr_get(self, kVerboseList)).append(verbose);
}

// The context is popped before its records are built and its pending text is published: a
// failure there (or an interrupt) must not leave the context open. Both are done whatever
// the other's outcome; the first failure reaches the caller.
void remove_context(py::object self) {
    attr_get(self, kCapturedList).attr("pop")();
    attr_get(self, kSendList).attr("pop")();
    attr_get(self, kVerboseList).attr("pop")();
    const StateRef state = state_of(self);
    if (py::len(attr_get(self, kCapturedList)) == 0) state->close_run();
    try {
        flush_pending(self, state);
    } catch (py::error_already_set&) {
        try {
            build_records(self, state);
        } catch (py::error_already_set& later) {
            later.discard_as_unraisable("building the records of a closed capture context");
        }
        throw;
    }
    build_records(self, state);
}

// Install the replacements and remember, per patched object, the member that was there,
// so that restoring puts back exactly what this tap displaced. A refused assignment
// undoes the ones already made before the error reaches the caller.
void install(py::object self) {
    py::object logger = attr_get(self, kLogger);
    py::object shell = attr_get(self, kShell);
    struct Patch {
        py::object target;
        const corvel::Name& member;
        py::object fn;
    };
    // The replacement functions as the module holds them now, each given this tap first.
    py::object partial = corvel::module_global(kModule, kPartial);
    auto bound_to_tap = [&](const corvel::Name& function) {
        return partial(corvel::module_global(kModule, function), self);
    };
    std::vector<Patch> patches = {
        {logger, kInfo, bound_to_tap(kLoggingInfoFn)},
        {logger, kError, bound_to_tap(kLoggingErrorFn)},
        {corvel::sys_stream("stdout"), kWrite, bound_to_tap(kStreamWriteFn)},
        {corvel::sys_stream("stderr"), kWrite, bound_to_tap(kStreamWriteFn)},
    };
    if (is_kernel_shell(shell)) {
        py::object pub = attr_get(shell, kDisplayPub);
        patches.push_back({pub, kPublish, bound_to_tap(kDisplayPublishFn)});
        patches.push_back({pub, kClear, bound_to_tap(kClearOutputFn)});
    }
    py::object method_type = corvel::module_global(kModule, kMethodType);
    std::vector<TapState::Member> done;
    try {
        for (const Patch& p : patches) {
            py::object previous = attr_get(p.target, p.member);
            attr_set(p.target, p.member, method_type(p.fn, p.target));
            done.push_back(
                {p.target, py::reinterpret_borrow<py::object>(p.member.handle()), previous});
        }
    } catch (py::error_already_set&) {
        for (size_t i = done.size(); i-- > 0;)
            py::setattr(done[i].target, done[i].name, done[i].saved);
        throw;
    }
    state_of(self)->members = std::move(done);
}

// Reverse order, so an object patched twice (stdout and stderr being one stream) ends up
// with what it had before the first patch. A copy: each assignment may run code.
void restore(py::object self) {
    const std::vector<TapState::Member> members = state_of(self)->members;
    for (size_t i = members.size(); i-- > 0;)
        py::setattr(members[i].target, members[i].name, members[i].saved);
}

size_t open_contexts(py::handle self) { return py::len(attr_get(self, kCapturedList)); }

void wrap_methods(py::object self, py::object captured, py::object send_to_front,
                  py::object verbose) {
    corvel::require_list(captured, "captured");
    require_flag(send_to_front, "send_to_front");
    require_flag(verbose, "verbose");
    const bool installing = is_unwrapped(self);
    if (installing) install(self);
    try {
        self.attr("store_context")(py::arg("captured") = captured,
                                   py::arg("send_to_front") = send_to_front,
                                   py::arg("verbose") = verbose);
    } catch (py::error_already_set&) {
        // A context that never opened (its store failed, or an interrupt landed in it) leaves
        // nothing of the tap in place: no context would ever close to take it away.
        if (installing && open_contexts(self) == 0) restore(self);
        throw;
    }
}

// The last context puts the saved methods back.
void close_last(py::object self) {
    if (corvel::truthy(self.attr("has_remaining_context"))) return;
    restore(self);
}

void unwrap_methods(py::object self) {
    const size_t before = open_contexts(self);
    try {
        self.attr("remove_context")();
    } catch (py::error_already_set&) {
        if (open_contexts(self) == before) throw;
        close_last(self);
        throw;
    }
    close_last(self);
}

void register_output_tap(py::module_& m) {
    py::object cls =
        corvel::new_class(m, "CorvelOutputTap", py::tuple(), kTapDoc, [&](py::object ns) {
            ns["__init__"] = corvel::init_method(
                corvel::from_args, kInitDoc,
                [](py::object self, py::object metadata, py::object shell) {
                    tap_init(self, metadata, shell);
                },
                py::arg("metadata") = py::none(), py::arg("ipython_shell") = py::none());
            ns["metadata"] = corvel::read_only_property(
                "metadata", "The component metadata map, or None.",
                [](py::object self) { return attr_get(self, kMetadata); });
            ns["captured"] = corvel::read_only_property(
                "captured", "The record list of the top capture context.", [](py::object self) {
                    // Every record kept so far is in the list when it is read.
                    py::object top = last(attr_get(self, kCapturedList));
                    build_records(self, state_of(self));
                    return top;
                });
            ns["send_to_front"] = corvel::read_only_property(
                "send_to_front", "Whether the top context passes output on.",
                [](py::object self) { return last(attr_get(self, kSendList)); });
            ns["verbose"] = corvel::read_only_property(
                "verbose", "Whether the top context echoes stream text to the log.",
                [](py::object self) { return last(attr_get(self, kVerboseList)); });
            ns["logger"] =
                corvel::read_only_property("logger", "The tap's logger.",
                                           [](py::object self) { return attr_get(self, kLogger); });
            ns["is_unwrapped"] = corvel::read_only_property(
                "is_unwrapped", "True while sys.stdout.write is the saved one.",
                [](py::object self) -> py::object { return py::bool_(is_unwrapped(self)); });
            ns["has_remaining_context"] = corvel::read_only_property(
                "has_remaining_context", "True while at least one capture context is open.",
                [](py::object self) -> py::object {
                    return py::bool_(py::len(attr_get(self, kCapturedList)) > 0);
                });
            ns["store_context"] = corvel::method(
                "store_context", corvel::from_args, kStoreDoc,
                [](py::object self, py::object captured, py::object send, py::object verbose) {
                    store_context(self, captured, send, verbose);
                },
                py::arg("captured"), py::arg("send_to_front") = true, py::arg("verbose") = false);
            ns["remove_context"] = corvel::method("remove_context", "self", kRemoveDoc,
                                                  [](py::object self) { remove_context(self); });
            ns["wrap_methods"] = corvel::method(
                "wrap_methods", corvel::from_args, kWrapDoc,
                [](py::object self, py::object captured, py::object send, py::object verbose) {
                    wrap_methods(self, captured, send, verbose);
                },
                py::arg("captured"), py::arg("send_to_front") = true, py::arg("verbose") = true);
            ns["unwrap_methods"] = corvel::method("unwrap_methods", "self", kUnwrapDoc,
                                                  [](py::object self) { unwrap_methods(self); });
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

// The replacements are module functions (found by name when a tap installs them), so
// they capture nothing.
void def_replacements(py::module_& m) {
    corvel::def(
        m, kStreamWriteFn.text(), corvel::from_args, kStreamWriteDoc,
        [](py::object tap, py::object stream, py::object string) {
            corvel::NestingBound bound(nesting, kMaxNesting, kNestingWhere);
            return stream_write(tap, stream, string);
        },
        py::arg("tap"), py::arg("stream"), py::arg("string"));
    corvel::def(
        m, kDisplayPublishFn.text(), corvel::from_args, kDisplayPublishDoc,
        [](py::object tap, py::object publisher, py::object data, py::object metadata,
           py::object transient, py::object update) {
            corvel::NestingBound bound(nesting, kMaxNesting, kNestingWhere);
            return display_publish(tap, publisher, data, metadata, transient, update);
        },
        py::arg("tap"), py::arg("publisher"), py::arg("data"), py::arg("metadata") = py::none(),
        py::arg("transient") = py::none(), py::arg("update") = false);
    corvel::def(
        m, kClearOutputFn.text(), corvel::from_args, kClearOutputDoc,
        [](py::object tap, py::object publisher, py::object wait) {
            corvel::NestingBound bound(nesting, kMaxNesting, kNestingWhere);
            return clear_output(tap, publisher, wait);
        },
        py::arg("tap"), py::arg("publisher"), py::arg("wait") = false);
    corvel::def(
        m, kLoggingInfoFn.text(), corvel::from_args, kLoggingInfoDoc,
        [](py::object tap, py::object /*stream*/, py::object string) {
            corvel::NestingBound bound(nesting, kMaxNesting, kNestingWhere);
            return log_lines(tap, string, false);
        },
        py::arg("tap"), py::arg("stream"), py::arg("string"));
    corvel::def(
        m, kLoggingErrorFn.text(), corvel::from_args, kLoggingErrorDoc,
        [](py::object tap, py::object /*stream*/, py::object string) {
            corvel::NestingBound bound(nesting, kMaxNesting, kNestingWhere);
            return log_lines(tap, string, true);
        },
        py::arg("tap"), py::arg("stream"), py::arg("string"));
}

}  // namespace

}  // namespace corvel_output_tap

PYBIND11_MODULE(output_tap, m) {
    using namespace corvel_output_tap;
    // The code reads these from the module when it runs; `sys`, ZMQDisplayPublisher and
    // InteractiveShell only name what the replacements work on (the standard streams are
    // read from the interpreter's own sys, where they are patched). celery's logging proxy,
    // a stream type as well, is not imported: it is told apart from no other stream.
    m.attr("logging") = py::module_::import("logging");
    m.attr("sys") = py::module_::import("sys");
    m.attr("TextIOWrapper") = py::module_::import("io").attr("TextIOWrapper");
    m.attr("MethodType") = py::module_::import("types").attr("MethodType");
    m.attr("partial") = py::module_::import("functools").attr("partial");
    corvel::attr_set(m, kThreading, py::module_::import("threading"));
    corvel::attr_set(m, kCopyContext, py::module_::import("contextvars").attr("copy_context"));
    m.attr("OutStream") = py::module_::import("ipykernel.iostream").attr("OutStream");
    m.attr("ZMQDisplayPublisher") =
        py::module_::import("ipykernel.zmqshell").attr("ZMQDisplayPublisher");
    m.attr("InteractiveShell") =
        py::module_::import("IPython.terminal.interactiveshell").attr("InteractiveShell");
    m.attr("is_zmq_ipython_shell") =
        py::module_::import("corvel_core.ipython").attr("is_zmq_ipython_shell");
    m.attr("CorvelCapturedModel") =
        py::module_::import("corvel_core.misc.models").attr("CorvelCapturedModel");
    register_state(m);
    def_replacements(m);
    def_flush(m);
    def_exit_gate(m);
    register_output_tap(m);
}

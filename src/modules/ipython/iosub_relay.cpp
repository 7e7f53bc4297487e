// The relay thread: display output that worker processes publish on their kernel's
// output socket comes in on a SUB socket and goes out through the kernel shell's
// display publisher (or, without a kernel shell, to the process's streams).
#include <corvel/support/pybind.hpp>

#include <corvel/support/classes.hpp>
#include <corvel/support/clock.hpp>
#include <corvel/support/constructor.hpp>
#include <corvel/support/containers.hpp>
#include <corvel/support/context.hpp>
#include <corvel/support/errors.hpp>
#include <corvel/support/modules.hpp>
#include <corvel/support/streams.hpp>
#include <corvel/support/values.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

namespace {

const corvel::Name kModule{"corvel_core.ipython.iosub_relay"};
constexpr const char* kDoc =
    "A router that forwards display_data passed to the IOSub socket to the display_pub in "
    "InteractiveShell.";

constexpr const char* kLoopback = "tcp://127.0.0.1";
constexpr const char* kTopic = "display_data";
constexpr const char* kDelimiter = "<IDS|MSG>";
constexpr const char* kClearOutput = "clear_output";
constexpr const char* kUpdateDisplayData = "update_display_data";
constexpr const char* kDisplayDataHeader = "\"msg_type\": \"display_data\"";

constexpr const char* kNotADict = "display content must be a dict, not ";
constexpr const char* kSkippedPrefix =
    "CorvelIosubRelay: skipped a message that could not be relayed: ";

// How long close() waits for the relay thread once the context is terminated.
constexpr double kJoinTimeout = 10.0;

// The marks of finished runs (streams.hpp) that the relay has seen and nobody has waited for
// yet; the oldest go past this many.
constexpr Py_ssize_t kMaxMarks = 1024;
// How often a waiter looks again whether the relay still runs.
constexpr double kMarkPoll = 0.1;

constexpr const char* kInitDoc =
    "Bind a SUB socket to a random port of 127.0.0.1, subscribe to every topic and register "
    "close() to run at interpreter exit. The thread is not started.";
constexpr const char* kDelDoc = "Close the relay.";
constexpr const char* kPortDoc = "The port that the SUB socket is bound to.";
constexpr const char* kStopDoc = "Ask the relay loop to end after the message it waits for.";
constexpr const char* kStoppedDoc = "True once a stop was asked for or the relay was closed.";
constexpr const char* kRunDoc = "Relay display messages until stopped or closed.";
constexpr const char* kCloseDoc =
    "Stop the relay, end a receive in progress and release the "
    "socket and its context. Calling it again does nothing.";

bool is_eterm(py::error_already_set& e) {
    py::object zmq = corvel::module_global(kModule, "zmq");
    return py::int_(e.value().attr("errno")).equal(zmq.attr("ETERM"));
}

py::object decode(py::handle frame) { return frame.attr("decode")("utf-8"); }

// The names that every message reads, made once: a name made from C text would be built
// and hashed anew at each lookup.
const corvel::Name kJson{"json"};
const corvel::Name kLoads{"loads"};
const corvel::Name kIsZmq{"is_zmq_ipython_shell"};
const corvel::Name kIpythonShellKey{"ipython_shell"};
const corvel::Name kShell{"_ipython_shell"};
const corvel::Name kDisplayPub{"display_pub"};
const corvel::Name kPublish{"publish"};
const corvel::Name kStopEvent{"_stop_event"};
const corvel::Name kIsSet{"is_set"};
const corvel::Name kPort{"_iosub_port"};
const corvel::Name kRecv{"recv_multipart"};
const corvel::Name kMarks{"_marks"};
const corvel::Name kMarksCond{"_marks_cond"};
// The module's relays by port, so that the owner of a run can wait for its output.
const corvel::Name kRelays{"_relays"};
const corvel::Name kWaitRelayed{"_wait_relayed"};

using corvel::attr_get;

py::object json_loads() { return attr_get(corvel::module_global(kModule, kJson), kLoads); }

// bytes.decode("utf-8") of a frame, straight from the bytes when it is exactly bytes.
py::object decode_content(py::handle frame) {
    if (!PyBytes_CheckExact(frame.ptr())) return decode(frame);
    PyObject* text = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(frame.ptr()),
                                          PyBytes_GET_SIZE(frame.ptr()), nullptr);
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(text);
}

// The frame is bytes holding exactly `text`.
bool bytes_equal(py::handle frame, const char* text) {
    if (!PyBytes_Check(frame.ptr())) return false;
    const size_t n = std::strlen(text);
    return static_cast<size_t>(PyBytes_GET_SIZE(frame.ptr())) == n &&
           std::memcmp(PyBytes_AS_STRING(frame.ptr()), text, n) == 0;
}

// Whether the bytes of a frame hold `text` anywhere.
bool bytes_hold(py::handle frame, const char* text) {
    const char* data = PyBytes_AS_STRING(frame.ptr());
    const std::string_view view(data, static_cast<size_t>(PyBytes_GET_SIZE(frame.ptr())));
    return view.find(text) != std::string_view::npos;
}

// The message type from the header frame of the wire format, or None when the
// message carries no delimiter.
py::object message_type(py::list frames) {
    const size_t n = frames.size();
    for (size_t i = 0; i < n; ++i) {
        if (!bytes_equal(frames[i], kDelimiter)) continue;
        if (i + 2 >= n) return py::none();
        py::object frame = frames[i + 2];
        // Only two types are told apart from display data. A header that says display
        // data as a session writes it, names neither of the two and holds no escape that
        // could spell one needs no decoding: every message pays for this test, few are
        // of those two types.
        if (PyBytes_Check(frame.ptr()) && bytes_hold(frame, kDisplayDataHeader) &&
            !bytes_hold(frame, "\\") && !bytes_hold(frame, kClearOutput) &&
            !bytes_hold(frame, kUpdateDisplayData)) {
            return py::str(kTopic);
        }
        py::object header = json_loads()(decode(frame));
        if (!PyDict_Check(header.ptr())) return py::none();
        return header.attr("get")("msg_type");
    }
    return py::none();
}

// Wire content is JSON (the kernel's session serialises it); Python literal text is
// still accepted for senders that write it so.
py::dict parse_content(py::handle frame) {
    py::object text = decode_content(frame);
    py::object content;
    try {
        content = json_loads()(text);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        content = corvel::module_global(kModule, "ast").attr("literal_eval")(text);
    }
    if (!PyDict_Check(content.ptr()))
        corvel::raise_type_error(kNotADict + corvel::type_name(content));
    return content.cast<py::dict>();
}

void write_stream(py::object stream, py::handle text) {
    stream.attr("write")(text);
    stream.attr("flush")();
}

bool stopped(py::handle self);

// A worker's run is over and the relay has passed on everything it sent before: its mark is
// counted, and whoever waits for it is woken.
void note_mark(py::object self, py::list frames) {
    py::object mark = corvel::item_or_none(parse_content(frames[frames.size() - 1]), "mark");
    if (!PyUnicode_Check(mark.ptr())) return;
    py::object cond = attr_get(self, kMarksCond);
    corvel::with_context(cond, [&](py::object) -> py::object {
        py::dict marks = attr_get(self, kMarks);
        py::object seen = corvel::item_or_none(marks, mark);
        marks[mark] = py::int_(seen.is_none() ? 1 : seen.cast<long>() + 1);
        if (PyDict_Size(marks.ptr()) > kMaxMarks) {
            py::object oldest = py::iter(marks).attr("__next__")();
            if (PyDict_DelItem(marks.ptr(), oldest.ptr()) != 0) throw py::error_already_set();
        }
        cond.attr("notify_all")();
        return py::none();
    });
}

// Whether the relay of `port`, while it runs, has passed on the run marked `mark`, waiting for
// it up to `timeout` seconds. Each mark seen answers one wait.
bool wait_relayed(py::object port, py::object mark, double timeout) {
    py::object relay = corvel::item_or_none(corvel::module_global(kModule, kRelays), port);
    if (relay.is_none()) return false;
    py::object cond = attr_get(relay, kMarksCond);
    const auto deadline = corvel::deadline_after(timeout);
    bool seen = false;
    corvel::with_context(cond, [&](py::object) -> py::object {
        for (;;) {
            py::dict marks = attr_get(relay, kMarks);
            py::object count = corvel::item_or_none(marks, mark);
            if (!count.is_none()) {
                const long left = count.cast<long>() - 1;
                if (left > 0) {
                    marks[mark] = py::int_(left);
                } else if (PyDict_DelItem(marks.ptr(), mark.ptr()) != 0) {
                    throw py::error_already_set();
                }
                seen = true;
                return py::none();
            }
            if (!corvel::truthy(relay.attr("is_alive")()) || stopped(relay)) return py::none();
            const double remaining =
                std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
            if (remaining <= 0) return py::none();
            cond.attr("wait")(std::min(remaining, kMarkPoll));
        }
    });
    return seen;
}

void relay_message(py::object self, py::list frames) {
    if (bytes_equal(frames[0], corvel::kRelayMarkTopic)) {
        note_mark(self, frames);
        return;
    }
    // The topic's bytes are compared as they come; only another topic is decoded, so
    // that one that is no UTF-8 is still refused as before.
    if (!bytes_equal(frames[0], kTopic) && !corvel::text_equals(decode(frames[0]), kTopic)) return;
    py::object msg_type = message_type(frames);
    py::dict content = parse_content(frames[frames.size() - 1]);
    py::object shell = attr_get(self, kShell);
    py::dict test_kwargs;
    test_kwargs[kIpythonShellKey.handle()] = shell;
    PyObject* verdict = PyObject_VectorcallDict(corvel::module_global(kModule, kIsZmq).ptr(),
                                                nullptr, 0, test_kwargs.ptr());
    if (verdict == nullptr) throw py::error_already_set();
    const bool kernel_shell = corvel::truthy(py::reinterpret_steal<py::object>(verdict));
    const bool clear = msg_type.is_none() ? !content.contains("data") && content.contains("wait")
                                          : corvel::text_equals(msg_type, kClearOutput);
    if (clear) {
        if (!shell.is_none() && corvel::has_attr(shell, "display_pub")) {
            py::object wait = content.contains("wait") ? py::object(content["wait"])
                                                       : py::object(py::bool_(false));
            shell.attr("display_pub").attr("clear_output")(py::arg("wait") = wait);
        }
        return;
    }
    if (kernel_shell) {
        // The content was decoded for this message alone: it becomes the keywords as it is.
        py::dict kwargs = content;
        if (corvel::text_equals(msg_type, kUpdateDisplayData) && !kwargs.contains("update")) {
            kwargs["update"] = true;
        }
        py::object publish = attr_get(attr_get(shell, kDisplayPub), kPublish);
        PyObject* result = PyObject_VectorcallDict(publish.ptr(), nullptr, 0, kwargs.ptr());
        if (result == nullptr) throw py::error_already_set();
        Py_DECREF(result);
        return;
    }
    py::object data = content["data"];
    py::object sys = corvel::module_global(kModule, "sys");
    for (const char* name : {"stdout", "stderr"}) {
        py::str key(std::string(corvel::kStreamMimePrefix) + name);
        if (data.contains(key)) {
            write_stream(sys.attr(name), data[key]);
            break;
        }
    }
}

// One bad message must not end the relay: it is reported on the process's own
// standard error (not a cell's output) and skipped. The line is put together as
// Python text, since the error's text may hold what UTF-8 cannot encode.
void report_skipped(py::handle kind, py::handle what) {
    try {
        py::object err = corvel::module_global(kModule, "sys").attr("__stderr__");
        if (err.is_none()) return;
        py::str line = py::str("{}{}: {}\n").format(py::str(kSkippedPrefix), kind, what);
        write_stream(err, line);
    } catch (...) {
    }
}

void report_skipped(py::error_already_set& e) {
    py::object kind = py::none(), what = py::none();
    try {
        kind = py::type::handle_of(e.value()).attr("__name__");
        what = py::str(e.value());
    } catch (...) {
    }
    report_skipped(kind, what);
}

// The marks seen, and the relay listed under its port.
void init_marks(py::object self) {
    py::object threading = corvel::module_global(kModule, "threading");
    corvel::attr_set(self, kMarks, py::dict());
    corvel::attr_set(self, kMarksCond, threading.attr("Condition")());
    py::dict relays = corvel::module_global(kModule, kRelays);
    relays[attr_get(self, kPort)] = self;
}

void init(py::object self, py::object ipython_shell) {
    py::object cls = corvel::module_global(kModule, "CorvelIosubRelay");
    corvel::super_of(cls, self).attr("__init__")();
    // A daemon thread: a non-daemon one is joined before exit hooks run, so close()
    // would never be reached and the interpreter would never exit.
    self.attr("daemon") = true;
    self.attr("_ipython_shell") = ipython_shell;
    self.attr("_stop_event") = corvel::module_global(kModule, "threading").attr("Event")();
    py::object zmq = corvel::module_global(kModule, "zmq");
    py::object ctx = zmq.attr("Context")();
    self.attr("_zmq_ctx") = ctx;
    py::object socket = ctx.attr("socket")(zmq.attr("SUB"));
    self.attr("_iosub_socket") = socket;
    try {
        self.attr("_iosub_port") = socket.attr("bind_to_random_port")(kLoopback);
        socket.attr("setsockopt_string")(zmq.attr("SUBSCRIBE"), "");
    } catch (py::error_already_set&) {
        socket.attr("close")(py::arg("linger") = 0);
        ctx.attr("term")();
        throw;
    }
    init_marks(self);
    corvel::module_global(kModule, "atexit").attr("register")(self.attr("close"));
}

py::object iosub_port(py::object self) { return self.attr("_iosub_port"); }

void stop(py::object self) { self.attr("_stop_event").attr("set")(); }

// The relay's loop asks this before every message: the names are made once.
bool stopped(py::handle self) {
    if (corvel::truthy(attr_get(attr_get(self, kStopEvent), kIsSet)())) return true;
    return attr_get(self, kPort).is_none();
}

void close_socket(py::object socket) {
    if (!socket.attr("closed").cast<bool>()) socket.attr("close")(py::arg("linger") = 0);
}

void run(py::object self) {
    py::object socket = self.attr("_iosub_socket");
    py::object zmq_error = corvel::module_global(kModule, "zmq").attr("ZMQError");
    self.attr("_stop_event").attr("clear")();
    try {
        while (!stopped(self)) {
            try {
                py::list frames = attr_get(socket, kRecv)();
                relay_message(self, frames);
            } catch (py::error_already_set& e) {
                if (e.matches(zmq_error)) {
                    if (is_eterm(e)) break;
                    continue;
                }
                report_skipped(e);
            } catch (const std::exception& e) {
                // A C++ error of the glue (a failed conversion) is one bad message too.
                report_skipped(py::str("C++ error"), py::str(e.what()));
            }
        }
    } catch (...) {
        close_socket(socket);
        throw;
    }
    // The relay thread owns the socket once it has started; a terminating context
    // waits for this close.
    close_socket(socket);
}

void close(py::object self) {
    if (!corvel::has_attr(self, "_zmq_ctx") || !corvel::has_attr(self, "_iosub_socket")) return;
    py::object ctx = self.attr("_zmq_ctx");
    if (ctx.attr("closed").cast<bool>()) return;
    self.attr("_stop_event").attr("set")();
    py::object port = self.attr("_iosub_port");
    py::object relays = corvel::module_global(kModule, kRelays);
    if (!port.is_none() && corvel::item_or_none(relays, port).is(self)) relays.attr("pop")(port);
    self.attr("_iosub_port") = py::none();
    py::object socket = self.attr("_iosub_socket");
    py::object current = corvel::module_global(kModule, "threading").attr("current_thread")();
    const bool alive = self.attr("is_alive")().cast<bool>();
    if (!alive || current.is(self)) {
        // Nobody is receiving (or we are the receiver): the socket can go right away.
        close_socket(socket);
        ctx.attr("term")();
    } else {
        // Terminating the context makes the waiting receive fail with ETERM; the relay
        // thread then closes its socket, which lets the termination finish.
        ctx.attr("term")();
        self.attr("join")(kJoinTimeout);
    }
    corvel::module_global(kModule, "atexit").attr("unregister")(self.attr("close"));
}

void del(py::object self) {
    try {
        close(self);
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable(self.attr("__del__"));
    }
}

void register_relay(py::module_& m) {
    py::object thread = m.attr("threading").attr("Thread");
    py::object cls =
        corvel::new_class(m, "CorvelIosubRelay", py::make_tuple(thread), kDoc, [&](py::object ns) {
            ns["__init__"] = corvel::init_method(corvel::from_args, kInitDoc, &init,
                                                 py::arg("ipython_shell") = py::none());
            ns["__del__"] = corvel::method("__del__", "self", kDelDoc, &del);
            ns["iosub_port"] = corvel::read_only_property("iosub_port", kPortDoc, &iosub_port);
            ns["stop"] = corvel::method("stop", "self", kStopDoc, &stop);
            ns["stopped"] = corvel::method("stopped", "self", kStoppedDoc,
                                           [](py::object self) { return stopped(self); });
            ns["run"] = corvel::method("run", "self", kRunDoc, &run);
            ns["close"] = corvel::method("close", "self", kCloseDoc, &close);
        });
    m.attr("CorvelIosubRelay") = cls;
}

}  // namespace

PYBIND11_MODULE(iosub_relay, m) {
    m.attr("ast") = py::module_::import("ast");
    m.attr("atexit") = py::module_::import("atexit");
    m.attr("json") = py::module_::import("json");
    m.attr("sys") = py::module_::import("sys");
    m.attr("threading") = py::module_::import("threading");
    py::module_ typing = py::module_::import("typing");
    for (const char* name : {"Any", "Dict", "List", "Optional"}) m.attr(name) = typing.attr(name);
    m.attr("zmq") = py::module_::import("zmq");
    m.attr("InteractiveShell") =
        py::module_::import("IPython.core.interactiveshell").attr("InteractiveShell");
    m.attr("is_zmq_ipython_shell") =
        py::module_::import("corvel_core.ipython.utils").attr("is_zmq_ipython_shell");
    corvel::attr_set(m, kRelays, py::dict());
    corvel::def(
        m, kWaitRelayed.text(), corvel::from_args,
        "Whether the running relay of `port` has passed on the run marked `mark`, waiting up "
        "to `timeout` seconds for it.",
        [](py::object port, py::object mark, double timeout) {
            return wait_relayed(port, mark, timeout);
        },
        py::arg("port"), py::arg("mark"), py::arg("timeout"));
    register_relay(m);
}

// The relay thread: display output that worker processes publish on their kernel's
// output socket comes in on a SUB socket and goes out through the kernel shell's
// display publisher (or, without a kernel shell, to the process's streams).
#include <corvel/support/pybind.hpp>

#include <corvel/support/classes.hpp>
#include <corvel/support/clock.hpp>
#include <corvel/support/constructor.hpp>
#include <corvel/support/containers.hpp>
#include <corvel/support/errors.hpp>
#include <corvel/support/module_state.hpp>
#include <corvel/support/modules.hpp>
#include <corvel/support/parents.hpp>
#include <corvel/support/streams.hpp>
#include <corvel/support/thread_exit.hpp>
#include <corvel/support/values.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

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
// yet; the oldest go past this many (their waiters gave up, or never came).
constexpr std::size_t kMaxMarks = 1024;
// How often a waiter looks up from its wait: a stop of the relay, an interrupt of the main
// thread.
constexpr double kMarkPoll = 0.1;
// How long close() lets the threads that wait for a mark take the interpreter back and leave.
constexpr double kWaitersLeave = 2.0;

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
// The module's relays by port, so that the owner of a run can wait for its output.
const corvel::Name kRelays{"_relays"};
const corvel::Name kWaitRelayed{"_wait_relayed"};
// The ports of the relays of this process that were closed (until a new relay takes one
// again), so that a run given such a port is told that its relay is closed.
const corvel::Name kClosedPorts{"_closed_ports"};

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

// Where the delimiter frame of the wire format stands, or -1 when the message has none.
Py_ssize_t delimiter_of(py::list frames) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(frames.size());
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (bytes_equal(frames[i], kDelimiter)) return i;
    }
    return -1;
}

// The message type from the header frame of the wire format, or None when the
// message carries no delimiter.
py::object message_type(py::list frames, Py_ssize_t delimiter) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(frames.size());
    if (delimiter < 0 || delimiter + 2 >= n) return py::none();
    py::object frame = frames[delimiter + 2];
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

// The parent header that a worker's message carries: the header of the cell that the run it
// belongs to was started from, which the message is published under here too. The last one
// read is kept, since consecutive messages of a run carry the same bytes. Lives on the relay
// thread's stack.
struct Parents {
    py::object frame;
    py::object parent;
};

bool same_bytes(py::handle a, py::handle b) {
    if (!PyBytes_CheckExact(a.ptr()) || !PyBytes_CheckExact(b.ptr())) return false;
    const Py_ssize_t n = PyBytes_GET_SIZE(a.ptr());
    return n == PyBytes_GET_SIZE(b.ptr()) &&
           std::memcmp(PyBytes_AS_STRING(a.ptr()), PyBytes_AS_STRING(b.ptr()),
                       static_cast<std::size_t>(n)) == 0;
}

// The message's parent header: a non-empty dict, or None when it has none (a message of a
// sender that sets none, such as a worker's run made outside a component, is published under
// whatever cell the kernel runs now) or one that cannot be read.
py::object parent_of(py::list frames, Py_ssize_t delimiter, Parents& parents) {
    if (delimiter < 0 || delimiter + 3 >= static_cast<Py_ssize_t>(frames.size())) {
        return py::none();
    }
    py::object frame = frames[delimiter + 3];
    if (bytes_equal(frame, "{}")) return py::none();
    if (parents.frame && same_bytes(frame, parents.frame)) return parents.parent;
    py::object parent = py::none();
    try {
        py::object loaded = json_loads()(frame);
        if (PyDict_Check(loaded.ptr()) && PyDict_GET_SIZE(loaded.ptr()) > 0) parent = loaded;
    } catch (py::error_already_set& e) {
        // Not JSON, or not UTF-8: the message is still relayed.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    }
    parents.frame = frame;
    parents.parent = parent;
    return parent;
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

// The marks of one relay (C++ state behind the capsule `_marks` of the instance): the runs that
// the relay has passed on whole and whose waiter has not taken them yet, whether the relay has
// ended, and how many threads wait. Guarded by `mutex`, which a thread takes either without the
// interpreter's lock, or with it but then only for a few C++ steps: never the other way round.
struct RelayMarks {
    std::mutex mutex;
    // A mark came, or the relay ended.
    std::condition_variable changed;
    // A waiter left.
    std::condition_variable left;
    // The marks seen and not yet taken, the oldest first, and how often each was seen: each
    // sighting answers one wait.
    std::list<std::string> order;
    std::unordered_map<std::string, std::pair<int, std::list<std::string>::iterator>> seen;
    bool ended = false;
    int waiters = 0;
    // The process whose relay thread this is: a forked child's copy is never waited on.
    long pid = 0;

    void note(const std::string& mark) {
        const auto found = seen.find(mark);
        if (found != seen.end()) {
            ++found->second.first;
            return;
        }
        order.push_back(mark);
        seen.emplace(mark, std::make_pair(1, std::prev(order.end())));
        if (seen.size() > kMaxMarks) {
            seen.erase(order.front());
            order.pop_front();
        }
    }

    bool take(const std::string& mark) {
        const auto found = seen.find(mark);
        if (found == seen.end()) return false;
        if (--found->second.first == 0) {
            order.erase(found->second.second);
            seen.erase(found);
        }
        return true;
    }
};

RelayMarks& marks_in(py::handle capsule) { return corvel::state_in<RelayMarks>(capsule, kMarks); }

// A worker's run is over and the relay has passed on everything it sent before: its mark is
// noted, and whoever waits for it is woken.
void note_mark(py::object self, py::list frames) {
    py::object mark = corvel::item_or_none(parse_content(frames[frames.size() - 1]), "mark");
    std::string text;
    if (!corvel::utf8_text(mark, text)) return;
    py::object capsule = attr_get(self, kMarks);
    RelayMarks& marks = marks_in(capsule);
    {
        std::lock_guard<std::mutex> lock(marks.mutex);
        marks.note(text);
    }
    marks.changed.notify_all();
}

// The relay has ended (its loop returned, or it was closed): nobody waits for it any more. Plain
// C++, so it runs on every way out of the relay thread, a forced unwind included.
void end_marks(RelayMarks& marks) {
    {
        std::lock_guard<std::mutex> lock(marks.mutex);
        marks.ended = true;
    }
    marks.changed.notify_all();
}

// One thread waiting for a mark, counted while it waits. The count drops once the thread holds
// the interpreter's lock again, so that close(), which waits for it, returns only when no waiter
// is left to take the lock back during finalisation. Plain C++: it also runs on a forced unwind.
class Waiting {
  public:
    explicit Waiting(RelayMarks& marks) : marks_(marks) {
        std::lock_guard<std::mutex> lock(marks_.mutex);
        ++marks_.waiters;
    }
    ~Waiting() {
        {
            std::lock_guard<std::mutex> lock(marks_.mutex);
            --marks_.waiters;
        }
        marks_.left.notify_all();
    }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

  private:
    RelayMarks& marks_;
};

// Waits without the interpreter's lock until `mark` is seen (taking it), the relay ends or
// `deadline` passes. Between slices of the wait it looks whether the relay was asked to stop
// (then it passes on at most one more message) and lets an interrupt of the main thread through.
bool wait_for_mark(py::handle relay, RelayMarks& marks, const std::string& mark,
                   corvel::SteadyClock::time_point deadline) {
    Waiting waiting(marks);
    for (;;) {
        const int outcome = corvel::without_gil([&] {
            std::unique_lock<std::mutex> lock(marks.mutex);
            const auto slice = std::min(deadline, corvel::deadline_after(kMarkPoll));
            for (;;) {
                if (marks.take(mark)) return 1;
                const auto now = corvel::SteadyClock::now();
                if (marks.ended || now >= deadline) return 0;
                if (now >= slice) return -1;
                marks.changed.wait_until(lock, slice);
            }
        });
        if (outcome >= 0) return outcome == 1;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        if (stopped(relay)) return false;
    }
}

// Whether the relay of `port`, while it runs, has passed on the run marked `mark`, waiting for
// it up to `timeout` seconds. Each mark seen answers one wait.
bool wait_relayed(py::object port, py::object mark, py::object timeout) {
    std::string text;
    if (!corvel::utf8_text(mark, text)) {
        if (!PyUnicode_Check(mark.ptr())) {
            corvel::raise_type_error("mark must be a str, not " + corvel::type_name(mark));
        }
        return false;  // no run is marked so
    }
    const double seconds = corvel::require_seconds(timeout, "timeout");
    py::object relay = corvel::item_or_none(corvel::module_global(kModule, kRelays), port);
    if (relay.is_none()) return false;
    // A relay that never started, has ended or was stopped passes nothing on any more; in a
    // forked child no relay thread runs (and its copy of the marks is never locked).
    if (!corvel::truthy(relay.attr("is_alive")()) || stopped(relay)) return false;
    py::object capsule = attr_get(relay, kMarks);
    RelayMarks& marks = marks_in(capsule);
    if (marks.pid != static_cast<long>(getpid())) return false;
    return wait_for_mark(relay, marks, text, corvel::deadline_after(seconds));
}

// close(): the relay ends for its waiters, who are let go and given a moment to leave, so that
// none is still waiting when the interpreter finalises (close runs at exit).
void release_waiters(py::handle self) {
    py::object capsule = attr_get(self, kMarks);
    RelayMarks& marks = marks_in(capsule);
    if (marks.pid != static_cast<long>(getpid())) return;
    end_marks(marks);
    const auto deadline = corvel::deadline_after(kWaitersLeave);
    corvel::without_gil([&] {
        std::unique_lock<std::mutex> lock(marks.mutex);
        marks.left.wait_until(lock, deadline, [&] { return marks.waiters == 0; });
    });
}

// At exit, after every relay's own close(): the waiters of a relay that was never closed are let
// go too. A thread still waiting in C++ when the interpreter finalises would be ended there, and
// the cleanup of the frames it leaves cannot run without the interpreter.
void release_waiters_at_exit() {
    py::list relays = corvel::copy_list(
        py::reinterpret_borrow<py::dict>(corvel::module_global(kModule, kRelays)).attr("values")());
    for (py::handle relay : relays) release_waiters(relay);
}

void relay_message(py::object self, py::list frames, Parents& parents) {
    if (bytes_equal(frames[0], corvel::kRelayMarkTopic)) {
        note_mark(self, frames);
        return;
    }
    // The topic's bytes are compared as they come; only another topic is decoded, so
    // that one that is no UTF-8 is still refused as before.
    if (!bytes_equal(frames[0], kTopic) && !corvel::text_equals(decode(frames[0]), kTopic)) return;
    const Py_ssize_t delimiter = delimiter_of(frames);
    py::object msg_type = message_type(frames, delimiter);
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
            py::object pub = shell.attr("display_pub");
            corvel::with_publish_parent(pub, parent_of(frames, delimiter, parents),
                                        [&] { pub.attr("clear_output")(py::arg("wait") = wait); });
        }
        return;
    }
    if (kernel_shell) {
        // The content was decoded for this message alone: it becomes the keywords as it is.
        py::dict kwargs = content;
        if (corvel::text_equals(msg_type, kUpdateDisplayData) && !kwargs.contains("update")) {
            kwargs["update"] = true;
        }
        py::object pub = attr_get(shell, kDisplayPub);
        py::object publish = attr_get(pub, kPublish);
        corvel::with_publish_parent(pub, parent_of(frames, delimiter, parents), [&] {
            PyObject* result = PyObject_VectorcallDict(publish.ptr(), nullptr, 0, kwargs.ptr());
            if (result == nullptr) throw py::error_already_set();
            Py_DECREF(result);
        });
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
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        // Nothing is left to report to; a forced unwind (thread_exit.hpp) still passes.
    }
}

void report_skipped(py::error_already_set& e) {
    py::object kind = py::none(), what = py::none();
    try {
        kind = py::type::handle_of(e.value()).attr("__name__");
        what = py::str(e.value());
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        // Reported without them.
    }
    report_skipped(kind, what);
}

// The marks seen, and the relay listed under its port.
void init_marks(py::object self) {
    corvel::init_state<RelayMarks>(self, kMarks);
    marks_in(attr_get(self, kMarks)).pid = static_cast<long>(getpid());
    py::dict relays = corvel::module_global(kModule, kRelays);
    relays[attr_get(self, kPort)] = self;
    corvel::module_global(kModule, kClosedPorts).attr("discard")(attr_get(self, kPort));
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
    py::object capsule = attr_get(self, kMarks);
    // However the loop ends, the relay has ended for those who wait for its marks.
    struct Ended {
        RelayMarks& marks;
        ~Ended() { end_marks(marks); }
    } ended{marks_in(capsule)};
    Parents parents;
    corvel::on_failure(
        [&] {
            while (!stopped(self)) {
                try {
                    py::list frames = attr_get(socket, kRecv)();
                    relay_message(self, frames, parents);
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
        },
        [&] { close_socket(socket); });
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
    if (!port.is_none()) corvel::module_global(kModule, kClosedPorts).attr("add")(port);
    self.attr("_iosub_port") = py::none();
    if (corvel::has_attr(self, kMarks.text())) release_waiters(self);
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
    // Its exit handler (which joins the threads of every process pool, their result threads
    // included) is registered before any relay's close() and the module's own handler below:
    // handlers run last registered first, so a pool's result thread that waits for a relay is let
    // go before the pool is joined.
    py::module_::import("multiprocessing.util");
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
    corvel::attr_set(m, kClosedPorts, py::set());
    corvel::def(
        m, kWaitRelayed.text(), corvel::from_args,
        "Whether the running relay of `port` has passed on the run marked `mark`, waiting up "
        "to `timeout` seconds for it.",
        &wait_relayed, py::arg("port"), py::arg("mark"), py::arg("timeout"));
    corvel::def(m, "_release_waiters_at_exit", "",
                "Let go every thread that waits for a mark of a relay that was not closed.",
                &release_waiters_at_exit);
    m.attr("atexit").attr("register")(m.attr("_release_waiters_at_exit"));
    register_relay(m);
}

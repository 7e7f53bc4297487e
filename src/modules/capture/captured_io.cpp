// Replays captured output records to the user as the output of one component: through
// the kernel shell's display publisher when the kernel's streams go to the front end,
// else to the process's standard streams.
#include <corvel/support/pybind.hpp>

#include <corvel/support/classes.hpp>
#include <corvel/support/constructor.hpp>
#include <corvel/support/containers.hpp>
#include <corvel/support/errors.hpp>
#include <corvel/support/modules.hpp>
#include <corvel/support/safety.hpp>
#include <corvel/support/streams.hpp>
#include <corvel/support/values.hpp>

#include <string>

namespace {

constexpr const char* kDoc = "Replay captured output records as the output of one component.";
constexpr const char* kInitDoc = "Hold the records to replay and the shell to replay them through.";
constexpr const char* kShowDoc =
    "Show the records to the user as output of the component `component_id`.";

constexpr const char* kPlainText = "text/plain";
constexpr const char* kComponentId = "component_id";

constexpr const char* kItemType = "captured items must be CorvelCapturedModel, not ";
constexpr const char* kComponentIdType = "component_id must be a str or None, not ";

const corvel::Name kModule{"corvel_core.capture.captured_io"};
// Sends to the front end pass the output tap's gate, closed at interpreter exit before the
// kernel stops its IOPub thread.
const corvel::Name kThroughExitGate{"_through_exit_gate"};
const corvel::Name kPubSocket{"pub_socket"};

// publisher.<member>(**kwargs), unless interpreter exit has closed the gate.
void send_to_front(py::handle publisher, const char* member, py::kwargs kwargs) {
    corvel::module_global(kModule, kThroughExitGate)(
        corvel::attr_or(publisher, kPubSocket.text(), py::none()), publisher.attr(member),
        **kwargs);
}

bool is_kind(py::handle record, const char* kind) {
    return corvel::text_equals(record.attr("type"), kind);
}

// Both "stderr" and "<stderr>" name the error stream. Searched as Python text, so a
// name that UTF-8 cannot encode is simply not it. (The tap asks another question of a
// stream object: stream_is_stderr in output_tap.)
bool record_is_stderr(py::handle record) {
    py::object name = record.attr("name");
    if (!PyUnicode_Check(name.ptr())) return false;
    const int found = PyUnicode_Contains(name.ptr(), py::str("stderr").ptr());
    if (found < 0) throw py::error_already_set();
    return found != 0;
}

// A copy, so replaying never changes a record that a cache still holds.
py::dict copy_or_empty(py::handle mapping) {
    return mapping.is_none() ? py::dict() : corvel::copy_dict(mapping);
}

void init(py::object self, py::object captured, py::object ipython_shell) {
    corvel::require_list(captured, "captured");
    py::object model = corvel::module_global(kModule, "CorvelCapturedModel");
    for (py::handle item : captured)
        corvel::require_type(item, model, kItemType + corvel::type_name(item));
    self.attr("_captured") = captured;
    self.attr("_ipython_shell") = ipython_shell;
}

// Stream records leave as the tap passed them on while they were written: each stream's text
// is joined into one publication (up to the bound) until a display or a clear-output request,
// or the end of the records, sends both out, the one written to first ahead. A replay of many
// small writes, or of two streams written in turn, must not flood the front end with messages.
class StreamRuns {
  public:
    StreamRuns(py::object pub, py::object component_id)
        : pub_(std::move(pub)), component_id_(std::move(component_id)) {}

    void add(bool to_stderr, py::object text) {
        Run& run = runs_[to_stderr ? 1 : 0];
        if (run.texts.empty()) run.first = next_++;
        run.size += PyUnicode_GetLength(text.ptr());
        run.texts.append(text);
        if (run.size >= corvel::kStreamPublishBound) publish_upto(run.first);
    }

    // Publishes both streams' text, in the order of their first records.
    void publish() { publish_upto(next_); }

    // Publishes one text as it stands, after what is pending.
    void publish_alone(bool to_stderr, py::object text) {
        publish();
        send(to_stderr, text);
    }

  private:
    struct Run {
        py::list texts;
        Py_ssize_t size = 0;
        unsigned long first = 0;
    };

    // The run that started at `upto` and an older one of the other stream.
    void publish_upto(unsigned long upto) {
        for (;;) {
            int oldest = -1;
            for (int i = 0; i < 2; ++i) {
                if (runs_[i].texts.empty() || runs_[i].first > upto) continue;
                if (oldest < 0 || runs_[i].first < runs_[oldest].first) oldest = i;
            }
            if (oldest < 0) return;
            Run& run = runs_[oldest];
            py::list texts = run.texts;
            run.texts = py::list();
            run.size = 0;
            send(oldest == 1, corvel::join_texts(texts));
        }
    }

    void send(bool to_stderr, py::handle text) {
        py::dict metadata;
        if (!component_id_.is_none()) metadata[kComponentId] = component_id_;
        py::kwargs kwargs;
        kwargs["data"] = corvel::stream_bundle(to_stderr, text);
        kwargs["metadata"] = metadata;
        kwargs["transient"] = py::dict();
        kwargs["update"] = false;
        send_to_front(pub_, "publish", kwargs);
    }

    py::object pub_;
    py::object component_id_;
    Run runs_[2];
    unsigned long next_ = 1;
};

void show_to_front(py::object shell, py::list captured, py::object component_id) {
    py::object pub = shell.attr("display_pub");
    StreamRuns run(pub, component_id);
    for (py::handle record : captured) {
        if (is_kind(record, "stream")) {
            py::object text = record.attr("text");
            if (text.is_none()) continue;
            if (PyUnicode_Check(text.ptr())) {
                run.add(record_is_stderr(record), text);
                continue;
            }
            // Anything but text is passed on alone, as it stands.
            run.publish_alone(record_is_stderr(record), text);
            continue;
        }
        run.publish();
        if (is_kind(record, "display_data")) {
            py::object data = record.attr("data");
            if (data.is_none()) continue;
            py::dict metadata = copy_or_empty(record.attr("metadata"));
            if (!component_id.is_none()) metadata[kComponentId] = component_id;
            py::kwargs kwargs;
            kwargs["data"] = copy_or_empty(data);
            kwargs["metadata"] = metadata;
            kwargs["transient"] = copy_or_empty(record.attr("transient"));
            kwargs["update"] = record.attr("update");
            send_to_front(pub, "publish", kwargs);
        } else if (is_kind(record, "clear_output")) {
            py::kwargs kwargs;
            kwargs["wait"] = record.attr("wait");
            send_to_front(pub, "clear_output", kwargs);
        }
    }
    run.publish();
}

// Without a front end only text can be shown: stream text as written, a display's plain
// text form on a line of its own (as a terminal shell shows it); a stream has nothing
// to clear.
void show_to_streams(py::list captured) {
    for (py::handle record : captured) {
        if (is_kind(record, "stream")) {
            py::object text = record.attr("text");
            if (text.is_none()) continue;
            corvel::sys_stream(record_is_stderr(record) ? "stderr" : "stdout").attr("write")(text);
        } else if (is_kind(record, "display_data")) {
            py::object data = record.attr("data");
            if (data.is_none() || !PyDict_Check(data.ptr())) continue;
            // Held at once: the writes below may change the record's data.
            py::object plain = corvel::item_or_none(data, kPlainText);
            if (!PyUnicode_Check(plain.ptr())) continue;
            py::object out = corvel::sys_stream("stdout");
            out.attr("write")(plain);
            out.attr("write")("\n");
        }
    }
    // Shown now, not whenever the streams next fill their buffers.
    for (const char* name : {"stdout", "stderr"}) {
        py::object stream = corvel::sys_stream(name);
        if (corvel::has_attr(stream, "flush")) stream.attr("flush")();
    }
}

void show(py::object self, py::object component_id) {
    if (!component_id.is_none() && !PyUnicode_Check(component_id.ptr()))
        corvel::raise_type_error(kComponentIdType + corvel::type_name(component_id));
    // What the list holds now, once: every replayed write may run code that changes the
    // list, and a tap capturing into this very list appends to it while it is replayed.
    py::list captured = corvel::snapshot(self.attr("_captured"));
    py::object shell = self.attr("_ipython_shell");
    py::object is_zmq = corvel::module_global(kModule, "is_zmq_ipython_shell");
    const bool to_front = corvel::truthy(is_zmq(py::arg("ipython_shell") = shell)) &&
                          corvel::truthy(corvel::module_global(kModule, "is_io_redirected")());
    if (to_front) {
        show_to_front(shell, captured, component_id);
    } else {
        show_to_streams(captured);
    }
}

void register_captured_io(py::module_& m) {
    py::object cls =
        corvel::new_class(m, "CorvelCapturedIO", py::tuple(), kDoc, [&](py::object ns) {
            ns["__init__"] =
                corvel::init_method(corvel::from_args, kInitDoc, &init, py::arg("captured"),
                                    py::arg("ipython_shell") = py::none());
            ns["show"] = corvel::method("show", corvel::from_args, kShowDoc, &show,
                                        py::arg("component_id") = py::none());
        });
    m.attr("CorvelCapturedIO") = cls;
}

}  // namespace

PYBIND11_MODULE(captured_io, m) {
    py::module_ ipython = py::module_::import("corvel_core.ipython");
    m.attr("is_zmq_ipython_shell") = ipython.attr("is_zmq_ipython_shell");
    m.attr("is_io_redirected") = ipython.attr("is_io_redirected");
    m.attr("CorvelCapturedModel") =
        py::module_::import("corvel_core.misc.models").attr("CorvelCapturedModel");
    corvel::attr_set(
        m, kThroughExitGate,
        py::module_::import("corvel_core.capture.output_tap").attr(kThroughExitGate.handle()));
    register_captured_io(m);
}

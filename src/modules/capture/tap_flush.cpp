// Stream text on its way to the front end. Consecutive writes to one stream leave together as
// one stream-as-display publication: when they have waited the kernel streams' own flush
// interval, at once past the size bound, before anything that the run displays or clears, and
// when a capture context opens or closes. Each stream keeps its own batch, as the kernel's
// streams do, so that a write to one stream never sends out the other's. The timed
// publication runs on the kernel's IOPub thread (a timer of its event loop, as the kernel
// times its own streams); where no such thread runs (no kernel, a forked child), each write
// is published at once.
#include <corvel/support/pybind.hpp>

#include "tap_state.hpp"

#include <corvel/support/classes.hpp>
#include <corvel/support/errors.hpp>
#include <corvel/support/modules.hpp>
#include <corvel/support/streams.hpp>
#include <corvel/support/values.hpp>

#include <algorithm>
#include <utility>

namespace corvel_output_tap {

namespace {

// The kernel streams' flush interval, in seconds.
constexpr double kFlushInterval = 0.2;
constexpr const char* kFlushFailed = "publishing the pending output of a capture context";
constexpr const char* kPublishDueDoc =
    "Publish a tap's pending stream text whose time has come (run by the kernel's IOPub "
    "thread).";

const corvel::Name kPublishDueFn{"_publish_due"};
const corvel::Name kIoLoop{"io_loop"};
const corvel::Name kCallLater{"call_later"};
const corvel::Name kSchedule{"schedule"};
const corvel::Name kRun{"run"};

bool ready(const Batch& batch) {
    return batch.pending() && (batch.due || batch.size >= corvel::kStreamPublishBound);
}

// Publishes one stream's batch. The batch leaves the state before the publisher runs, so
// that text written meanwhile starts a batch of its own.
void publish_batch(py::handle tap, const StateRef& state, int stream) {
    Batch taken = std::move(state->batches[stream]);
    state->batches[stream] = Batch{};
    py::object publish = corvel::attr_get(tap, kSavedPublish);
    if (publish.is_none()) return;
    Kept kwargs = py::dict();
    kwargs["data"] = corvel::stream_bundle(stream == 1, corvel::join_texts(taken.texts));
    kwargs["metadata"] = corvel::attr_get(tap, kMetadata);
    kwargs["transient"] = py::dict();
    kwargs["update"] = false;
    struct Publishing {
        bool& flag;
        bool before;
        ~Publishing() { flag = before; }
    } publishing{state->publishing, state->publishing};
    state->publishing = true;
    publish_through_gate([&] {
        if (taken.writer != PyThread_get_thread_ident() && taken.context) {
            // Published in the writer's context, where the kernel keeps the request the cell
            // answers.
            corvel::attr_get(taken.context, kRun)(publish,
                                                  **py::reinterpret_borrow<py::dict>(kwargs));
        } else {
            publish(**py::reinterpret_borrow<py::dict>(kwargs));
        }
    });
}

// Publishes, oldest first, every batch that must go now and every older one; with
// `everything`, also whatever was pending when it started. The caller holds the lock.
void drain(py::handle tap, const StateRef& state, bool everything) {
    const std::uint64_t before = state->next_serial;
    for (;;) {
        std::uint64_t upto = 0;
        for (const Batch& batch : state->batches) {
            if (ready(batch) || (everything && batch.pending() && batch.serial < before))
                upto = std::max(upto, batch.serial);
        }
        if (upto == 0) return;
        int oldest = -1;
        for (int i = 0; i < 2; ++i) {
            const Batch& batch = state->batches[i];
            if (!batch.pending() || batch.serial > upto) continue;
            if (oldest < 0 || batch.serial < state->batches[oldest].serial) oldest = i;
        }
        publish_batch(tap, state, oldest);
    }
}

// The lock for one scope. Whoever holds it publishes, before letting it go, what became ready
// meanwhile (a thread that could not take it left that to the holder), and nothing runs
// between that last look and the release. Left by an error, it is only released.
class Held {
  public:
    Held(py::handle tap, const StateRef& state, bool wait) : tap_(tap), state_(state) {
        if (wait) {
            state_->lock.acquire();
            held_ = true;
        } else {
            held_ = state_->lock.try_acquire();
        }
    }
    ~Held() {
        if (held_) state_->lock.release();
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

    bool held() const { return held_; }

    void finish() {
        if (!held_) return;
        drain(tap_, state_, false);
        held_ = false;
        state_->lock.release();
    }

  private:
    py::handle tap_;
    const StateRef& state_;
    bool held_ = false;
};

void publish_ready(py::handle tap, const StateRef& state) {
    if (!ready(state->batches[0]) && !ready(state->batches[1])) return;
    Held held(tap, state, false);
    held.finish();
}

// Asks the kernel's IOPub thread to publish the batch `serial` once the flush interval has
// passed; false when no such thread runs (or it is about to stop).
bool arm_timer(py::handle tap, const StateRef& state, std::uint64_t serial) {
    py::object io = state->io_thread;
    if (!io || io.is_none()) return false;
    py::object thread = corvel::attr_get(io, kThread);
    if (thread.is_none() || !corvel::truthy(corvel::attr_get(thread, kIsAlive)())) return false;
    py::object later = corvel::attr_get(corvel::attr_get(io, kIoLoop), kCallLater);
    py::object job = corvel::module_global(kModule, kPartial)(
        later, kFlushInterval, corvel::module_global(kModule, kPublishDueFn), tap, serial);
    return publish_through_gate([&] { corvel::attr_get(io, kSchedule)(job); });
}

void publish_due(py::object tap, py::object serial) {
    try {
        const unsigned long long due = PyLong_AsUnsignedLongLong(serial.ptr());
        if (PyErr_Occurred()) throw py::error_already_set();
        StateRef state = state_of(tap);
        for (Batch& batch : state->batches) {
            if (batch.pending() && batch.serial <= due) batch.due = true;
        }
        // A publication in progress on another thread publishes these before it ends.
        publish_ready(tap, state);
    } catch (py::error_already_set& e) {
        // The writer goes on writing; what failed here is reported, not lost silently.
        e.discard_as_unraisable(kFlushFailed);
    }
}

}  // namespace

void hold_back(py::handle tap, const StateRef& state, bool to_stderr, py::handle text) {
    const int stream = to_stderr ? 1 : 0;
    const Py_ssize_t length = PyUnicode_GetLength(text.ptr());
    if (length < 0) throw py::error_already_set();
    std::uint64_t started = 0;
    for (;;) {
        if (state->batches[stream].pending()) {
            // No Python code runs from the test to the size: no other writer comes between.
            Batch& batch = state->batches[stream];
            if (PyList_Append(batch.texts.ptr(), text.ptr()) != 0) throw py::error_already_set();
            batch.size += length;
            break;
        }
        py::list texts;
        texts.append(text);
        py::object context = corvel::module_global(kModule, kCopyContext)();
        if (state->batches[stream].pending()) continue;  // another writer came first
        Batch& batch = state->batches[stream];
        batch.texts = std::move(texts);
        batch.size = length;
        batch.context = std::move(context);
        batch.writer = PyThread_get_thread_ident();
        batch.serial = started = state->next_serial++;
        batch.due = false;
        break;
    }
    if (started != 0 && !arm_timer(tap, state, started)) {
        Batch& batch = state->batches[stream];
        if (batch.serial == started) batch.due = true;
    }
    publish_ready(tap, state);
}

void flush_pending(py::handle tap, const StateRef& state) {
    if (state->publishing_here() || !state->any_pending()) return;
    Held held(tap, state, true);
    drain(tap, state, true);
    held.finish();
}

void build_records(py::handle tap, const StateRef& state) {
    if (!state->has_entries()) return;
    Held held(tap, state, true);
    state->build_entries();
    held.finish();
}

void def_flush(py::module_& m) {
    corvel::def(m, kPublishDueFn.text(), corvel::from_args, kPublishDueDoc, &publish_due,
                py::arg("tap"), py::arg("serial"));
}

}  // namespace corvel_output_tap

// Internal header of the module corvel_core.capture.output_tap, shared by its three sources:
//   output_tap.cpp  the class CorvelOutputTap, its capture contexts, installing and restoring,
//                   and the five replacement functions;
//   tap_state.cpp   what a tap keeps that only this code reads (TapState): the members it
//                   displaced, which threads belong to the run it captures, and its records
//                   kept compact until they are read;
//   tap_flush.cpp   stream text on its way to the front end: one pending batch per stream,
//                   published on the kernel's IOPub thread when it is due;
//   tap_exit.cpp    the gate that every publication passes, closed at interpreter exit
//                   before the kernel stops its IOPub thread.
#pragma once

#include <corvel/support/pybind.hpp>

#include <corvel/support/names.hpp>

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace corvel_output_tap {

inline const corvel::Name kModule{"corvel_core.capture.output_tap"};

// The module's dependencies, read from its globals when the code runs.
inline const corvel::Name kModel{"CorvelCapturedModel"};
inline const corvel::Name kThreading{"threading"};
inline const corvel::Name kCopyContext{"copy_context"};
inline const corvel::Name kPartial{"partial"};

// A stream's name, and the name of the error stream.
inline const corvel::Name kNameKey{"name"};
inline const corvel::Name kStderr{"stderr"};

// What the sources read of the kernel's IOPub thread (ipykernel's IOPubThread).
inline const corvel::Name kThread{"thread"};
inline const corvel::Name kIsAlive{"is_alive"};

// The tap's fields that more than one source reads.
inline const corvel::Name kState{"_tap_state"};
inline const corvel::Name kMetadata{"_metadata"};
inline const corvel::Name kSavedPublish{"_display_publish"};

// A reference that is dropped only while the interpreter is held. A daemon thread that is
// still writing when the interpreter finalises is ended by unwinding its stack without the
// interpreter; what it held alone is then left alone rather than freed from that thread.
class Kept : public py::object {
  public:
    Kept() = default;
    Kept(py::object obj) : py::object(std::move(obj)) {}  // NOLINT: a plain holder
    Kept(Kept&&) = default;
    Kept(const Kept&) = default;
    Kept& operator=(Kept&&) = default;
    Kept& operator=(const Kept&) = default;
    ~Kept() {
        if (ptr() != nullptr && !PyGILState_Check()) release();
    }
};

// A lock over one tap's publications, taken with the interpreter held and waited for with it
// released. Its holder may take it again. It refers to no Python object, so a holder that
// unwinds (a thread ended at interpreter exit) releases it without the interpreter.
class PublishLock {
  public:
    bool try_acquire();
    // Waits as long as another thread holds it; a signal handler that raises (Ctrl-C on the
    // main thread) ends the wait with its exception.
    void acquire();
    void release();
    bool held_here() const;
    // In a forked child: whoever held it in the parent is not there.
    void forget();

  private:
    unsigned long owner_ = 0;
    int depth_ = 0;
};

// One stream's text that waits to be published: consecutive writes, joined when it leaves.
struct Batch {
    Kept texts;  // list of str; null while nothing waits
    Py_ssize_t size = 0;
    Kept context;  // the first writer's context variables
    unsigned long writer = 0;
    std::uint64_t serial = 0;  // order of the batches' first writes; 0 while nothing waits
    bool due = false;          // its time has come (or no timer can publish it later)

    bool pending() const { return serial != 0; }
};

// A record of the run, kept until somebody reads the run's records: stream text as written
// (built into its record object then), or a record already built (displays, clear requests).
struct Entry {
    enum Kind : unsigned char { kStdout, kStderr, kBuilt };
    Kept list;
    Kept value;
    Kind kind;
};

class TapState {
  public:
    TapState();

    // What install() displaced: restore() assigns `saved` to `target.<name>`, last first.
    struct Member {
        py::object target;
        py::object name;
        py::object saved;
    };
    std::vector<Member> members;

    // The kernel's IOPub thread (ipykernel's IOPubThread) when the tap has a kernel shell,
    // else None: its event loop times the publications of pending text.
    py::object io_thread;

    // --- the run's threads (tap_state.cpp)
    // The calling thread opens the tap's first context: it runs the capture, and the threads
    // alive now are not the run's.
    void open_run();
    void close_run();
    // Whether the calling thread writes for the run: the thread that opened it, or one that
    // it (or a thread it started) started since. The kernel notes each thread's creator.
    bool is_run_thread();

    // --- records (tap_state.cpp)
    void record_text(py::handle list, bool to_stderr, py::handle text);
    void record_built(py::handle list, py::handle record);
    // Builds what is kept compact and appends it to its lists, in the order of the calls;
    // the caller holds the lock (build_records below).
    void build_entries();
    bool has_entries() const { return !entries_.empty(); }

    // --- pending text (tap_flush.cpp)
    Batch batches[2];  // stdout, stderr
    std::uint64_t next_serial = 1;
    PublishLock lock;
    bool publishing = false;  // the lock's holder is inside a publication of pending text
    // The calling thread is inside this tap's own publication: what it writes or displays
    // there is the publisher's, not the run's.
    bool publishing_here() const { return publishing && lock.held_here(); }
    bool any_pending() const { return batches[0].pending() || batches[1].pending(); }

    // A forked child starts over without what waited for publication in its parent.
    void check_fork();

    int traverse(visitproc visit, void* arg);
    void clear();

  private:
    bool judge(py::handle thread, int depth);
    bool verdict(py::handle thread, int depth);
    void forget_pending();

    bool has_owner_ = false;
    unsigned long owner_ = 0;
    unsigned long run_ = 0;  // counts the runs opened
    py::object present_;     // list of the threads alive when the run opened
    std::vector<std::pair<py::object, bool>> verdicts_;
    std::vector<Entry> entries_;
    bool building_ = false;
    unsigned long generation_ = 0;
};

// A tap's state, held while the caller works with it (a call back into Python may replace
// the tap's attribute).
struct StateRef {
    py::object owner;
    TapState* state;
    TapState* operator->() const { return state; }
    TapState& operator*() const { return *state; }
};
StateRef state_of(py::handle tap);
py::object new_state(py::handle io_thread, std::vector<TapState::Member> members);
void register_state(py::module_& m);

// tap_flush.cpp
// Adds one passed-on write to its stream's batch; publishes what is ready when it can take the
// lock at once (a writer never waits for a publication: it may hold a lock that the
// publication needs, a logging handler's say).
void hold_back(py::handle tap, const StateRef& state, bool to_stderr, py::handle text);
// Publishes everything pending, in the order of first writes, waiting for a publication in
// progress on another thread.
void flush_pending(py::handle tap, const StateRef& state);
// Builds the records kept compact, under the lock (so that two readers do not interleave them).
void build_records(py::handle tap, const StateRef& state);
void def_flush(py::module_& m);

// tap_exit.cpp
// Runs `publish` (a hand-over to the kernel's IOPub thread) unless interpreter exit has closed
// the gate; false when it did not run.
bool publish_through_gate(const std::function<void()>& publish);
// Has the gate closed at exit before the kernel stops `io_thread` (once per such thread); nothing
// for None or a thread that has not started.
void close_publications_before(py::handle io_thread);
void def_exit_gate(py::module_& m);

}  // namespace corvel_output_tap

// What a tap keeps that only this module's code reads, held in a C++ type that the garbage
// collector sees through: the members it displaced, which threads write for the run it
// captures, and the run's records, kept compact until they are read.
#include <corvel/support/pybind.hpp>

#include "tap_state.hpp"

#include <corvel/support/errors.hpp>
#include <corvel/support/modules.hpp>
#include <corvel/support/safety.hpp>
#include <corvel/support/thread_exit.hpp>

#include <chrono>
#include <iterator>
#include <string>
#include <thread>
#include <utility>

namespace corvel_output_tap {

namespace {

constexpr const char* kStateDoc =
    "What a CorvelOutputTap keeps for its own code: the members it displaced, the threads of "
    "the run it captures, its records not built yet and its stream text not published yet.";
constexpr const char* kNotAState = " must be the tap's own state, not ";
constexpr const char* kRecordsNotList = "a capture context's records must be a list, not ";

// How often a thread that waits for a publication on another thread looks again.
constexpr auto kLockPoll = std::chrono::microseconds(500);
// How far a thread's creators are followed before it is taken as the run's.
constexpr int kMaxCreators = 64;

const corvel::Name kCurrentThread{"current_thread"};
const corvel::Name kEnumerate{"enumerate"};
const corvel::Name kIdent{"ident"};
// Set by the kernel on every thread it sees made: the ident of the thread that made it.
constexpr const char* kKernelParent = "_ipykernel_parent_thread_ident";

// The keyword names of a stream record, (type, name, text), and their values.
const corvel::Name kTypeKey{"type"};
const corvel::Name kTextKey{"text"};
const corvel::Name kStreamKind{"stream"};
const corvel::Name kStdout{"stdout"};

// Counts the forks this process came from: a state made before the last one starts over.
unsigned long fork_generation = 0;

void note_fork() { ++fork_generation; }

unsigned long ident_of(py::handle thread) {
    py::object ident = corvel::attr_get(thread, kIdent);
    if (!PyLong_Check(ident.ptr())) return 0;
    const unsigned long value = PyLong_AsUnsignedLong(ident.ptr());
    if (value == static_cast<unsigned long>(-1) && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        return 0;
    }
    return value;
}

bool holds(py::handle list, py::handle item) {
    for (py::handle each : py::reinterpret_borrow<py::list>(list)) {
        if (each.is(item)) return true;
    }
    return false;
}

// The keyword names of a stream record: made once, as a call written in Python keeps them
// among its constants, and kept for the life of the process like a Name.
PyObject* stream_record_keywords() {
    static PyObject* keywords = nullptr;
    if (keywords == nullptr) {
        keywords = PyTuple_Pack(3, kTypeKey.ptr(), kNameKey.ptr(), kTextKey.ptr());
        if (keywords == nullptr) throw py::error_already_set();
    }
    return keywords;
}

// The keywords go by name straight into the call, as a call written in Python passes them.
py::object stream_record(py::handle model, bool to_stderr, py::handle text) {
    PyObject* values[] = {nullptr, kStreamKind.ptr(), (to_stderr ? kStderr : kStdout).ptr(),
                          text.ptr()};
    PyObject* made = PyObject_Vectorcall(model.ptr(), values + 1, PY_VECTORCALL_ARGUMENTS_OFFSET,
                                         stream_record_keywords());
    if (made == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
}

void require_records_list(py::handle list) {
    if (!PyList_Check(list.ptr()))
        corvel::raise_type_error(kRecordsNotList + corvel::type_name(list));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// PublishLock. Every change is made with the interpreter held, so the interpreter orders them.

bool PublishLock::try_acquire() {
    const unsigned long me = PyThread_get_thread_ident();
    if (owner_ == me) {
        ++depth_;
        return true;
    }
    if (owner_ != 0) return false;
    owner_ = me;
    depth_ = 1;
    return true;
}

void PublishLock::acquire() {
    while (!try_acquire()) {
        // The interpreter's lock is taken back outside a destructor (thread_exit.hpp).
        corvel::without_gil([] { std::this_thread::sleep_for(kLockPoll); });
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
}

void PublishLock::release() {
    if (depth_ > 0 && --depth_ == 0) owner_ = 0;
}

bool PublishLock::held_here() const { return owner_ != 0 && owner_ == PyThread_get_thread_ident(); }

void PublishLock::forget() {
    owner_ = 0;
    depth_ = 0;
}

// ---------------------------------------------------------------------------------------
// The run's threads

void TapState::open_run() {
    py::list present = corvel::snapshot(
        corvel::attr_get(corvel::module_global(kModule, kThreading), kEnumerate)());
    std::vector<std::pair<py::object, bool>> judged;
    judged.swap(verdicts_);
    owner_ = PyThread_get_thread_ident();
    has_owner_ = true;
    ++run_;
    present_ = std::move(present);
}

void TapState::close_run() {
    // Released once the state is consistent: dropping a thread object may run code.
    py::object present = std::move(present_);
    std::vector<std::pair<py::object, bool>> judged;
    judged.swap(verdicts_);
    has_owner_ = false;
    owner_ = 0;
    present_ = py::object();
}

bool TapState::is_run_thread() {
    if (!has_owner_ || PyThread_get_thread_ident() == owner_) return true;
    py::object current =
        corvel::attr_get(corvel::module_global(kModule, kThreading), kCurrentThread)();
    return verdict(current, 0);
}

bool TapState::verdict(py::handle thread, int depth) {
    for (const auto& known : verdicts_) {
        if (known.first.is(thread)) return known.second;
    }
    // Judging runs Python code: the run may have closed (or another opened) meanwhile.
    const unsigned long run = run_;
    const bool ours = judge(thread, depth);
    if (has_owner_ && run == run_)
        verdicts_.emplace_back(py::reinterpret_borrow<py::object>(thread), ours);
    return ours;
}

// A thread alive when the run opened is not the run's (a thread of an earlier cell, the
// relay's, the kernel's own); one made since is, unless the kernel says that a thread other
// than the run's made it. Without the kernel's note, one made since is taken as the run's.
bool TapState::judge(py::handle thread, int depth) {
    if (ident_of(thread) == owner_) return true;
    py::object present = present_;
    if (!present || !PyList_Check(present.ptr())) return true;
    if (holds(present, thread)) return false;
    py::object parent = corvel::attr_or(thread, kKernelParent, py::none());
    if (!PyLong_Check(parent.ptr())) return true;
    const unsigned long creator = PyLong_AsUnsignedLong(parent.ptr());
    if (creator == static_cast<unsigned long>(-1) && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        return true;
    }
    if (creator == owner_) return true;
    // A live thread's ident is its own; an ended one's may have gone to a thread made since.
    py::list alive = corvel::snapshot(
        corvel::attr_get(corvel::module_global(kModule, kThreading), kEnumerate)());
    for (py::handle each : alive) {
        if (ident_of(each) != creator) continue;
        return depth < kMaxCreators ? verdict(each, depth + 1) : true;
    }
    // Its creator has ended: one that was there when the run opened is not the run's.
    for (py::handle each : py::reinterpret_borrow<py::list>(present)) {
        if (ident_of(each) == creator) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Records. A stream write is kept as its text alone, which the collector does not track: one
// record object per write would make the interpreter collect garbage every few hundred writes,
// and a signal that lands in a collection's callbacks is lost (a Ctrl-C among them).

void TapState::record_text(py::handle list, bool to_stderr, py::handle text) {
    require_records_list(list);
    entries_.push_back(Entry{py::reinterpret_borrow<py::object>(list),
                             py::reinterpret_borrow<py::object>(text),
                             to_stderr ? Entry::kStderr : Entry::kStdout});
}

void TapState::record_built(py::handle list, py::handle record) {
    require_records_list(list);
    entries_.push_back(Entry{py::reinterpret_borrow<py::object>(list),
                             py::reinterpret_borrow<py::object>(record), Entry::kBuilt});
}

// The collector rests while the records of a run are built: they are all reachable, and a
// collection every few hundred of them would only walk the ones made before again (most of
// the cost of building many).
class PausedCollector {
  public:
    PausedCollector() : was_enabled_(PyGC_Disable() != 0) {}
    ~PausedCollector() {
        if (was_enabled_ && PyGILState_Check()) PyGC_Enable();
    }
    PausedCollector(const PausedCollector&) = delete;
    PausedCollector& operator=(const PausedCollector&) = delete;

  private:
    bool was_enabled_;
};

// Building runs the record class's code, during which other threads may record more: they
// are built in turn, after these. A record that fails to build is dropped; those after it
// stay kept for the next reader.
void TapState::build_entries() {
    if (building_) return;  // a record class that reads the records while it builds one
    building_ = true;
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{building_};
    const PausedCollector paused;
    py::object model = corvel::module_global(kModule, kModel);
    while (!entries_.empty()) {
        std::vector<Entry> work;
        work.swap(entries_);
        for (size_t i = 0; i < work.size(); ++i) {
            try {
                const Entry& entry = work[i];
                Kept record = entry.kind == Entry::kBuilt
                                  ? py::object(entry.value)
                                  : stream_record(model, entry.kind == Entry::kStderr, entry.value);
                if (PyList_Append(entry.list.ptr(), record.ptr()) != 0)
                    throw py::error_already_set();
            } catch (py::error_already_set&) {
                entries_.insert(entries_.begin(), std::make_move_iterator(work.begin() + i + 1),
                                std::make_move_iterator(work.end()));
                throw;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------
// Fork, garbage collection

TapState::TapState() : generation_(fork_generation) {}

void TapState::check_fork() {
    if (generation_ == fork_generation) return;
    generation_ = fork_generation;
    forget_pending();
}

void TapState::forget_pending() {
    Batch dropped[2] = {std::move(batches[0]), std::move(batches[1])};
    batches[0] = Batch{};
    batches[1] = Batch{};
    lock.forget();
    publishing = false;
    building_ = false;
}

int TapState::traverse(visitproc visit, void* arg) {
    for (const Member& m : members) {
        Py_VISIT(m.target.ptr());
        Py_VISIT(m.name.ptr());
        Py_VISIT(m.saved.ptr());
    }
    Py_VISIT(io_thread.ptr());
    Py_VISIT(present_.ptr());
    for (const auto& known : verdicts_) Py_VISIT(known.first.ptr());
    for (const Entry& entry : entries_) {
        Py_VISIT(entry.list.ptr());
        Py_VISIT(entry.value.ptr());
    }
    for (const Batch& batch : batches) {
        Py_VISIT(batch.texts.ptr());
        Py_VISIT(batch.context.ptr());
    }
    return 0;
}

// What a collected cycle held goes once the state no longer refers to it.
void TapState::clear() {
    std::vector<Member> members_gone;
    members_gone.swap(members);
    py::object io_gone = std::move(io_thread);
    py::object present_gone = std::move(present_);
    std::vector<std::pair<py::object, bool>> verdicts_gone;
    verdicts_gone.swap(verdicts_);
    std::vector<Entry> entries_gone;
    entries_gone.swap(entries_);
    Batch batches_gone[2] = {std::move(batches[0]), std::move(batches[1])};
    batches[0] = Batch{};
    batches[1] = Batch{};
    has_owner_ = false;
}

// ---------------------------------------------------------------------------------------
// The state's type: a plain type of the interpreter's own, which the collector walks through
// and nobody makes from Python. Its instances are told by their deallocator, which no other
// type has.

namespace {

struct StateObject {
    PyObject_HEAD TapState* state;
};

TapState* state_in(PyObject* self) { return reinterpret_cast<StateObject*>(self)->state; }

void state_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    TapState* state = state_in(self);
    reinterpret_cast<StateObject*>(self)->state = nullptr;
    delete state;
    type->tp_free(self);
    Py_DECREF(type);
}

int state_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    TapState* state = state_in(self);
    return state == nullptr ? 0 : state->traverse(visit, arg);
}

int state_clear(PyObject* self) {
    if (TapState* state = state_in(self)) state->clear();
    return 0;
}

const corvel::Name kStateType{"_CorvelTapState"};

}  // namespace

StateRef state_of(py::handle tap) {
    py::object obj = corvel::attr_get(tap, kState);
    if (Py_TYPE(obj.ptr())->tp_dealloc != &state_dealloc || state_in(obj.ptr()) == nullptr)
        corvel::raise_type_error(std::string(kState.text()) + kNotAState + corvel::type_name(obj));
    TapState* state = state_in(obj.ptr());
    state->check_fork();
    return StateRef{std::move(obj), state};
}

py::object new_state(py::handle io_thread, std::vector<TapState::Member> members) {
    py::object type = corvel::module_global(kModule, kStateType);
    PyObject* made = PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(type.ptr()), 0);
    if (made == nullptr) throw py::error_already_set();
    py::object obj = py::reinterpret_steal<py::object>(made);
    auto* state = new TapState();
    state->io_thread = py::reinterpret_borrow<py::object>(io_thread);
    state->members = std::move(members);
    reinterpret_cast<StateObject*>(made)->state = state;
    return obj;
}

void register_state(py::module_& m) {
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(&state_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(&state_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(&state_clear)},
        {Py_tp_doc, const_cast<char*>(kStateDoc)},
        {0, nullptr},
    };
    static PyType_Spec spec = {
        "corvel_core.capture.output_tap._CorvelTapState", sizeof(StateObject), 0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    PyObject* type = PyType_FromModuleAndSpec(m.ptr(), &spec, nullptr);
    if (type == nullptr) throw py::error_already_set();
    corvel::attr_set(m, kStateType, py::reinterpret_steal<py::object>(type));
    py::module_::import("os").attr("register_at_fork")(py::arg("after_in_child") =
                                                           py::cpp_function(&note_fork));
}

}  // namespace corvel_output_tap

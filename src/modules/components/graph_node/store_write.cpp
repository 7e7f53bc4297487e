// One write of a component's results into its store (under the store's locks, every entry
// tagged with the write's stamp), what a failed or stopped write leaves there, and the taking of
// a writer's outcome into the component.
#include <corvel/support/pybind.hpp>

#include <corvel/support/containers.hpp>
#include <corvel/support/context.hpp>
#include <corvel/support/errors.hpp>
#include <corvel/support/names.hpp>
#include <corvel/support/safety.hpp>
#include <corvel/support/values.hpp>

#include <random>
#include <string>

#include "component.hpp"

namespace corvel_graph_node {

namespace {

constexpr const char* kNotSerializable1 =
    "Error: The cache can't be written to disk because there are non-serializable objects ";
constexpr const char* kNotSerializable2 = "in the component '";
constexpr const char* kNotSerializable3 =
    "'. Remove those objects from the component and try again.";
// The TypeError of a write that refused outputs its store cannot hold; the names follow.
constexpr const char* kUnserialisableMsg = "outputs that cannot be serialised: ";
// The TypeError of a value that its pickling refused with a type error of its own: it names the
// value, then gives the pickler's own text.
constexpr const char* kOutputRefusedHead = "output ";
constexpr const char* kLastOutputRefused = "the last output";
constexpr const char* kRefusedTail = " cannot be serialised: ";

using corvel::attr_get;
using corvel::attr_set;

// Deletes every entry of the sub-store `cache` whose name is not one of `outputs` (a map or
// None), keeping the entry of the store lock keyed by `key`.
void drop_other_names(py::handle cache, py::handle key, py::handle outputs) {
    py::list names = py::reinterpret_steal<py::list>(PySequence_List(cache.ptr()));
    if (!names) throw py::error_already_set();
    for (py::handle name : names) {
        if (name.equal(key)) continue;
        if (!outputs.is_none()) {
            const int kept = PySequence_Contains(outputs.ptr(), name.ptr());
            if (kept < 0) throw py::error_already_set();
            if (kept) continue;
        }
        cache.attr("delete")(name, py::arg("retry") = true);
    }
}

// The failure handling of a write, with the main store open and the write's lock still held
// (unless taking it was what failed). It clears the main store and marks it "failed", with the
// message after a type error. A store failure (full disk, file-size limit) takes away everything
// the write put there: the outputs' sub-store as a whole and every value file of the main store,
// also those that a failed set left behind without an entry. Nothing here raises an ordinary
// error: the write's own failure is the one that counts.
void handle_failed_write(py::handle self, py::handle main, py::handle cache_dir, StoreLock& lock,
                         py::error_already_set& error) {
    bool held = false;
    best_effort([&] { held = lock.try_acquire(); });
    // A writer that never got the lock wrote nothing: the store is its holder's.
    if (!held) return;
    const bool store_failed = is_store_failure(error);
    py::object id = attr_get(self, kIdField);
    py::object tag = stamp_nonce(self);
    if (store_failed) {
        // Every name in the sub-store is this write's (it dropped the others under the lock):
        // the sub-store goes as a whole, with the value files this write made there.
        py::object sub = outputs_substore_dir(cache_dir);
        best_effort([&] { remove_write_files(sub, tag); });
        best_effort([&] { remove_substore_files(cache_dir); });
    }
    best_effort([&] { clear_keeping_lock(main, id); });
    if (store_failed) best_effort([&] { remove_write_files(cache_dir, tag); });
    best_effort([&] {
        // Marked with the write's stamp: the failed store is still this write's own.
        store_set(main, kStoreStatus, spill_phase(kFailed), tag);
        if (error.matches(PyExc_TypeError)) {
            store_set(main, kStoreErrorMsg, py::str(not_serializable_message(self)), tag);
        }
    });
    best_effort([&] { lock.release(); });
}

// Raises the TypeError that names the value `what` whose pickling failed with the type error
// `error` (the pickler says which object, not which output).
[[noreturn]] void raise_refused_value(py::handle what, py::error_already_set& error) {
    py::object why = py::str(error.value());
    corvel::raise(PyExc_TypeError, concat(concat(what, py::str(kRefusedTail)), why));
}

// ", ".join(repr(name) for name in names), as Python text (a name may hold a lone surrogate).
py::object reprs_joined(py::handle names) {
    py::list shown;
    for (py::handle name : corvel::snapshot(names)) {
        PyObject* text = PyObject_Repr(name.ptr());
        if (text == nullptr) throw py::error_already_set();
        shown.append(py::reinterpret_steal<py::object>(text));
    }
    return py::str(", ").attr("join")(shown);
}

// What a writer left in the store of `cache_dir`: None when there is no store there or it cannot
// be read (nothing is created to find out), else ("status" or None, the stored message when
// `with_message` is set and the status is "failed", else None, the status's stamp).
py::object read_outcome(py::handle cache_dir, bool with_message) {
    try {
        return with_existing_store(cache_dir, py::none(), [&](py::object main) -> py::object {
            py::tuple tagged = main.attr("get")(kStoreStatus, py::arg("default") = py::none(),
                                                py::arg("tag") = true);
            py::object status = tagged[0];
            py::object message = py::none();
            if (with_message && status.equal(spill_phase(kFailed))) {
                message = main.attr("get")(py::arg("key") = kStoreErrorMsg,
                                           py::arg("default") = py::none());
            }
            return py::make_tuple(status, message, tagged[1]);
        });
    } catch (py::error_already_set& e) {
        if (!is_store_failure(e)) throw;
        return py::none();
    }
}

}  // namespace

// Every entry of a write carries the write's stamp as its tag, so a reader can tell its own
// write's entries from another write's at the cost of the read it makes anyway.
void store_set(py::handle cache, const char* key, py::handle value, py::handle tag) {
    cache.attr("set")(py::arg("key") = key, py::arg("value") = value, py::arg("tag") = tag);
}

// A write's stamp: a random positive 63-bit number (a store's tags are sqlite integers).
py::object new_nonce() {
    std::random_device random;
    const unsigned long long nonce = (static_cast<unsigned long long>(random()) << 32) ^
                                     static_cast<unsigned long long>(random());
    return py::int_(static_cast<long long>(nonce >> 1));
}

// The store keeps text as UTF-8: what that cannot encode in a name (a lone surrogate) goes
// into the message as a backslash escape, so the failure is still recorded and shown.
std::string not_serializable_message(py::handle self) {
    return std::string(kNotSerializable1) + kNotSerializable2 +
           corvel::message_text(attr_get(self, kNameField)) + kNotSerializable3;
}

bool is_pickling_error(py::error_already_set& e) {
    py::object pickle = global(kPickle);
    return e.matches(pickle.attr("PickleError")) || e.matches(pickle.attr("PicklingError"));
}

void set_sigint(py::handle handler) {
    try {
        py::object signal = global(kSignal);
        signal.attr("signal")(signal.attr("SIGINT"), handler);
    } catch (py::error_already_set& e) {
        // Only the main thread may set handlers; the writer process has no other.
        if (!e.matches(PyExc_ValueError)) throw;
    }
}

// The writer: the results held in memory go into the store under its lock; on failure the main
// store says "failed" (with the message after a type error) and the failure goes on, a store
// failure as one OSError that names the directory.
void write_store(py::handle self, py::handle cache_dir, bool in_writer, StoreFailure* failed) {
    py::object id = attr_get(self, kIdField);
    py::object tag = stamp_nonce(self);
    // The value files of this write carry its stamp in their names.
    StampedWrite stamped(tag);
    try {
        with_store(cache_dir, [&](py::object main) -> py::object {
            StoreLock lock(main, id);
            try {
                lock.acquire();
                // The new stamp goes on the status first: from here on a reader holding the
                // stamp of an earlier write finds it gone before any entry of it changes.
                store_set(main, kStoreStatus, spill_phase(kUpdating), tag);
                store_set(main, kStoreIdentifier, id, tag);
                store_set(main, kStoreCode, attr_get(self, kCellCodeField), tag);
                store_set(main, kStoreModuleStatements, attr_get(self, kModuleStatementsField),
                          tag);
                try {
                    store_set(main, kStoreLastOutput, attr_get(self, kLastOutputField), tag);
                } catch (py::error_already_set& e) {
                    if (e.matches(PyExc_TypeError) && !is_pickling_error(e)) {
                        raise_refused_value(py::str(kLastOutputRefused), e);
                    }
                    if (!is_pickling_error(e)) throw;
                    store_set(main, kStoreLastOutput, py::none(), tag);
                }
                py::list unserialisable;
                with_store(outputs_substore_dir(cache_dir), [&](py::object sub) -> py::object {
                    StoreLock sub_lock(sub, id);
                    sub_lock.acquire();
                    py::object outputs = attr_get(self, kNonModuleOutputsField);
                    // Names of an earlier write would read as outputs of this one; names
                    // written again are simply replaced.
                    drop_other_names(sub, id, outputs);
                    if (outputs.is_none()) return py::none();
                    // A snapshot: values are pickled (user code) while we walk them.
                    py::list items = py::reinterpret_steal<py::list>(
                        PySequence_List(py::object(outputs.attr("items")()).ptr()));
                    if (!items) throw py::error_already_set();
                    for (py::handle item : items) {
                        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
                        py::object name = pair[0], value = pair[1];
                        try {
                            sub.attr("set")(py::arg("key") = name, py::arg("value") = value,
                                            py::arg("tag") = tag);
                        } catch (py::error_already_set& e) {
                            if (e.matches(PyExc_TypeError) && !is_pickling_error(e)) {
                                raise_refused_value(
                                    concat(py::str(kOutputRefusedHead), py::repr(name)), e);
                            }
                            if (!is_pickling_error(e)) throw;
                            unserialisable.append(name);
                        }
                    }
                    return py::none();
                });
                if (!unserialisable.empty()) {
                    // The caller learns which outputs were refused; the store keeps its own
                    // fixed message (the failure handling).
                    corvel::raise(PyExc_TypeError, concat(py::str(kUnserialisableMsg),
                                                          reprs_joined(unserialisable)));
                }
                store_set(main, kStoreCaptured, attr_get(self, kCapturedField), tag);
                store_set(main, kStoreOutputsSummary, attr_get(self, kOutputsSummaryField), tag);
                // Marked while the lock is held, so no clearing can come between the entries
                // and it.
                store_set(main, kStoreStatus, spill_phase(kCached), tag);
                lock.release();
            } catch (py::error_already_set& e) {
                if (!(e.matches(PyExc_Exception) || e.matches(PyExc_KeyboardInterrupt) ||
                      e.matches(PyExc_SystemExit))) {
                    throw;
                }
                // A second interrupt must not cut the failure handling short.
                if (in_writer) set_sigint(global(kSignal).attr("SIG_IGN"));
                handle_failed_write(self, main, cache_dir, lock, e);
                throw;
            }
            return py::none();
        });
    } catch (py::error_already_set& e) {
        // Also when no store could be opened at all (no directory can be made there).
        if (!is_store_failure(e)) throw;
        const StoreFailure failure = store_failure(e);
        if (failed != nullptr) *failed = failure;
        raise_store_failure(failure, cache_dir);
    }
}

// After a writer that was stopped outright (killed by a signal): it reached no failure handling,
// so unless it had completed, what it half wrote is cleared and its store marked failed here,
// and the lock entries it left are taken out, as far as the store lets us.
void abandon_store(py::handle self, py::handle cache_dir) {
    py::object id = attr_get(self, kIdField);
    py::object tag = stamp_nonce(self);
    bool own = false;
    best_effort([&] {
        with_existing_store(cache_dir, py::none(), [&](py::object main) -> py::object {
            StoreLock lock(main, id);
            if (lock.try_acquire()) {
                py::tuple status = main.attr("get")(kStoreStatus, py::arg("default") = py::none(),
                                                    py::arg("tag") = true);
                // Only a store that the stopped write had begun (its status carries the write's
                // stamp) is its own to clear; another write's stays as it is.
                own = !py::object(status[0]).is_none() && py::object(status[1]).equal(tag);
                if (own && !py::object(status[0]).equal(spill_phase(kCached))) {
                    clear_keeping_lock(main, id);
                    remove_write_files(cache_dir, tag);
                    store_set(main, kStoreStatus, spill_phase(kFailed), tag);
                }
                lock.release();
            }
            return py::none();
        });
    });
    if (!own) return;
    best_effort([&] {
        py::object sub_dir = outputs_substore_dir(cache_dir);
        with_existing_store(sub_dir, py::none(), [&](py::object sub) -> py::object {
            StoreLock lock(sub, id);
            if (lock.try_acquire()) {
                // The half-written outputs of the stopped write go too.
                clear_keeping_lock(sub, id);
                remove_write_files(sub_dir, tag);
                lock.release();
            }
            return py::none();
        });
    });
}

// Takes a writer's outcome into the component. `exitcode` is the writer process's (0 for a write
// on this thread; negative for a process ended by a signal, which reached no failure handling):
// a writer that failed leaves the component FAILED even where the store could not say so, and
// one whose store failed raises the OSError naming the directory when `raise_failure` is set.
// `fallback` stands for a store without status; a stored message is shown once when `show`.
void take_outcome(py::handle self, py::handle cache_dir, int exitcode, const corvel::Name& fallback,
                  bool show, bool raise_failure) {
    if (exitcode < 0) abandon_store(self, cache_dir);
    py::object outcome = read_outcome(cache_dir, show);
    py::object phase = py::none(), message = py::none();
    if (!outcome.is_none()) {
        phase = outcome[py::int_(0)];
        message = outcome[py::int_(1)];
    }
    py::object nonce = stamp_nonce(self);
    const bool own_write = !phase.is_none() && py::object(outcome[py::int_(2)]).equal(nonce);
    if (phase.is_none()) {
        phase = spill_phase(exitcode != 0 ? kFailed : fallback);
    } else if (!own_write) {
        // The store holds another write's status (a component of the same identifier wrote
        // the same directory since, or is writing it now): none of this component's results
        // are there, and the write ended as its writer says.
        phase = spill_phase(exitcode != 0 ? kFailed : kUncached);
    } else if (exitcode != 0 && phase.equal(spill_phase(kUpdating))) {
        phase = spill_phase(kFailed);
    }
    // The store reads as this write: earlier writes of the component there are gone.
    if (own_write) settle_claim(self, cache_dir, nonce);
    if (phase.equal(spill_phase(kCached))) record_store_file(self, cache_dir);
    attr_set(self, kSpillPhaseField, phase);
    if (show && !message.is_none()) show_stderr_line(self, message);
    StoreFailure failure;
    if (raise_failure && exit_failure(exitcode, failure)) {
        raise_store_failure(failure, cache_dir);
    }
}

}  // namespace corvel_graph_node

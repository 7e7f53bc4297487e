// The store a component reads: its stamp, and the checks at every read; and the stores that a
// component claims as its own, which are the only ones it ever empties or removes.
//
// A component that reads its results from a store (spill phase CACHED) checks at every read that
// the store is still the one it took: a store can go (its directory removed with a component of
// another kernel) or be rewritten (by a component with the same identifier) under it. Cheap
// checks only, on what is read anyway: the status and spill-phase properties stat the store
// file (gone, or a new one in its place); every read of a value compares the tag of the entry it
// reads, and of the status, with the stamp of the write it took. A store that fails a check is
// no longer claimed: the component turns INVALID and UNCACHED and serves nothing, as a reload of
// such a store leaves it, so the pipeline runs it again; one that still holds its run's results
// in memory only turns UNCACHED and serves those. The store itself is left alone: it may be
// another component's.
#include <corvel/support/pybind.hpp>

#include <corvel/support/containers.hpp>
#include <corvel/support/errors.hpp>
#include <corvel/support/names.hpp>
#include <corvel/support/safety.hpp>
#include <corvel/support/values.hpp>

#include "component.hpp"

namespace corvel_graph_node {

namespace {

using corvel::attr_get;
using corvel::attr_set;

py::object stamp_of(py::handle self) {
    py::object stamp = corvel::attr_or(self, kDiskcacheStampField.text(), py::none());
    if (!PyTuple_Check(stamp.ptr()) || PyTuple_GET_SIZE(stamp.ptr()) != 2) return py::none();
    return stamp;
}

// Whether the store in `directory` still reads as the complete write stamped `nonce`, looked up
// in the store itself. A store that cannot be read serves nothing either.
bool reads_as_write(py::handle directory, py::handle nonce) {
    // A store at rest is read from its database file alone, writing nothing (it is read so on
    // a full disk or a read-only mount too). A write's stamp is its own: a status that carries
    // it is that write's "cached" mark, which only that write's own failure handling replaces.
    py::object resting = resting_status_tag(directory);
    if (!resting.is_none()) {
        py::tuple found = py::reinterpret_borrow<py::tuple>(resting);
        return corvel::truthy(found[0]) && py::object(found[1]).equal(nonce);
    }
    try {
        py::object found = with_existing_store(directory, py::bool_(false), [&](py::object store) {
            py::tuple status = store.attr("get")(kStoreStatus, py::arg("default") = py::none(),
                                                 py::arg("tag") = true);
            return py::object(py::bool_(py::object(status[0]).equal(spill_phase(kCached)) &&
                                        py::object(status[1]).equal(nonce)));
        });
        return corvel::truthy(found);
    } catch (py::error_already_set& e) {
        if (!is_store_failure(e)) throw;
        return false;
    }
}

// Whether the store the component reads is still the write it took. While the store's files
// are as they were when it last looked, no one can have written it; once they changed (another
// process read, emptied or rewrote it; or this process read it), the store itself is asked.
bool same_store_file(py::handle self, py::handle directory) {
    py::object stamp = stamp_of(self);
    if (stamp.is_none()) return true;
    py::object now = store_print(directory);
    py::object before = stamp[py::int_(1)];
    if (!before.is_none() && now.equal(before)) return true;
    py::object nonce = stamp[py::int_(0)];
    if (nonce.is_none()) {
        // A store written before stamps has nothing to compare with but its file: gone or
        // replaced (when its file was known at all).
        if (before.is_none()) return true;
        return !now.is_none() && now[py::int_(0)].equal(before[py::int_(0)]) &&
               now[py::int_(1)].equal(before[py::int_(1)]);
    }
    if (now.is_none()) return false;
    if (!reads_as_write(directory, nonce)) return false;
    record_store_file(self, directory);
    return true;
}

}  // namespace

py::object stamp_nonce(py::handle self) {
    py::object stamp = stamp_of(self);
    return stamp.is_none() ? stamp : py::object(stamp[py::int_(0)]);
}

py::object stamp_print(py::handle self) {
    py::object stamp = stamp_of(self);
    return stamp.is_none() ? stamp : py::object(stamp[py::int_(1)]);
}

void record_store_file(py::handle self, py::handle directory) {
    py::object print = store_print(directory);
    // Only a store at rest is known by its files; one with a log open is asked next time.
    if (!print_settled(print)) print = py::none();
    attr_set(self, kDiskcacheStampField, py::make_tuple(stamp_nonce(self), print));
}

namespace {

// The table of the component's claims, made when first needed.
py::dict claims_table(py::handle self) {
    py::object dirs = corvel::attr_or(self, kDiskcacheDirsField.text(), py::none());
    if (!PyDict_Check(dirs.ptr())) {
        dirs = py::dict();
        attr_set(self, kDiskcacheDirsField, dirs);
    }
    return py::reinterpret_borrow<py::dict>(dirs);
}

}  // namespace

void claim_store(py::handle self, py::handle directory, py::handle nonce) {
    py::dict table = claims_table(self);
    py::object claims = store_claims(self, directory);
    if (!claims) {
        claims = py::set();
        table[directory] = claims;
    }
    if (PySet_Add(claims.ptr(), nonce.ptr()) != 0) throw py::error_already_set();
}

void settle_claim(py::handle self, py::handle directory, py::handle nonce) {
    py::set claims;
    claims.add(nonce);
    claims_table(self)[directory] = claims;
}

py::object store_claims(py::handle self, py::handle directory) {
    py::object dirs = corvel::attr_or(self, kDiskcacheDirsField.text(), py::none());
    if (!PyDict_Check(dirs.ptr())) return py::object();
    PyObject* claims = PyDict_GetItemWithError(dirs.ptr(), directory.ptr());
    if (claims == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::object();
    }
    if (!PySet_Check(claims)) return py::object();
    return py::reinterpret_borrow<py::object>(claims);
}

bool claimed(py::handle claims, py::handle status, py::handle tag) {
    const int found = PySet_Contains(claims.ptr(), status.is_none() ? Py_None : tag.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

// The component stops claiming a store that is no longer its results' (see above). A component
// that still holds the results of its run in memory (it wrote the store itself) serves those
// again, when `keep_memory` allows: nothing of the user's is lost.
void drop_stale_store(py::handle self, bool keep_memory) {
    locked([&] {
        if (!attr_get(self, kSpillPhaseField).equal(spill_phase(kCached))) return;
        attr_set(self, kDiskcacheStampField, py::none());
        // Only a successful component serves results: one that runs or failed keeps its state
        // (a run in flight must not be taken for superseded).
        if (keep_memory && (!attr_get(self, kNonModuleOutputsField).is_none() ||
                            !attr_get(self, kStatusField).equal(node_phase(kSuccessful)))) {
            attr_set(self, kSpillPhaseField, spill_phase(kUncached));
            return;
        }
        set_fields(
            self,
            {&kModuleStatementsField, &kNonModuleOutputsField, &kLastOutputField, &kCapturedField,
             &kExceptionMsgField, &kImportStatementsField, &kInputNamesField, &kOutputNamesField,
             &kOutputsSummaryField, &kDiskcacheStampField},
            py::none());
        attr_set(self, kSpillPhaseField, spill_phase(kUncached));
        attr_set(self, kStatusField, node_phase(kInvalid));
    });
}

// The status and spill-phase properties: a successful component that reads a store whose file
// has gone or been replaced stops claiming it. One stat, only while it reads a store.
void check_store_file(py::handle self) {
    if (!attr_get(self, kSpillPhaseField).equal(spill_phase(kCached))) return;
    if (!attr_get(self, kStatusField).equal(node_phase(kSuccessful))) return;
    if (!corvel::truthy(attr_get(self, kUseDiskcache))) return;
    py::object directory = attr_get(self, kDiskcacheDirField);
    // A directory that is no text is the views' to refuse, not the status's.
    if (!PyUnicode_Check(directory.ptr()) || same_store_file(self, directory)) return;
    drop_stale_store(self);
}

namespace {

// Runs `read`, a read of the store of `directory` that the component reads. A failure of the
// store itself (a full disk, a read-only mount, a damaged file) leaves the component serving
// what it still holds (its results in memory, or nothing) and raises one OSError that names the
// directory; a value that cannot be rebuilt raises as it is.
py::object reading_store(py::handle self, py::handle directory,
                         const std::function<py::object()>& read) {
    forget_value_failures();
    try {
        return read();
    } catch (py::error_already_set& e) {
        if (!is_store_failure(e) || rebuild_failure(e)) throw;
        const StoreFailure failure = store_failure(e);
        drop_stale_store(self);
        raise_store_failure(failure, directory);
    }
}

}  // namespace

// The main store's entry `key` of the store the component reads, after checking that the store
// is still complete and its write the one the component took; a store that is not drops the
// component's claim on it and reads as a null object. Reading never creates a store.
py::object read_own_entry(py::handle self, const char* key) {
    py::object directory = attr_get(self, kDiskcacheDirField);
    if (directory.is_none()) return py::none();
    py::object nonce = stamp_nonce(self);
    bool own = false;
    py::object value = reading_store(self, directory, [&] {
        return with_existing_store(directory, py::none(), [&](py::object store) {
            py::object get = store.attr("get");
            py::tuple status =
                get(kStoreStatus, py::arg("default") = py::none(), py::arg("tag") = true);
            if (!py::object(status[0]).equal(spill_phase(kCached)) ||
                !py::object(status[1]).equal(nonce)) {
                return py::object(py::none());
            }
            py::tuple entry = with_rebuilt_values(
                [&] { return get(key, py::arg("default") = py::none(), py::arg("tag") = true); });
            own = py::object(entry[1]).equal(nonce);
            return py::object(entry[0]);
        });
    });
    if (own) {
        record_store_file(self, directory);
        return value;
    }
    drop_stale_store(self);
    return py::object();
}

// The other outputs from the sub-store of the store the component reads: each entry must carry
// the stamp of the write the component took, and the names must be that write's. `reading`
// (when given) names the output being read, for a caller that reports a value it cannot read.
// A null object when the store is no longer the component's (its claim dropped).
py::object read_substore_outputs(py::handle self, py::object* reading) {
    py::object nonce = stamp_nonce(self);
    py::dict values;
    bool own = true;
    py::object directory = attr_get(self, kDiskcacheDir);
    py::object found = reading_store(self, directory, [&] {
        return with_existing_store(
            outputs_substore_dir(directory), py::none(), [&](py::object store) {
                for (py::handle key : corvel::snapshot(store.attr("iterkeys")())) {
                    if (reading != nullptr) *reading = py::reinterpret_borrow<py::object>(key);
                    py::tuple entry = with_rebuilt_values([&] {
                        return store.attr("get")(py::arg("key") = key, py::arg("tag") = true);
                    });
                    // An entry of another write: the store is not the component's, and the rest
                    // of it is not read.
                    if (!py::object(entry[1]).equal(nonce)) {
                        own = false;
                        break;
                    }
                    values[key] = entry[0];
                }
                return py::object(py::bool_(true));
            });
    });
    py::object names = attr_get(self, kOutputNamesField);
    if (PyList_Check(names.ptr())) {
        // Every output name of the write the component took, and none of another.
        if (py::len(names) != py::len(values)) own = false;
        for (py::handle name : corvel::snapshot(names)) {
            if (own && !values.contains(name)) own = false;
        }
    }
    if (found.is_none() && PyList_Check(names.ptr()) && py::len(names) > 0) own = false;
    if (!own) {
        drop_stale_store(self);
        return py::object();
    }
    record_store_file(self, directory);
    if (values.empty()) return py::none();
    return std::move(values);
}

}  // namespace corvel_graph_node

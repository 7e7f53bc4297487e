// load_diskcache: a component takes the results of a complete store of its own (same identifier,
// same code) as its results, and pushes them into its shell.
#include <corvel/support/pybind.hpp>

#include <corvel/support/containers.hpp>
#include <corvel/support/errors.hpp>
#include <corvel/support/names.hpp>
#include <corvel/support/values.hpp>

#include "component.hpp"

namespace corvel_graph_node {

namespace {

constexpr const char* kUnreadableMsg =
    "Error: The disk cache of the component '{0}' in {1!r} cannot be read in this kernel: its "
    "output {2!r} cannot be loaded ({3}: {4}). Run the component again.";
constexpr const char* kStoreFailedMsg =
    "Error: The disk cache of the component '{0}' in {1!r} cannot be read: {2}. Run the "
    "component again.";

using corvel::attr_get;
using corvel::attr_set;

// The message of a store whose value `reading` this kernel cannot read back, and why.
py::object unreadable_message(py::handle self, py::handle directory, py::handle reading,
                              py::error_already_set& error) {
    py::object value = error.value();
    py::str why = py::str(value);
    py::object kind = py::type::handle_of(value).attr("__name__");
    return py::str(kUnreadableMsg)
        .attr("format")(attr_get(self, kNameField), directory, reading, kind, why);
}

}  // namespace

bool load_diskcache(py::object self, py::object cache_dir) {
    require_exact_str(cache_dir, "cache_dir");
    if (!corvel::truthy(attr_get(self, kUseDiskcache))) return false;
    cache_dir = absolute_store_dir(cache_dir);
    py::object path = global(kOs).attr("path");
    if (!corvel::truthy(path.attr("exists")(cache_dir))) return false;
    if (!corvel::truthy(path.attr("isdir")(cache_dir))) return false;
    // A file of another kind named like a store's holds no store, and is never opened as one.
    if (foreign_store_file(cache_dir) || foreign_store_file(outputs_substore_dir(cache_dir))) {
        return false;
    }
    // A clearing of this component's store decided before this load must not come after it.
    await_store_work(self);
    forget_value_failures();

    // The main store stays open from its checks to the push, and the sub-store from its key
    // list to the push: the reads of one load share them instead of opening each again.
    py::object unreadable;
    py::object nonce;
    bool adopted = false;
    try {
        adopted = corvel::truthy(with_store_scope(cache_dir, [&](py::object store) {
            py::object get = store.attr("get");
            py::tuple tagged = get(kStoreStatus, py::arg("default") = spill_phase(kUncached),
                                   py::arg("tag") = true);
            py::object status = tagged[0];
            // The stamp of the write that completed it: what every later read checks.
            nonce = tagged[1];
            if (!status.equal(spill_phase(kCached))) return py::object(py::bool_(false));
            if (!get(kStoreIdentifier, py::arg("default") = py::none())
                     .equal(attr_get(self, kIdField))) {
                return py::object(py::bool_(false));
            }
            if (!get(kStoreCode, py::arg("default") = py::none())
                     .equal(attr_get(self, kCellCodeField))) {
                return py::object(py::bool_(false));
            }
            py::object summary = with_rebuilt_values([&] {
                return get(kStoreOutputsSummary, py::arg("default") = global(kSummaryModel)());
            });
            py::object sub_dir = outputs_substore_dir(cache_dir);
            // A store without its sub-store holds no other outputs; reading it makes none.
            const bool has_sub = corvel::truthy(path.attr("isdir")(sub_dir));
            auto adopt = [&](py::object sub) {
                py::object names = py::list();
                if (sub) {
                    PyObject* keys = PySequence_List(sub.ptr());
                    if (keys == nullptr) throw py::error_already_set();
                    names = py::reinterpret_steal<py::object>(keys);
                }
                locked([&] {
                    attr_set(self, kOutputNamesField, names);
                    attr_set(self, kOutputsSummaryField, summary);
                    attr_set(self, kDiskcacheStampField, py::make_tuple(nonce, py::none()));
                    attr_set(self, kSpillPhaseField, spill_phase(kCached));
                    attr_set(self, kDiskcacheDirField, cache_dir);
                    attr_set(self, kStatus, node_phase(kSuccessful));
                    py::object shell = attr_get(self, kShellField);
                    if (!shell.is_none()) {
                        py::object reading = py::none();
                        py::object outputs;
                        try {
                            outputs = collect_outputs(self, &reading);
                        } catch (py::error_already_set& e) {
                            // A value that this kernel cannot rebuild, whatever the failure (its
                            // class or module is not here, its rebuilding raised): the store is not
                            // taken, and the user is told which value and why. The store's own
                            // failures go on.
                            if (!e.matches(PyExc_Exception) || store_side_failure(e)) throw;
                            unreadable = unreadable_message(self, cache_dir, reading, e);
                            return;
                        }
                        if (!outputs.is_none()) shell.attr("push")(outputs);
                    }
                    attr_get(self, kClearMemoryCache)();
                });
                // A store found stale while its values were read is not taken either.
                return py::object(py::bool_(!unreadable && status_is(self, kSuccessful)));
            };
            if (!has_sub) return adopt(py::object());
            return with_store_scope(sub_dir, adopt);
        }));
    } catch (py::error_already_set& e) {
        // The store's own failure (a read-only mount, a damaged file): one OSError that names
        // the directory, in place of the store library's own.
        if (!is_store_failure(e) || rebuild_failure(e)) throw;
        raise_store_failure(store_failure(e), cache_dir);
    }
    if (unreadable) {
        drop_stale_store(self, false);
        show_stderr_line(self, unreadable);
        return false;
    }
    // Taken whole: the store is the component's own now, for as long as it reads as this write.
    if (adopted) {
        settle_claim(self, cache_dir, nonce);
        // Known by its files from here on, now that the load has closed it.
        record_store_file(self, cache_dir);
    }
    return adopted;
}

void report_unreadable_store(py::handle self, py::handle directory, py::error_already_set& error) {
    py::object value = error.value();
    py::object why = corvel::attr_or(value, "strerror", py::none());
    if (!PyUnicode_Check(why.ptr())) why = py::str(value);
    show_stderr_line(
        self, py::str(kStoreFailedMsg).attr("format")(attr_get(self, kNameField), directory, why));
}

}  // namespace corvel_graph_node

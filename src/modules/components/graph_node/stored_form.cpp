// The component's stored form: to_model, and from_model, which rebuilds a component from it (and
// takes its store back when the store is still complete and its own).
#include <corvel/support/pybind.hpp>

#include <corvel/support/containers.hpp>
#include <corvel/support/errors.hpp>
#include <corvel/support/names.hpp>
#include <corvel/support/values.hpp>

#include "component.hpp"

namespace corvel_graph_node {

namespace {

using corvel::attr_get;
using corvel::attr_set;

py::object list_or_empty(py::handle value) {
    return value.is_none() ? py::object(py::list()) : py::reinterpret_borrow<py::object>(value);
}

// The member of an enumeration named by the upper-cased text of a member or of its value. A
// name that this version does not know raises the enumeration's KeyError naming the record's
// field and the value, not only the bare name.
py::object member_by_name(py::handle enumeration, py::handle value, const char* field) {
    py::object name = value.attr("upper")();
    PyObject* member = PyObject_GetItem(enumeration.ptr(), name.ptr());
    if (member != nullptr) return py::reinterpret_steal<py::object>(member);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    py::object text = py::str("{} names no member of {}: {!r}")
                          .attr("format")(field, enumeration.attr("__name__"), value);
    corvel::raise(PyExc_KeyError, text);
}

}  // namespace

py::object to_model(py::object self) {
    py::object summary = attr_get(self, kOutputsSummaryField);
    if (summary.is_none()) summary = global(kSummaryModel)();
    py::object captured = list_or_empty(attr_get(self, kCapturedField));
    // The record is a copy: a change to it (its metadata, a captured record) must not reach
    // the component, which checked what it holds when it was given it.
    py::object record = global(kComponentModel)(
        py::arg("identifier") = attr_get(self, kId), py::arg("name") = attr_get(self, kName),
        py::arg("code") = attr_get(self, kCellCode),
        py::arg("metadata") = attr_get(self, kMetadata),
        py::arg("execution_status") = attr_get(self, kStatus),
        py::arg("parents") = attr_get(self, kParents),
        py::arg("spill_phase") = attr_get(self, kSpillPhaseProperty),
        py::arg("diskcache_dir") = attr_get(self, kDiskcacheDir),
        py::arg("imports") = list_or_empty(attr_get(self, kImportStatementsField)),
        py::arg("inputs") = list_or_empty(attr_get(self, kInputNamesField)),
        py::arg("outputs") = list_or_empty(attr_get(self, kOutputNamesField)),
        py::arg("summary") = summary, py::arg("captured") = captured,
        py::arg("last_execution") = "");
    return global(kCopy).attr("deepcopy")(record);
}

py::object from_model(py::object cls, py::object model) {
    check_component_record(model);
    // The component keeps a copy of what it was checked with: the caller's record may change.
    model = global(kCopy).attr("deepcopy")(model);
    // Everything that can refuse the record is looked up before the component exists: a
    // component dropped half-built would remove the store directory it had been given.
    py::object status = member_by_name(global(kNodePhase), model.attr("execution_status"),
                                       "model.execution_status");
    py::object phase =
        member_by_name(global(kSpillPhase), model.attr("spill_phase"), "model.spill_phase");
    py::dict parents;
    py::object entries = model.attr("parents");
    for (py::handle entry : entries) parents[entry["id"]] = entry["name"];

    py::object component =
        cls(py::arg("identifier") = model.attr("identifier"), py::arg("name") = model.attr("name"),
            py::arg("code") = model.attr("code"), py::arg("metadata") = model.attr("metadata"));
    py::object cache_dir = model.attr("diskcache_dir");
    if (!cache_dir.is_none()) cache_dir = absolute_store_dir(cache_dir);
    attr_set(component, kStatusField, status);
    attr_set(component, kParentsField, parents);
    attr_set(component, kDiskcacheDirField, cache_dir);
    attr_set(component, kSpillPhaseField, phase);
    attr_set(component, kImportStatementsField, model.attr("imports"));
    attr_set(component, kInputNamesField, model.attr("inputs"));
    attr_set(component, kOutputNamesField, model.attr("outputs"));
    attr_set(component, kOutputsSummaryField, model.attr("summary"));
    attr_set(component, kCapturedField, model.attr("captured"));
    bool adopted = false;
    if (!cache_dir.is_none()) {
        try {
            adopted = corvel::truthy(
                attr_get(component, kLoadDiskcache)(py::arg("cache_dir") = cache_dir));
        } catch (py::error_already_set& e) {
            // A store that cannot be read (a read-only mount, a damaged file: load_diskcache's
            // OSError naming the directory) leaves the component as any store not taken does,
            // and says why; the rest (an interrupt) goes on, and the caller never gets this
            // component, which claims no store (a store is claimed only once taken whole).
            if (!e.matches(PyExc_OSError)) throw;
            drop_stale_store(component, false);
            report_unreadable_store(component, cache_dir, e);
        }
    }
    if (adopted) return component;
    // Nothing in this session will finish a run that was in flight when the record was saved,
    // and a store that was not adopted (gone with its component, left "updating" by a killed
    // writer, another component's) serves no results: such a component needs a run, and its
    // disk cache is neither cached nor being updated.
    const bool running = status.equal(node_phase(kRunning));
    const bool successful = status.equal(node_phase(kSuccessful));
    if (running || (successful && !cache_dir.is_none())) {
        attr_set(component, kStatusField, node_phase(kInvalid));
        for (const corvel::Name* name :
             {&kCapturedField, &kImportStatementsField, &kInputNamesField, &kOutputNamesField,
              &kOutputsSummaryField}) {
            attr_set(component, *name, py::none());
        }
    }
    if (!cache_dir.is_none()) attr_set(component, kSpillPhaseField, spill_phase(kUncached));
    return component;
}

}  // namespace corvel_graph_node

// The user namespace that a run borrows from its shell and gives back (see run_namespace.hpp).
#include <corvel/support/pybind.hpp>

#include <corvel/support/containers.hpp>
#include <corvel/support/modules.hpp>
#include <corvel/support/names.hpp>
#include <corvel/support/safety.hpp>
#include <corvel/support/thread_exit.hpp>

#include <optional>
#include <utility>
#include <vector>

#include "run_namespace.hpp"

namespace corvel_run_routines {

namespace {

using corvel::attr_get;

// Where else a shell keeps its user namespace.
const corvel::Name kUserModule{"user_module"};
const corvel::Name kNsTable{"ns_table"};
const corvel::Name kCompleter{"Completer"};
const corvel::Name kModules{"modules"};
const corvel::Name kDict{"__dict__"};
const corvel::Name kName{"__name__"};
constexpr const char* kTableKeys[] = {"user_global", "user_local"};
constexpr const char* kCompleterNamespaces[] = {"namespace", "global_namespace"};
// The name of the module a run's namespace belongs to; the namespace's own __name__, taken
// from the shell's, stands in its dict.
constexpr const char* kMainModule = "__main__";

using Entries = std::vector<std::pair<PyObject*, PyObject*>>;

// The entries of a plain namespace whose names are all exact strs that SHELL_INIT_LOCALS keeps,
// in its order, borrowed from it: no Python code runs while it is read. False for anything
// else, where `kept` is left empty.
bool plain_kept_entries(py::handle ns, const KeptNames& keep, Entries& kept) {
    if (!PyDict_CheckExact(ns.ptr()) || keep.set() == nullptr) return false;
    Py_ssize_t pos = 0;
    PyObject *name, *value;
    while (PyDict_Next(ns.ptr(), &pos, &name, &value)) {
        if (!PyUnicode_CheckExact(name)) {
            kept.clear();
            return false;
        }
        const int found = PySet_Contains(keep.set(), name);
        if (found < 0) throw py::error_already_set();
        if (found) kept.emplace_back(name, value);
    }
    return true;
}

void set_entries(py::handle into, const Entries& entries) {
    for (const auto& entry : entries) {
        if (PyDict_SetItem(into.ptr(), entry.first, entry.second) != 0)
            throw py::error_already_set();
    }
}

// The reset of a plain namespace whose names are all exact strs: the kept entries are picked
// out of the snapshot and the namespace is emptied and refilled with them, in their order.
// The snapshot still holds every value, so nothing is freed (and no finaliser runs) before the
// namespace is in its reset state, as with deletions one by one. Returns false, having changed
// nothing, for anything else.
bool reset_plain_namespace(py::handle user_ns, py::handle snapshot, const KeptNames& keep) {
    if (!PyDict_CheckExact(user_ns.ptr())) return false;
    Entries kept;
    if (!plain_kept_entries(snapshot, keep, kept)) return false;
    PyDict_Clear(user_ns.ptr());
    set_entries(user_ns, kept);
    return true;
}

// Empties a namespace down to the names of SHELL_INIT_LOCALS (see reset_namespace).
void reset_mapping(py::handle user_ns, py::handle fresh_copy) {
    py::object snapshot =
        fresh_copy && PyDict_CheckExact(user_ns.ptr()) && PyDict_CheckExact(fresh_copy.ptr())
            ? py::reinterpret_borrow<py::object>(fresh_copy)
            : attr_get(user_ns, kCopy)();
    const KeptNames keep;
    if (reset_plain_namespace(user_ns, snapshot, keep)) return;
    // A plain dict's pop(name) is a deletion; any other mapping gets its own pop.
    const bool plain = PyDict_CheckExact(user_ns.ptr());
    py::object pop = plain ? py::object() : user_ns.attr("pop");
    // Deleting a value can run a finaliser that changes the namespace, so the snapshot's
    // keys are held in a list of their own while the loop runs.
    PyObject* keys = PySequence_List(snapshot.ptr());
    if (keys == nullptr) throw py::error_already_set();
    py::list names = py::reinterpret_steal<py::list>(keys);
    for (py::handle name : names) {
        if (keep.contains(name)) continue;
        if (plain) {
            if (PyDict_DelItem(user_ns.ptr(), name.ptr()) != 0) throw py::error_already_set();
        } else {
            pop(name);
        }
    }
}

// Puts the kept entries of the plain dict `from` into the empty plain dict `into`, in their
// order, with their values.
void copy_kept_entries(py::handle from, py::handle into) {
    const KeptNames keep;
    Entries kept;
    // Inserting exact strs into a plain dict runs no Python code: `from` stays as it was read.
    if (plain_kept_entries(from, keep, kept)) {
        set_entries(into, kept);
        return;
    }
    // A name's own comparison may run any code: the items are read from a copy.
    for (py::handle item : corvel::snapshot_items(from)) {
        py::handle name = py::reinterpret_borrow<py::tuple>(item)[0];
        if (keep.contains(name)) {
            if (PyDict_SetItem(into.ptr(), name.ptr(),
                               py::reinterpret_borrow<py::tuple>(item)[1].ptr()) != 0)
                throw py::error_already_set();
        }
    }
}

bool same(py::handle a, py::handle b) { return a.ptr() == b.ptr(); }

py::object get(py::handle holder, py::handle key, bool item) {
    if (item) return corvel::item_or_none(holder, key);
    // Only an AttributeError means that the attribute is gone.
    PyObject* value = nullptr;
    if (_PyObject_LookupAttr(holder.ptr(), key.ptr(), &value) < 0) throw py::error_already_set();
    return value != nullptr ? py::reinterpret_steal<py::object>(value) : py::none();
}

void put(py::handle holder, py::handle key, bool item, py::handle value) {
    const int failed = item ? PyObject_SetItem(holder.ptr(), key.ptr(), value.ptr())
                            : PyObject_SetAttr(holder.ptr(), key.ptr(), value.ptr());
    if (failed != 0) throw py::error_already_set();
}

}  // namespace

KeptNames::KeptNames() : list_(corvel::module_global(kModule, kInitLocals)) {
    PyObject* items = PySequence_List(list_.ptr());
    if (items == nullptr) throw py::error_already_set();
    py::list snapshot = py::reinterpret_steal<py::list>(items);
    for (py::handle name : snapshot) {
        if (!PyUnicode_CheckExact(name.ptr())) return;
    }
    PyObject* set = PyFrozenSet_New(snapshot.ptr());
    if (set == nullptr) throw py::error_already_set();
    set_ = py::reinterpret_steal<py::object>(set);
}

bool KeptNames::contains(py::handle name) const {
    const int found = set_ && PyUnicode_CheckExact(name.ptr())
                          ? PySet_Contains(set_.ptr(), name.ptr())
                          : PySequence_Contains(list_.ptr(), name.ptr());
    if (found < 0) throw py::error_already_set();
    return found != 0;
}

void reset_namespace(py::handle shell, py::handle fresh_copy) {
    reset_mapping(attr_get(shell, kUserNs), fresh_copy);
}

void RunNamespace::hold(py::handle holder, py::handle key, bool item, py::handle before,
                        py::handle during) {
    put(holder, key, item, during);
    held_.push_back(
        {py::reinterpret_borrow<py::object>(holder), py::reinterpret_borrow<py::object>(key), item,
         py::reinterpret_borrow<py::object>(before), py::reinterpret_borrow<py::object>(during)});
}

void RunNamespace::borrow() {
    user_ns_ = attr_get(shell_, kUserNs);
    if (!PyDict_CheckExact(user_ns_.ptr())) {
        saved_ = attr_get(user_ns_, kCopy)();
        borrowed_ = true;
        reset_namespace(shell_, saved_);
        return;
    }
    // The shell runs its cells with its module's dict as their globals and user_ns as their
    // locals: one dict, unless it was made with namespaces of its own (an embedded shell).
    py::object module = attr_get(shell_, kUserModule);
    py::object run_module;
    if (same(corvel::attr_or(module, kDict.text(), py::none()), user_ns_)) {
        run_module = corvel::module_global(kModule, kModuleType)(kMainModule);
        run_ns_ = attr_get(run_module, kDict);
        PyDict_Clear(run_ns_.ptr());
    } else {
        run_ns_ = py::dict();
    }
    copy_kept_entries(user_ns_, run_ns_);

    borrowed_ = true;
    hold(shell_, kUserNs.handle(), false, user_ns_, run_ns_);
    if (run_module) {
        hold(shell_, kUserModule.handle(), false, module, run_module);
        // The shell stands in sys.modules as the module of its namespace's name, for pickle.
        py::object modules = corvel::module_global(kModule, kSys).attr(kModules.handle());
        py::object name = corvel::item_or_none(run_ns_, kName.handle());
        if (PyUnicode_Check(name.ptr()) && same(corvel::item_or_none(modules, name), module))
            hold(modules, name, true, module, run_module);
    }
    py::object table = corvel::attr_or(shell_, kNsTable.text(), py::none());
    if (PyDict_Check(table.ptr())) {
        for (const char* key : kTableKeys) {
            py::str name(key);
            if (same(corvel::item_or_none(table, name), user_ns_))
                hold(table, name, true, user_ns_, run_ns_);
        }
    }
    py::object completer = corvel::attr_or(shell_, kCompleter.text(), py::none());
    if (!completer.is_none()) {
        for (const char* attr : kCompleterNamespaces) {
            if (same(corvel::attr_or(completer, attr, py::none()), user_ns_))
                hold(completer, py::str(attr), false, user_ns_, run_ns_);
        }
    }
}

// Each place gets back what it held, unless something else has been put there meanwhile
// (the run's own code may do so): that stays. Every place is put back before the first
// failure, if any, passes on.
void RunNamespace::put_back() {
    std::vector<Held> held = std::move(held_);
    held_.clear();
    std::optional<py::error_already_set> first_error;
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
        try {
            if (same(get(it->holder, it->key, it->item), it->during))
                put(it->holder, it->key, it->item, it->before);
        } catch (py::error_already_set& e) {
            if (!first_error) first_error = std::move(e);
        }
    }
    if (first_error) throw std::move(*first_error);
}

void RunNamespace::give_back() {
    borrowed_ = false;
    if (!run_ns_) {
        reset_namespace(shell_);
        attr_get(shell_, kPush)(saved_);
        return;
    }
    put_back();
    // A name of a fresh namespace that the run bound (a cell's annotations make
    // __annotations__) stays with the shell when the shell has none.
    PyObject* names = PySequence_List(corvel::module_global(kModule, kInitLocals).ptr());
    if (names == nullptr) throw py::error_already_set();
    for (py::handle name : py::reinterpret_steal<py::list>(names)) {
        PyObject* found = PyDict_GetItemWithError(run_ns_.ptr(), name.ptr());
        if (found == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        py::object value = py::reinterpret_borrow<py::object>(found);
        const int present = PyDict_Contains(user_ns_.ptr(), name.ptr());
        if (present < 0) throw py::error_already_set();
        if (!present && PyDict_SetItem(user_ns_.ptr(), name.ptr(), value.ptr()) != 0)
            throw py::error_already_set();
    }
    if (empty_run_names_) reset_mapping(run_ns_, py::handle());
}

RunNamespace::~RunNamespace() {
    // A thread that the interpreter ends at exit unwinds without it: nothing to give back then
    // (thread_exit.hpp).
    if (!borrowed_ || !corvel::holds_interpreter()) return;
    try {
        give_back();
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("restoring the namespace of a failed execution");
    }
}

}  // namespace corvel_run_routines

// Internal header of the module corvel_core.executors.node_runner.run_routines: the user
// namespace that a run borrows from its shell (run_namespace.cpp), shared with the routines
// themselves (run_routines.cpp).
//
// A run gets a namespace of its own: a new module whose dict holds the names a fresh shell
// starts with, taken from the shell's namespace with their values. For the length of the run
// that module and its dict stand wherever the shell keeps its user namespace (its user_ns and
// user_module, the process's __main__ module, the shell's namespace table and its completer),
// so the cell, get_ipython() and globals() inside the cell, the display hook and the functions
// the cell defines all see the run's namespace. The shell's own dict is never emptied: code
// that holds it (the functions of earlier cells, a thread one of them started) keeps reading
// it, unchanged, while the run goes on. A shell whose user namespace is not a plain dict has
// its namespace emptied and refilled in place instead.
#pragma once

#include <corvel/support/pybind.hpp>

#include <corvel/support/names.hpp>

#include <utility>
#include <vector>

namespace corvel_run_routines {

inline const corvel::Name kModule{"corvel_core.executors.node_runner.run_routines"};

// Module globals that both sources read.
inline const corvel::Name kSys{"sys"};
inline const corvel::Name kModuleType{"ModuleType"};
inline const corvel::Name kInitLocals{"SHELL_INIT_LOCALS"};

// What both sources read of the shell.
inline const corvel::Name kUserNs{"user_ns"};
inline const corvel::Name kCopy{"copy"};
inline const corvel::Name kPush{"push"};

// Membership in SHELL_INIT_LOCALS, read once per use. The list is tested with `in`; for a
// name that is exactly a str, and a list of nothing but exact strs, a set of the same texts
// answers alike (str equality and hashing agree), without 17 comparisons per name.
class KeptNames {
  public:
    KeptNames();

    // The set, when every kept name is an exact str; for such a name it answers alone.
    PyObject* set() const { return set_.ptr(); }

    bool contains(py::handle name) const;

  private:
    py::object list_;
    py::object set_;
};

// Empties the shell's user namespace down to the names of SHELL_INIT_LOCALS, which keep their
// values. `fresh_copy`, when given, is a copy of a plain namespace taken with nothing run since:
// it serves as the snapshot instead of a second copy of a namespace that may be large.
void reset_namespace(py::handle shell, py::handle fresh_copy = py::handle());

// The namespace that one run borrows from its shell, and gives back (see the top of this file).
class RunNamespace {
  public:
    // With `empty_run_names`, giving the namespace back also empties the run's own namespace
    // down to the names a fresh shell starts with, so that its values go at once; otherwise it
    // stays as the run left it, for the functions and classes that the cell defined, which
    // read it.
    RunNamespace(py::object shell, bool empty_run_names)
        : shell_(std::move(shell)), empty_run_names_(empty_run_names) {}
    // Gives back what is still borrowed (a run that an error ended); a failure to give it back
    // is reported as unraisable, as the error on its way out is the one that matters.
    ~RunNamespace();
    RunNamespace(const RunNamespace&) = delete;
    RunNamespace& operator=(const RunNamespace&) = delete;

    void borrow();
    // The shell has its namespace back, holding what it held before, and also a name of
    // SHELL_INIT_LOCALS that the run bound while the shell's namespace has none.
    void give_back();

  private:
    // One place that holds the user namespace (or its module), holding the run's meanwhile.
    struct Held {
        py::object holder;
        py::object key;
        bool item;  // holder[key], else getattr(holder, key)
        py::object before;
        py::object during;
    };

    void hold(py::handle holder, py::handle key, bool item, py::handle before, py::handle during);
    void put_back();

    py::object shell_;
    bool empty_run_names_;
    py::object user_ns_;
    py::object run_ns_;  // null when the namespace is emptied in place
    py::object saved_;   // the in-place form's copy of the namespace
    std::vector<Held> held_;
    bool borrowed_ = false;
};

}  // namespace corvel_run_routines

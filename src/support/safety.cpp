#include <corvel/support/pybind.hpp>

#include <corvel/support/errors.hpp>
#include <corvel/support/safety.hpp>
#include <corvel/support/thread_exit.hpp>

#include <string>

namespace corvel {

py::list snapshot(py::handle iterable) {
    // PyList_GetSlice reads the list's real size and takes a reference to every item.
    PyObject* copy = PyList_Check(iterable.ptr())
                         ? PyList_GetSlice(iterable.ptr(), 0, PY_SSIZE_T_MAX)
                         : PySequence_List(iterable.ptr());
    if (copy == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(copy);
}

py::list snapshot_items(py::handle mapping) {
    PyObject* items =
        PyDict_Check(mapping.ptr()) ? PyDict_Items(mapping.ptr()) : PyMapping_Items(mapping.ptr());
    if (items == nullptr) throw py::error_already_set();
    py::list pairs = py::reinterpret_steal<py::list>(items);
    // A mapping's own items() may give anything; the loops read pair[0] and pair[1].
    for (py::handle pair : pairs) {
        if (!PyTuple_Check(pair.ptr()) || PyTuple_GET_SIZE(pair.ptr()) != 2) {
            raise_type_error("items() of a " + type_name(mapping) +
                             " must give (key, value) pairs, not " + type_name(pair));
        }
    }
    return pairs;
}

InterpreterNesting::InterpreterNesting(const char* where) {
    if (Py_EnterRecursiveCall(where) != 0) throw py::error_already_set();
}

InterpreterNesting::~InterpreterNesting() {
    // The count is the holding thread's; a thread that the interpreter ends at exit has none.
    if (corvel::holds_interpreter()) Py_LeaveRecursiveCall();
}

NestingBound::NestingBound(int& depth, int limit, const char* where)
    : depth_(depth), counted_(where) {
    if (depth_ >= limit) {
        raise(PyExc_RecursionError, std::string("maximum recursion depth exceeded") + where);
    }
    ++depth_;
}

NestingBound::~NestingBound() { --depth_; }

}  // namespace corvel

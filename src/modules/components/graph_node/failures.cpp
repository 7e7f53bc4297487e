// The lines of a failed run (handle_error), and ending a run FAILED whatever fails on the way.
#include <corvel/support/pybind.hpp>

#include <corvel/support/containers.hpp>
#include <corvel/support/errors.hpp>
#include <corvel/support/names.hpp>
#include <corvel/support/safety.hpp>
#include <corvel/support/values.hpp>

#include "component.hpp"

namespace corvel_graph_node {

namespace {

// The header item of the standard formatter's rendering of a traceback.
constexpr const char* kTracebackHeaderLine = "Traceback (most recent call last):\n";
constexpr const char* kInterruptedMsg = "Interrupted at component '";
// What the standard traceback formatter shows for an exception whose str() fails.
constexpr const char* kStrFailed = "<exception str() failed>";

constexpr const char* kRed = "\033[0;31m";
constexpr const char* kReset = "\033[0m";
constexpr const char* kErrorLabel = "\033[0;31mCorvelPipelineError\033[0m: ";

using corvel::attr_get;
using corvel::attr_set;

// str(value), or the standard formatter's placeholder when the exception's own str() fails, so
// that an error with a broken text still gets its lines.
py::object exception_text(py::handle value) {
    PyObject* text = PyObject_Str(value.ptr());
    if (text != nullptr) return py::reinterpret_steal<py::object>(text);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return py::str(kStrFailed);
}

py::list error_lines(py::object self, py::object exc, py::object value, py::object tb) {
    py::object name = py::type::handle_of(exc).attr("__name__");
    py::object text = exception_text(value);
    if (corvel::is_instance(exc, PyExc_KeyboardInterrupt)) {
        text = concat(concat(py::str(kInterruptedMsg), py::str(attr_get(self, kNameField))),
                      py::str("'"));
    }
    py::list items = global(kTraceback)
                         .attr("format_exception")(exc, py::arg("value") = value,
                                                   py::arg("tb") = tb, py::arg("chain") = true);
    const Py_ssize_t n = static_cast<Py_ssize_t>(items.size());
    // Line 2 stands for the header and line 4 for the final type and text, so both leave the
    // frames. The first item is that header only when the first exception printed has frames of
    // its own: an error that the pool brings back from its worker has none, and its first item
    // is the worker's whole traceback, which must stay.
    Py_ssize_t first = 0;
    if (n > 1 && corvel::text_equals(py::object(items[0]), kTracebackHeaderLine)) first = 1;
    PyObject* middle = PyList_GetSlice(items.ptr(), first, n > 0 ? n - 1 : 0);
    if (middle == nullptr) throw py::error_already_set();
    py::object frames = py::str("").attr("join")(py::reinterpret_steal<py::object>(middle));

    const long width = kExcLineLength - static_cast<long>(py::len(name));
    py::str red(kRed), reset(kReset);
    py::list lines;
    lines.append(py::str(std::string(kRed) + std::string(kExcLineLength, '-') + kReset));
    lines.append(
        concat(concat(concat(red, name), reset), py::str(kExcTraceback).attr("rjust")(width)));
    lines.append(concat(concat(reset, frames), reset));
    lines.append(concat(py::str(kErrorLabel), text));
    return lines;
}

// The standard formatter's lines of `error`, for a component whose handle_error failed.
py::list formatted_lines(py::error_already_set& error) {
    py::object lines = global(kTraceback).attr("format_exception")(corvel::exception_of(error));
    PyObject* list = PySequence_List(lines.ptr());
    if (list == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(list);
}

}  // namespace

void handle_error(py::object self, py::object exc) {
    if (!corvel::is_instance(exc, PyExc_BaseException)) {
        corvel::raise_type_error("exc must be an exception, not " + corvel::type_name(exc));
    }
    locked([&] {
        attr_set(self, kStatus, node_phase(kFailed));
        py::tuple info = global(kSys).attr("exc_info")();
        py::object value = info[1], tb = info[2];
        if (info[0].is_none()) {
            // Nothing is being handled (the pool's error callback, a failed ping): the lines
            // come from the given exception itself, never from an earlier failure.
            value = exc;
            py::object own = exc.attr("__traceback__");
            tb = own;
        }
        attr_set(self, kExceptionMsgField, error_lines(self, exc, value, tb));
    });
}

void report_error(py::handle self, py::error_already_set& error) {
    corvel::while_handling(error, [&] {
        attr_get(self, kHandleError)(error.value());
        return py::object(py::none());
    });
}

void end_failed(py::handle self, py::error_already_set& error, const char* where) {
    try {
        report_error(self, error);
        if (attr_get(self, kStatusField).equal(node_phase(kFailed))) return;
    } catch (py::error_already_set& unrecorded) {
        unrecorded.discard_as_unraisable(where);
    }
    try {
        locked([&] {
            attr_set(self, kStatusField, node_phase(kFailed));
            attr_set(self, kExceptionMsgField, formatted_lines(error));
        });
    } catch (py::error_already_set& last) {
        last.discard_as_unraisable(where);
    }
}

}  // namespace corvel_graph_node

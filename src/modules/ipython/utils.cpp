// Kernel tests: which shell runs in this process and where its output goes.
#include <corvel/support/pybind.hpp>

#include <corvel/support/classes.hpp>
#include <corvel/support/errors.hpp>
#include <corvel/support/modules.hpp>

namespace {

constexpr const char* kGetShellDoc =
    "Return the interactive shell running in this process, or None.";
constexpr const char* kIsZmqDoc =
    "True when the shell is a kernel shell whose display hook can send messages to the front end.";
constexpr const char* kIsRedirectedDoc =
    "True while the process's standard streams are the kernel's streams to the front end.";

const corvel::Name kModule{"corvel_core.ipython.utils"};

py::object get_ipython_shell() {
    py::object cls = corvel::module_global(kModule, "InteractiveShell");
    if (!cls.attr("initialized")().cast<bool>()) return py::none();
    return cls.attr("instance")();
}

// The attributes the kernel-shell test reads, made once: the relay asks it of every message.
const corvel::Name kDisplayHook{"displayhook"};
const corvel::Name kSession{"session"};
const corvel::Name kPubSocket{"pub_socket"};
const corvel::Name kParentHeader{"parent_header"};

// Whether obj has the attribute and it can be read, without making the AttributeError that a
// plain shell's display hook answers with: every capture asks this of its shell more than once.
// An attribute whose reading fails with an ordinary error counts as missing, as it always has
// here; an interrupt or an exit passes on.
bool can_read(py::handle obj, const corvel::Name& name) {
    PyObject* value = nullptr;
    const int found = _PyObject_LookupAttr(obj.ptr(), name.ptr(), &value);
    Py_XDECREF(value);
    if (found < 0) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    return found == 1;
}

bool is_zmq_ipython_shell(py::object ipython_shell) {
    if (ipython_shell.is_none() || !can_read(ipython_shell, kDisplayHook)) return false;
    py::object hook = corvel::attr_get(ipython_shell, kDisplayHook);
    return can_read(hook, kSession) && can_read(hook, kPubSocket) && can_read(hook, kParentHeader);
}

bool is_io_redirected() {
    py::object out = corvel::module_global(kModule, "sys").attr("stdout");
    return corvel::is_instance(out, corvel::module_global(kModule, "OutStream"));
}

}  // namespace

PYBIND11_MODULE(utils, m) {
    m.attr("sys") = py::module_::import("sys");
    m.attr("InteractiveShell") =
        py::module_::import("IPython.core.interactiveshell").attr("InteractiveShell");
    m.attr("OutStream") = py::module_::import("ipykernel.iostream").attr("OutStream");
    corvel::def(m, "get_ipython_shell", "", kGetShellDoc, &get_ipython_shell);
    corvel::def(m, "is_zmq_ipython_shell", corvel::from_args, kIsZmqDoc, &is_zmq_ipython_shell,
                py::arg("ipython_shell") = py::none());
    corvel::def(m, "is_io_redirected", "", kIsRedirectedDoc, &is_io_redirected);
}

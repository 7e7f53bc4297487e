// Kernel tests: which shell runs in this process and where its output goes.
#include <corvel/support/pybind.hpp>

#include <corvel/support/classes.hpp>

namespace {

constexpr const char* kGetShellDoc = "Return the interactive shell running in this process, or None.";
constexpr const char* kIsZmqDoc =
    "True when the shell is a kernel shell whose display hook can send messages to the front end.";
constexpr const char* kIsRedirectedDoc =
    "True while the process's standard streams are the kernel's streams to the front end.";

py::object get_ipython_shell() {
    py::object cls =
        py::module_::import("IPython.core.interactiveshell").attr("InteractiveShell");
    if (!cls.attr("initialized")().cast<bool>()) return py::none();
    return cls.attr("instance")();
}

bool is_zmq_ipython_shell(py::object ipython_shell) {
    if (ipython_shell.is_none() || !py::hasattr(ipython_shell, "displayhook")) return false;
    py::object hook = ipython_shell.attr("displayhook");
    return py::hasattr(hook, "session") && py::hasattr(hook, "pub_socket") &&
           py::hasattr(hook, "parent_header");
}

bool is_io_redirected() {
    py::object out_stream = py::module_::import("ipykernel.iostream").attr("OutStream");
    py::object stdout_ = py::module_::import("sys").attr("stdout");
    return py::isinstance(stdout_, out_stream);
}

}  // namespace

PYBIND11_MODULE(utils, m) {
    corvel::def(m, "get_ipython_shell", "", kGetShellDoc, &get_ipython_shell);
    corvel::def(m, "is_zmq_ipython_shell", "ipython_shell=None", kIsZmqDoc, &is_zmq_ipython_shell,
                py::arg("ipython_shell") = py::none());
    corvel::def(m, "is_io_redirected", "", kIsRedirectedDoc, &is_io_redirected);
}

// What the component sends to the front end (its messages through the display hook of a kernel
// shell), and under which cell, and the showing of its results: last output, captured output,
// exception lines.
#include <corvel/support/pybind.hpp>

#include <corvel/support/containers.hpp>
#include <corvel/support/errors.hpp>
#include <corvel/support/names.hpp>
#include <corvel/support/parents.hpp>
#include <corvel/support/thread_exit.hpp>
#include <corvel/support/values.hpp>

#include <functional>

#include "component.hpp"

namespace corvel_graph_node {

namespace {

using corvel::attr_get;
using corvel::attr_set;

// The attribute of the module's _run_parents (a threading.local) that holds, on a thread that
// sends the closing messages of a run, the parent header of the cell that submitted the run.
constexpr const char* kParentKey = "parent";

// Reads what `read` reads with the main store held open once for all its reads while the
// results live in the store; showing what was read happens after the store is closed.
void read_results(py::object self, const std::function<void()>& read) {
    if (!cached(self)) {
        read();
        return;
    }
    py::object directory = attr_get(self, kDiskcacheDirField);
    // Reading never creates a store: the views find a directory that is gone empty.
    if (directory.is_none() || store_file_id(directory).is_none()) {
        read();
        return;
    }
    with_store_scope(directory, [&](py::object) {
        read();
        return py::object(py::none());
    });
}

// The shell of the component, when it is a kernel shell whose streams go to the front end.
py::object front_end_shell(py::handle self) {
    py::object shell = attr_get(self, kShellField);
    if (!corvel::truthy(global(kIsZmqShell)(py::arg("ipython_shell") = shell))) return {};
    if (!corvel::truthy(global(kIsIoRedirected)())) return {};
    return shell;
}

// Sends one message of this component on the kernel's IOPub socket through the display hook,
// under the cell of the run whose messages this thread sends (with_run_parent), else under the
// cell that the kernel runs.
void send_through_hook(py::handle shell, const char* msg_type, py::dict content) {
    py::object hook = shell.attr("displayhook");
    py::object parent = corvel::attr_or(global(kRunParents), kParentKey, py::none());
    if (parent.is_none()) parent = hook.attr("parent_header");
    py::object socket = hook.attr("pub_socket");
    // Nothing is sent once the kernel is about to stop its IOPub thread at exit (output_tap).
    global(kThroughExitGate)(socket, hook.attr("session").attr("send"), socket, msg_type, content,
                             py::arg("parent") = parent, py::arg("ident") = py::bytes(msg_type));
}

// Replays `captured` through CorvelCapturedIO as the output of this component.
void replay(py::handle self, py::handle captured) {
    py::object io = global(kCapturedIO)(py::arg("captured") = captured,
                                        py::arg("ipython_shell") = attr_get(self, kShellField));
    io.attr("show")(py::arg("component_id") = attr_get(self, kIdField));
}

}  // namespace

py::object submitting_parent(py::handle self) {
    py::object shell = front_end_shell(self);
    if (!shell) return py::none();
    return shell.attr("displayhook").attr("parent_header");
}

void with_run_parent(py::handle self, py::handle parent, const std::function<void()>& body) {
    if (parent.is_none()) {
        body();
        return;
    }
    py::object parents = global(kRunParents);
    py::object previous = corvel::attr_or(parents, kParentKey, py::none());
    py::setattr(parents, kParentKey, parent);
    corvel::finally(
        [&] {
            py::object shell = front_end_shell(self);
            if (!shell) return body();
            corvel::with_publish_parent(shell.attr("display_pub"), parent, body);
        },
        [&] { py::setattr(parents, kParentKey, previous); });
}

void send_front_message(py::handle self, const char* msg_type,
                        const std::function<py::dict()>& content) {
    if (py::object shell = front_end_shell(self)) send_through_hook(shell, msg_type, content());
}

void show_stderr_item(py::handle self, py::handle text) {
    py::list items;
    items.append(global(kCapturedModel)(py::arg("type") = "stream", py::arg("name") = "stderr",
                                        py::arg("text") = text));
    replay(self, items);
}

void show_stderr_line(py::handle self, py::handle text) {
    show_stderr_item(self, concat(text, py::str("\n")));
}

void show_last_output(py::object self) {
    // Read once to test it and again to show it; both reads share one opening of the store.
    py::object value, shown;
    read_results(self, [&] {
        value = attr_get(self, kLastOutput);
        if (!value.is_none()) shown = attr_get(self, kLastOutput);
    });
    if (value.is_none()) return;
    if (py::object shell = front_end_shell(self)) {
        py::object formatted = shell.attr("display_formatter").attr("format")(shown);
        py::dict metadata;
        metadata[kComponentId] = attr_get(self, kIdField);
        py::dict content;
        content["execution_count"] = shell.attr("execution_count");
        content["data"] = formatted[py::int_(0)];
        content["metadata"] = metadata;
        send_through_hook(shell, "execute_result", content);
        return;
    }
    py::object out = global(kSys).attr("stdout");
    out.attr("write")(py::repr(shown));
    out.attr("flush")();
}

void show_captured(py::object self) {
    py::object captured;
    read_results(self, [&] {
        if (corvel::truthy(attr_get(self, kCaptured))) captured = attr_get(self, kCaptured);
    });
    if (!captured) return;
    replay(self, captured);
}

void show_exception_msg(py::object self) {
    if (!corvel::truthy(attr_get(self, kExceptionMsg))) return;
    show_stderr_item(self, py::str("\n").attr("join")(attr_get(self, kExceptionMsg)));
}

}  // namespace corvel_graph_node

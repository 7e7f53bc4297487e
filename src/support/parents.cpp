#include <corvel/support/pybind.hpp>

#include <corvel/support/names.hpp>
#include <corvel/support/parents.hpp>
#include <corvel/support/thread_exit.hpp>

namespace corvel {

void with_publish_parent(py::handle display_pub, py::handle parent,
                         const std::function<void()>& body) {
    if (!PyDict_Check(parent.ptr()) || PyDict_GET_SIZE(parent.ptr()) == 0 ||
        !has_attr(display_pub, "register_hook")) {
        body();
        return;
    }
    py::dict replacement;
    replacement["parent_header"] = parent;
    // hook(msg) is msg | {"parent_header": parent}: the message with its parent replaced. A
    // built-in callable, so no function of ours has to be reachable from every module.
    py::object hook = replacement.attr("__ror__");
    display_pub.attr("register_hook")(hook);
    finally(body, [&] { display_pub.attr("unregister_hook")(hook); });
}

}  // namespace corvel

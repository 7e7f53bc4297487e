// Output under the cell that started it. The kernel sends each output message with a parent
// header, the header of the request (the cell) that it belongs to, and the front end shows the
// message under that cell. Work that runs on another thread, or in a worker process, after its
// cell has ended still publishes under that cell's header, given here explicitly.
#pragma once

#include <corvel/support/pybind.hpp>

#include <functional>

namespace corvel {

// Runs `body`; meanwhile every message that this thread publishes through `display_pub` (a
// kernel shell's display publisher) leaves under `parent`. ipykernel passes each message that a
// thread publishes through that thread's own hooks before it sends it; one that puts `parent`
// in is added for the time of `body`. Nothing changes when `parent` is not a non-empty dict or
// the publisher takes no hooks.
void with_publish_parent(py::handle display_pub, py::handle parent,
                         const std::function<void()>& body);

}  // namespace corvel

// Application identity shared by the logging set-up: logger, directory and file names.
#include <corvel/support/pybind.hpp>

namespace {

// Used as a logger name and inside a directory and a file name: a plain word only.
constexpr const char* kAppName = "corvel";

}  // namespace

PYBIND11_MODULE(info, m) { m.attr("APP_NAME") = py::str(kAppName); }

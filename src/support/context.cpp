#include <corvel/support/pybind.hpp>

#include <corvel/support/context.hpp>
#include <corvel/support/errors.hpp>
#include <corvel/support/thread_exit.hpp>
#include <corvel/support/values.hpp>

namespace corvel {

namespace {

// __exit__(type, value, traceback) with `error` as the exception being handled.
bool exit_with_error(py::handle exit, py::handle manager, py::error_already_set& error) {
    py::object swallowed = while_handling(error, [&] {
        // An error raised from C code may have no traceback yet.
        py::object trace = error.trace() ? error.trace() : py::none();
        return exit(manager, error.type(), error.value(), trace);
    });
    return truthy(swallowed);
}

}  // namespace

py::object with_context(py::handle manager, const std::function<py::object(py::object)>& body) {
    // Looked up on the type, as the with statement does.
    py::handle type = py::type::handle_of(manager);
    py::object enter = type.attr("__enter__");
    py::object exit = type.attr("__exit__");
    py::object value = enter(manager);
    py::object result;
    try {
        result = body(value);
    } catch (py::error_already_set& error) {
        if (exit_with_error(exit, manager, error)) return py::none();
        throw;
    } catch (py::builtin_exception& cpp_error) {
        cpp_error.set_error();
        py::error_already_set error;
        if (exit_with_error(exit, manager, error)) return py::none();
        throw error;
    } catch (abi::__forced_unwind&) {
        // The interpreter ends this thread (thread_exit.hpp): no __exit__ can run.
        throw;
    } catch (...) {
        exit(manager, py::none(), py::none(), py::none());
        throw;
    }
    exit(manager, py::none(), py::none(), py::none());
    return result;
}

}  // namespace corvel

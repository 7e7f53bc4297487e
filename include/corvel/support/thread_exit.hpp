// C++ on threads that the interpreter may end. When the interpreter exits, a daemon thread that
// asks for the interpreter's lock again (after a wait, a sleep, any blocking call, or simply
// running Python code) is ended on the spot: CPython calls pthread_exit, which unwinds the
// thread's stack by a forced unwind. That unwind is no exception: the thread no longer holds the
// interpreter, so cleanup on its way must call no Python, and it must leave every frame (glibc
// aborts the process when a catch (...) swallows it, C++ when it leaves a noexcept function such
// as a destructor).
//
// While the interpreter finalises, such an unwind is stopped at the first frame of this package
// that it reaches, before any of its clean-up runs (src/support/thread_exit.cpp): even the
// temporaries of a call would drop Python objects without the interpreter. The forms below keep
// the code right wherever an unwind passes all the same.
#pragma once

#include <corvel/support/pybind.hpp>

#include <cxxabi.h>

#include <type_traits>
#include <utility>

namespace corvel {

// Runs `body`; when an exception leaves it, runs `cleanup` and passes the exception on. A forced
// unwind passes without `cleanup`: the thread is ended without the interpreter.
template <typename Body, typename Cleanup>
decltype(auto) on_failure(Body&& body, Cleanup&& cleanup) {
    try {
        return std::forward<Body>(body)();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        std::forward<Cleanup>(cleanup)();
        throw;
    }
}

// Runs `body`, then `cleanup` whichever way `body` ends (a finally block); not on a forced
// unwind.
template <typename Body, typename Cleanup>
decltype(auto) finally(Body&& body, Cleanup&& cleanup) {
    if constexpr (std::is_void_v<decltype(body())>) {
        on_failure(std::forward<Body>(body), cleanup);
        cleanup();
    } else {
        auto result = on_failure(std::forward<Body>(body), cleanup);
        cleanup();
        return result;
    }
}

// Runs `work` (C++ only: it touches no Python object) without the interpreter's lock, and takes
// the lock back in the caller's own flow, not in a destructor as pybind11's gil_scoped_release
// does: taking it back is where the interpreter ends a daemon thread at exit, and a forced unwind
// that starts in a destructor ends the process instead.
template <typename Work>
decltype(auto) without_gil(Work&& work) {
    PyThreadState* saved = PyEval_SaveThread();
    if constexpr (std::is_void_v<decltype(work())>) {
        try {
            std::forward<Work>(work)();
        } catch (...) {
            PyEval_RestoreThread(saved);
            throw;
        }
        PyEval_RestoreThread(saved);
    } else {
        std::decay_t<decltype(work())> result;
        try {
            result = std::forward<Work>(work)();
        } catch (...) {
            PyEval_RestoreThread(saved);
            throw;
        }
        PyEval_RestoreThread(saved);
        return result;
    }
}

// Whether this thread holds the interpreter: false while a forced unwind ends the thread, so a
// destructor that would call Python checks it first and leaves the Python part undone.
inline bool holds_interpreter() { return PyGILState_Check() != 0; }

}  // namespace corvel

// Reading Python containers, and recursing through Python, without trusting the objects.
//
// Any call back into Python (str(), ==, a method, a stream write) can change or free the
// container being read. Loops that call back into Python iterate one of these snapshots:
// a private list that holds strong references to what was there when the loop began.
#pragma once

#include <corvel/support/pybind.hpp>

namespace corvel {

// The items of `iterable` as a new list. A list (or subclass) is copied from its storage
// without calling back into Python, so a lying __len__ or __iter__ changes nothing;
// anything else goes through list(iterable).
py::list snapshot(py::handle iterable);

// The (key, value) pairs of `mapping` as a new list of tuples. A dict (or subclass) is
// copied from its storage without calling back into Python; any other mapping goes
// through list(mapping.items()).
py::list snapshot_items(py::handle mapping);

// One level of a C++ recursion, counted in the interpreter's own recursion count: past the
// interpreter's limit the constructor raises RecursionError "maximum recursion depth
// exceeded<where>".
class InterpreterNesting {
  public:
    explicit InterpreterNesting(const char* where);
    ~InterpreterNesting();
    InterpreterNesting(const InterpreterNesting&) = delete;
    InterpreterNesting& operator=(const InterpreterNesting&) = delete;
};

// Bounds a C++ recursion that goes through calls back into Python, where the interpreter's
// limit does not hold: a cycle with no Python frame in it, or a limit set higher than the
// C stack can take. Each nesting level counts in `depth` (a thread_local of the caller)
// and in the interpreter's own recursion count; past `limit` levels the constructor
// raises RecursionError "maximum recursion depth exceeded<where>".
class NestingBound {
  public:
    NestingBound(int& depth, int limit, const char* where);
    ~NestingBound();
    NestingBound(const NestingBound&) = delete;
    NestingBound& operator=(const NestingBound&) = delete;

  private:
    int& depth_;
    InterpreterNesting counted_;
};

}  // namespace corvel

// Forking a writer while other threads of the kernel are inside sqlite.
//
// A writer is forked from a kernel whose other threads may be inside sqlite at that moment
// (IPython's history thread writes its database at the start of every cell; optuna storages and
// user code do too), holding one of the library's process-wide static mutexes, its allocator's
// among them. A child forked then inherits that mutex locked and waits for ever in its first
// store call. So the thread that forks a writer holds every static mutex of the very sqlite
// library that the interpreter's sqlite3 module uses (found through that module's own shared
// object, never a second copy) from just before the fork until just after it, in the parent and
// in the child: the fork then happens when no other thread is inside one of those sections.
// Other forks of the process are left alone: the handlers act only on a thread that is starting a
// writer.
//
// No deadlock: the mutexes are taken in the order in which sqlite nests them (a mutex before any
// that sqlite takes while holding it; the allocator's, which it takes inside all the others,
// last), and no thread holding one of them waits for the GIL (sqlite calls no Python code inside
// those sections; where the sqlite3 module calls sqlite while holding the GIL, no other thread
// runs Python), so the forking thread, which holds the GIL, only waits for sections that end by
// themselves.
#include <corvel/support/pybind.hpp>

#include <corvel/support/modules.hpp>
#include <corvel/support/names.hpp>
#include <corvel/support/values.hpp>

#include <dlfcn.h>
#include <pthread.h>

#include <string>

#include "component.hpp"

namespace corvel_graph_node {

namespace sqlite_fork {

namespace {

using MutexAlloc = void* (*)(int);
using MutexCall = void (*)(void*);
using IntCall = int (*)();
using ErrorText = const char* (*)(int);

// sqlite3.h's static mutex ids in taking order: OPEN, PRNG, MAIN, VFS1, VFS2, VFS3, LRU, PMEM,
// MEM.
constexpr int kTakingOrder[] = {4, 5, 2, 11, 12, 13, 6, 7, 3};
constexpr int kFirstVfsMutex = 11;
// The VFS mutexes exist from this library version on (before it the ids name no mutex).
constexpr int kVfsMutexesSince = 3027000;
constexpr int kMutexCount = sizeof(kTakingOrder) / sizeof(kTakingOrder[0]);

// Written once, under the GIL, before the handlers are registered; afterwards only read, also by
// the handlers, which run inside fork() and cannot call into Python. They describe the process's
// one loaded sqlite library, so they are process state by nature.
MutexCall enter_mutex = nullptr;
MutexCall leave_mutex = nullptr;
// The library's own text of a result code (sqlite3_errstr), for the errors of its stores.
ErrorText errstr = nullptr;
void* mutexes[kMutexCount] = {};
int mutex_count = 0;
bool resolved = false;
// Per thread: asked for by the thread that starts a writer, for that one fork.
thread_local bool armed = false;
thread_local bool holding = false;

void before_fork() {
    if (!armed) return;
    for (int i = 0; i < mutex_count; ++i) enter_mutex(mutexes[i]);
    holding = true;
}

void after_fork_in_parent() {
    if (!holding) return;
    for (int i = mutex_count - 1; i >= 0; --i) leave_mutex(mutexes[i]);
    holding = false;
}

void after_fork_in_child() {
    after_fork_in_parent();
    armed = false;
}

}  // namespace

// Finds sqlite's mutex functions in the library that the interpreter's _sqlite3 module loaded,
// and registers the fork handlers, once per process. Where they cannot be found (a build
// without thread safety has no mutexes to hold) nothing is registered.
void resolve() {
    if (resolved) return;
    resolved = true;
    void* library = nullptr;
    try {
        py::object module = py::module_::import("_sqlite3");
        py::object file = corvel::attr_or(module, "__file__", py::none());
        if (file.is_none()) {
            // Built into the interpreter: its symbols are the program's own.
            library = dlopen(nullptr, RTLD_LAZY);
        } else {
            py::bytes path = global(kOs).attr("fsencode")(file);
            library = dlopen(std::string(path).c_str(), RTLD_LAZY | RTLD_NOLOAD);
        }
    } catch (py::error_already_set& e) {
        // No such module, or none that says where it was loaded from: nothing to hold. An
        // interrupt goes on, and the next writer looks again.
        if (!e.matches(PyExc_Exception)) {
            resolved = false;
            throw;
        }
        return;
    }
    if (library == nullptr) return;
    // Looked up through the module's own handle: its dependencies, never the global scope.
    auto alloc = reinterpret_cast<MutexAlloc>(dlsym(library, "sqlite3_mutex_alloc"));
    auto enter = reinterpret_cast<MutexCall>(dlsym(library, "sqlite3_mutex_enter"));
    auto leave = reinterpret_cast<MutexCall>(dlsym(library, "sqlite3_mutex_leave"));
    auto threadsafe = reinterpret_cast<IntCall>(dlsym(library, "sqlite3_threadsafe"));
    auto version = reinterpret_cast<IntCall>(dlsym(library, "sqlite3_libversion_number"));
    errstr = reinterpret_cast<ErrorText>(dlsym(library, "sqlite3_errstr"));
    if (!alloc || !enter || !leave || !threadsafe || !version || threadsafe() == 0) return;
    const int number = version();
    int count = 0;
    for (int id : kTakingOrder) {
        if (id >= kFirstVfsMutex && number < kVfsMutexesSince) continue;
        void* mutex = alloc(id);
        if (mutex != nullptr) mutexes[count++] = mutex;
    }
    enter_mutex = enter;
    leave_mutex = leave;
    mutex_count = count;
    if (pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child) != 0) {
        mutex_count = 0;
    }
}

const char* error_text(int code) { return errstr == nullptr ? nullptr : errstr(code); }

Armed::Armed() { armed = true; }

Armed::~Armed() { armed = false; }

}  // namespace sqlite_fork

}  // namespace corvel_graph_node

// A thread that the interpreter ends while it finalises stops at the first frame of this
// package's code that the end reaches, and stays there until the process exits.
//
// CPython 3.11 ends a daemon thread that asks for the interpreter's lock once finalisation has
// begun with pthread_exit, whose forced unwind runs the clean-up of every C++ frame on the
// thread's stack. Every such clean-up here may drop a Python object (a pybind11 temporary, a
// bound method, a call's argument tuple) or call Python, which that thread may no longer do: it
// does not hold the interpreter, and the finalising thread is freeing the very objects. So the
// unwind is stopped before it runs any clean-up of ours, as later versions of the interpreter
// stop such a thread themselves: the thread sleeps, its frames and everything they hold stay as
// they are (nothing that other threads may still point at is freed), and the process exits
// around it. Every module is linked with --wrap=__gxx_personality_v0, so the C++ runtime's
// personality routine, asked about each of our frames as an unwind passes, is asked here first.
#include <corvel/support/pybind.hpp>

#include <unistd.h>
#include <unwind.h>

extern "C" {

_Unwind_Reason_Code __real___gxx_personality_v0(int version, _Unwind_Action actions,
                                                _Unwind_Exception_Class exception_class,
                                                _Unwind_Exception* exception,
                                                _Unwind_Context* context);

_Unwind_Reason_Code __wrap___gxx_personality_v0(int version, _Unwind_Action actions,
                                                _Unwind_Exception_Class exception_class,
                                                _Unwind_Exception* exception,
                                                _Unwind_Context* context) {
    // A forced unwind is a thread's end (no exception); while the interpreter finalises, the
    // only threads it ends are those it ends itself. The finalising thread is never ended.
    if ((actions & _UA_FORCE_UNWIND) != 0 && _Py_IsFinalizing()) {
        for (;;) pause();
    }
    return __real___gxx_personality_v0(version, actions, exception_class, exception, context);
}

}  // extern "C"

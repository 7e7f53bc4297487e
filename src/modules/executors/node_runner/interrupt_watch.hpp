// Internal header of the module corvel_core.executors.node_runner.run_routines: the watch that
// takes an interrupt as the end of a run in the kernel's shell, wherever in the run it lands
// (interrupt_watch.cpp).
//
// IPython swallows a KeyboardInterrupt that lands in one of its event hooks, and keeps one that
// lands while it compiles a statement as an error "before execution"; one that lands in the
// run's own steps (the namespace reset, the tap put in place or taken away) would leave them
// half done. So, for the length of a run on the main thread, the interrupt's Python handler is
// wrapped: it notes every interrupt, passes it on (as the kernel's handler makes it, a
// KeyboardInterrupt) only while the shell runs code, and holds it back elsewhere; the run ends
// as an interrupt when one was noted.
#pragma once

#include <corvel/support/pybind.hpp>

#include <corvel/support/names.hpp>

namespace corvel_run_routines {

// The signal module's C core: its getsignal and signal take and give a handler as it is. The
// signal module's own wrappers turn each into an enum first, which for a callable handler
// raises and catches a ValueError, several microseconds on every run.
inline const corvel::Name kSignal{"_signal"};
// The module function that stands as the interrupt's handler while a run is watched.
inline const corvel::Name kNoteInterrupt{"_note_interrupt"};

class InterruptWatch {
  public:
    // Watches only on the interpreter's main thread, the one that runs signal handlers, and
    // only while a Python handler takes the interrupt (an ignored or default SIGINT stays so).
    // An interrupt already pending raises here, before anything of the run has changed.
    InterruptWatch();
    // Stops watching if stop() did not (a run that an error ended).
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    // The handler goes back, unless the run's code put another one in place. An interrupt
    // still pending is noted first.
    void stop();
    // Whether an interrupt reached the run.
    bool seen() const { return seen_; }

    // For its length an interrupt reaches the code that runs (the shell's run of a cell).
    class Passing {
      public:
        explicit Passing(InterruptWatch* watch) : watch_(watch) {
            if (watch_) watch_->passing_ = true;
        }
        ~Passing() {
            if (watch_) watch_->passing_ = false;
        }
        Passing(const Passing&) = delete;
        Passing& operator=(const Passing&) = delete;

      private:
        InterruptWatch* watch_;
    };

    // The handler: notes the interrupt for the watched runs, from the innermost out, and passes
    // it on as far as they let it through.
    static py::object note(py::object signum, py::object frame);

  private:
    bool watching_ = false;
    bool passing_ = false;
    bool seen_ = false;
    py::object previous_;
    InterruptWatch* outer_ = nullptr;
};

}  // namespace corvel_run_routines

// Deadlines and waits on the steady clock, from the seconds (floats) that Python speaks in.
#pragma once

#include <chrono>

namespace corvel {

using SteadyClock = std::chrono::steady_clock;

// `seconds` as a steady-clock duration, rounded toward zero.
inline SteadyClock::duration steady_span(double seconds) {
    return std::chrono::duration_cast<SteadyClock::duration>(
        std::chrono::duration<double>(seconds));
}

// The moment `seconds` from now.
inline SteadyClock::time_point deadline_after(double seconds) {
    return SteadyClock::now() + steady_span(seconds);
}

}  // namespace corvel

// Deadlines and waits on the steady clock, from the seconds (floats) that Python speaks in.
// Both saturate: the longest wait that threading accepts (threading.TIMEOUT_MAX, about 292
// years) is as many nanoseconds as the clock can count at all, so added to the clock's reading
// it would wrap around into the past and end the wait at once.
#pragma once

#include <chrono>

namespace corvel {

using SteadyClock = std::chrono::steady_clock;

// `seconds` as a steady-clock duration, rounded toward zero; at most the longest one.
inline SteadyClock::duration steady_span(double seconds) {
    if (seconds >= std::chrono::duration<double>(SteadyClock::duration::max()).count()) {
        return SteadyClock::duration::max();
    }
    return std::chrono::duration_cast<SteadyClock::duration>(
        std::chrono::duration<double>(seconds));
}

// The moment `seconds` after `from` (by default now); at most the clock's last moment.
inline SteadyClock::time_point deadline_after(double seconds,
                                              SteadyClock::time_point from = SteadyClock::now()) {
    const SteadyClock::duration span = steady_span(seconds);
    if (span > SteadyClock::time_point::max() - from) return SteadyClock::time_point::max();
    return from + span;
}

}  // namespace corvel

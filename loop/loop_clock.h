// The clock the logger's loop runs on, and the one way seconds from the options become a
// point on it.
#pragma once

#include <algorithm>
#include <chrono>

using LoopClock = std::chrono::steady_clock;

// Seconds beyond this (about 31 years) mean "for ever" to no one and would overflow the
// clocks' integer ticks: the options refuse more, and conversions saturate here as well.
constexpr double kLongestSeconds = 1e9;

inline LoopClock::time_point after(LoopClock::time_point start, double seconds) {
    return start + std::chrono::duration_cast<LoopClock::duration>(
                       std::chrono::duration<double>(std::clamp(seconds, 0.0, kLongestSeconds)));
}

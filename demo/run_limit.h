// The watchdog's judgement of a run's time limit, apart from its clock and its sleeps.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <string>

struct OvertimeDecision {
    bool stop = false;
    double elapsed = 0.0;  // seconds since the start; 0 when no limit is armed
};

// Seconds from `start` to `now`, microseconds included.
double elapsedSeconds(const timeval& start, const timeval& now);

// A limit of 0 is not armed and never stops a run; any other limit stops it once the
// elapsed time is strictly greater, so a negative one stops it at the first check.
OvertimeDecision decideOvertime(std::int32_t limit, const timeval& start, const timeval& now);

// As a stream prints a double by default (six significant digits, no trailing zeros),
// without touching any stream's format flags.
std::string formatElapsed(double seconds);

/*
 * Measures a run's elapsed time and judges it against the limit; the caller supplies both times.
 */
#include "demo/run_limit.h"

#include <cstdio>

double elapsedSeconds(const timeval& start, const timeval& now) {
    // The microsecond part may be negative: from 10.9 s to 12.1 s it is 2 - 0.8 = 1.2.
    return static_cast<double>(now.tv_sec - start.tv_sec) +
           static_cast<double>(now.tv_usec - start.tv_usec) / 1000000;
}

OvertimeDecision decideOvertime(std::int32_t limit, const timeval& start, const timeval& now) {
    OvertimeDecision decision;
    if (limit == 0) return decision;
    decision.elapsed = elapsedSeconds(start, now);
    decision.stop = decision.elapsed > static_cast<double>(limit);
    return decision;
}

std::string formatElapsed(double seconds) {
    char text[32];
    const int length = std::snprintf(text, sizeof text, "%.6g", seconds);
    return std::string(text, length > 0 ? static_cast<std::size_t>(length) : 0);
}

// A poll time-out in milliseconds until a deadline.
#pragma once

#include <algorithm>
#include <chrono>

// Rounded up, so that the loop does not wake a moment too early and spin; at most a minute.
inline int millisecondsUntil(std::chrono::steady_clock::time_point deadline,
                             std::chrono::steady_clock::time_point now) {
    if (deadline <= now) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    return static_cast<int>(std::min<long long>(ms + 1, 60000));
}

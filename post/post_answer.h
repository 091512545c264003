// What one attempt to post a batch came to, and what it means: delivered, to be tried again,
// or refused by the receiver. Pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct PostAnswer {
    long status = 0;      // the HTTP status; 0 when none came (no connection, a time-out)
    std::string failure;  // why none came, one line
    std::optional<std::chrono::milliseconds> retryAfter;  // the answer's Retry-After
    std::string body;                                     // the answer's first bytes
};

enum class PostVerdict {
    Delivered,  // any 2xx
    Retry,      // no answer, 408, 429 or 5xx: the same batch again after a wait
    Refused,    // any other status: the receiver will not take this batch
};

PostVerdict judge(long status);

// A Retry-After value (delay-seconds or an IMF-fixdate, RFC 9110) as a wait from `nowUnix`
// (seconds since the epoch); none when it is neither. A date in the past waits nothing.
std::optional<std::chrono::milliseconds> parseRetryAfter(std::string_view value,
                                                         std::int64_t nowUnix);

// At most `max` bytes of an answer's body for a line on standard error: line ends, tabs and
// other control bytes become blanks, so that the answer cannot break or forge lines.
std::string answerExcerpt(std::string_view body, std::size_t max = 200);

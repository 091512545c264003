/*
 * Turns the parts of an HTTP answer into what the sender needs: a verdict from the status, a wait
 * from Retry-After and a printable piece of the body. The functions share no state, and the
 * current time is passed in.
 */
#include "post/post_answer.h"

#include <ctime>

PostVerdict judge(long status) {
    if (status >= 200 && status <= 299) return PostVerdict::Delivered;
    if (status == 0 || status == 408 || status == 429 || (status >= 500 && status <= 599)) {
        return PostVerdict::Retry;
    }
    // Redirects and other 4xx statuses end up here too.
    return PostVerdict::Refused;
}

std::optional<std::chrono::milliseconds> parseRetryAfter(std::string_view value,
                                                         std::int64_t nowUnix) {
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    if (value.empty()) return std::nullopt;
    // A sign or a decimal point is no digit, so "-5" goes on to the date parser and yields
    // nothing.
    if (value.find_first_not_of("0123456789") == std::string_view::npos) {
        // Past about 31 years the wait is "never" to anyone; the caller bounds it far lower.
        if (value.size() > 9) return std::chrono::milliseconds(std::int64_t(999999999) * 1000);
        std::int64_t seconds = 0;
        for (char c : value) seconds = seconds * 10 + (c - '0');
        return std::chrono::milliseconds(seconds * 1000);
    }
    // Sun, 06 Nov 1994 08:49:37 GMT: the one date form a sender must use.
    const std::string text(value);
    std::tm tm{};
    const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    // Text left over after the date makes the value invalid.
    if (end == nullptr || *end != '\0') return std::nullopt;
    // timegm reads the fields as UTC; mktime would shift the wait by the local offset.
    const std::int64_t at = ::timegm(&tm);
    return std::chrono::milliseconds(at > nowUnix ? (at - nowUnix) * 1000 : 0);
}

std::string answerExcerpt(std::string_view body, std::size_t max) {
    std::string text(body.substr(0, max));
    for (char& c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) c = ' ';
    }
    return text;
}

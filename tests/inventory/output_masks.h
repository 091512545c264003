// Masks the numbers of console output that vary from run to run (the start time's
// seconds, the watchdog's elapsed time), so the rest can be compared exactly.
#pragma once

#include <string>
#include <vector>

namespace masks {

inline bool isNumberChar(char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == '+' || c == '-';
}

// Replaces every number that starts right after `marker` and ends right before `suffix`;
// the number is appended to `found`. A marker of "" means the start of a line.
inline std::string maskNumber(const std::string& text, const std::string& marker,
                              const std::string& suffix, const std::string& placeholder,
                              std::vector<std::string>& found) {
    std::string result;
    std::string::size_type copied = 0;
    for (std::string::size_type at = 0; at <= text.size(); ++at) {
        std::string::size_type start;
        if (marker.empty()) {
            if (at != 0 && text[at - 1] != '\n') continue;
            start = at;
        } else {
            if (text.compare(at, marker.size(), marker) != 0) continue;
            start = at + marker.size();
        }
        std::string::size_type end = start;
        while (end < text.size() && isNumberChar(text[end])) ++end;
        if (end == start || text.compare(end, suffix.size(), suffix) != 0) continue;
        found.push_back(text.substr(start, end - start));
        result.append(text, copied, start - copied);
        result += placeholder;
        copied = end;
        at = end - 1;
    }
    result.append(text, copied, std::string::npos);
    return result;
}

// The watchdog's "<elapsed> # " at the start of a line.
inline std::string maskElapsed(const std::string& text, std::vector<double>& elapsed) {
    std::vector<std::string> found;
    std::string masked = maskNumber(text, "", " # ", "<elapsed>", found);
    for (const auto& number : found) elapsed.push_back(std::stod(number));
    return masked;
}

}  // namespace masks

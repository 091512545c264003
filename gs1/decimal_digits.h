// Unsigned integers as decimal digits and back, without the standard streams or
// allocation: the decoder writes them into fixed buffers, the encoder reads them out of
// URI components.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace gs1 {

// 10^0 .. 10^19: every power of ten below 2^64.
inline constexpr std::uint64_t kPowersOfTen[20] = {1ull,
                                                   10ull,
                                                   100ull,
                                                   1000ull,
                                                   10000ull,
                                                   100000ull,
                                                   1000000ull,
                                                   10000000ull,
                                                   100000000ull,
                                                   1000000000ull,
                                                   10000000000ull,
                                                   100000000000ull,
                                                   1000000000000ull,
                                                   10000000000000ull,
                                                   100000000000000ull,
                                                   1000000000000000ull,
                                                   10000000000000000ull,
                                                   100000000000000000ull,
                                                   1000000000000000000ull,
                                                   10000000000000000000ull};

// True when `value` can be written with at most `digits` decimal digits.
inline bool fitsDigits(std::uint64_t value, unsigned digits) {
    return digits >= 20 || value < kPowersOfTen[digits];
}

// Exactly `width` digits, zero-padded on the left; `value` must fit them.
inline void writePadded(std::uint64_t value, unsigned width, char* out) {
    for (unsigned i = width; i-- > 0;) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

// The digits with no leading zero ("0" for zero); their count, at most 20.
inline std::size_t writeInteger(std::uint64_t value, char* out) {
    char reversed[20];
    std::size_t count = 0;
    do {
        reversed[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (std::size_t i = 0; i < count; ++i) out[i] = reversed[count - 1 - i];
    return count;
}

inline bool isDigits(std::string_view text) {
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// The value of 1 to 19 decimal digits; false for anything else.
inline bool parseDigits(std::string_view text, std::uint64_t& value) {
    if (text.empty() || text.size() > 19 || !isDigits(text)) return false;
    value = 0;
    for (char c : text) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    return true;
}

}  // namespace gs1

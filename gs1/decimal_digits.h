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

namespace digits_detail {

// "00" to "99", so that each division by 100 gives two digits.
struct DigitPairs {
    char pairs[200];
    constexpr DigitPairs() : pairs() {
        for (int i = 0; i < 100; ++i) {
            pairs[2 * i] = static_cast<char>('0' + i / 10);
            pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
        }
    }
};
inline constexpr DigitPairs kDigitPairs;

}  // namespace digits_detail

// Exactly `width` digits, zero-padded on the left; `value` must fit them. Eight digits at a
// time in 32 bits, whose divisions are cheaper than those of 64.
inline void writePadded(std::uint64_t value, unsigned width, char* out) {
    while (width > 8) {
        auto low = static_cast<std::uint32_t>(value % 100000000u);
        value /= 100000000u;
        width -= 8;
        for (unsigned i = width + 8; i > width; i -= 2) {
            const char* pair = digits_detail::kDigitPairs.pairs + 2 * (low % 100);
            low /= 100;
            out[i - 2] = pair[0];
            out[i - 1] = pair[1];
        }
    }
    auto rest = static_cast<std::uint32_t>(value);
    while (width >= 2) {
        const char* pair = digits_detail::kDigitPairs.pairs + 2 * (rest % 100);
        rest /= 100;
        width -= 2;
        out[width] = pair[0];
        out[width + 1] = pair[1];
    }
    if (width == 1) out[0] = static_cast<char>('0' + rest);
}

// How many digits `value` has without leading zeros (1 for zero): from its bit length, which
// leaves two candidates, then one comparison.
inline unsigned digitCount(std::uint64_t value) {
    value |= 1;  // counts the same digits, and zero as one
    const auto bits = static_cast<unsigned>(64 - __builtin_clzll(value));
    const unsigned guess = (bits * 1233) >> 12;  // 1233 / 4096 is just above log10(2)
    return guess + (value >= kPowersOfTen[guess] ? 1 : 0);
}

// The digits with no leading zero ("0" for zero); their count, at most 20.
inline std::size_t writeInteger(std::uint64_t value, char* out) {
    const unsigned count = digitCount(value);
    writePadded(value, count, out);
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

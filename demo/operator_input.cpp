/*
 * Turns typed words into numbers and antenna masks and waits for the stop key. Number text that
 * cannot be used becomes 0 instead of an error.
 */
#include "demo/operator_input.h"

#include <istream>
#include <limits>

#include "protocol/hex_codec.h"

std::int32_t parseOperatorNumber(const std::string& word) {
    std::string::size_type i = 0;
    bool negative = false;
    if (i < word.size() && (word[i] == '+' || word[i] == '-')) {
        negative = word[i] == '-';
        ++i;
    }
    // One past the largest magnitude, so that the digit loop can stop before it overflows.
    constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 2;
    std::int64_t magnitude = 0;
    bool anyDigit = false;
    for (; i < word.size() && word[i] >= '0' && word[i] <= '9'; ++i) {
        anyDigit = true;
        magnitude = magnitude * 10 + (word[i] - '0');
        // Checked after each digit, so the product stays far inside 64 bits. 2147483648 still
        // passes, because its negative is valid.
        if (magnitude >= kLimit) return 0;
    }
    if (!anyDigit) return 0;
    const std::int64_t value = negative ? -magnitude : magnitude;
    // Here 2147483648 is refused, while -2147483648 is kept.
    if (value > std::numeric_limits<std::int32_t>::max() ||
        value < std::numeric_limits<std::int32_t>::min()) {
        return 0;
    }
    return static_cast<std::int32_t>(value);
}

bool isAntennaString(const std::string& word) {
    return word.size() == 8 && word.find_first_not_of("01") == std::string::npos;
}

std::int32_t antennaMask(const std::string& antennas) {
    // Reversing puts antenna 1 in the lowest bit: "10100000" becomes "00000101", which is 5.
    return BinaryToInt(reverse_binary_string(antennas));
}

bool waitForStopKey(std::istream& in) {
    char c;
    while (in.get(c)) {
        if (c == 's' || c == 'S') return true;
    }
    return false;
}

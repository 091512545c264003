/*
 * Checks and sums the digits in one pass from the right.
 */
#include "gs1/check_digit.h"

namespace gs1 {

int checkDigit(std::string_view digits) {
    if (digits.empty()) return -1;
    unsigned sum = 0;
    unsigned weight = 3;
    for (std::size_t i = digits.size(); i-- > 0;) {
        const char c = digits[i];
        if (c < '0' || c > '9') return -1;
        sum += weight * static_cast<unsigned>(c - '0');
        weight = 4 - weight;
    }
    // A sum of 20 gives 10, which the outer % 10 turns into 0.
    return static_cast<int>((10 - sum % 10) % 10);
}

}  // namespace gs1

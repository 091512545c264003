/*
 * Checks a typed GTIN's length, digits and check digit in turn, then widens it to 14 digits.
 */
#include "gs1/gtin.h"

#include "gs1/check_digit.h"
#include "gs1/decimal_digits.h"

namespace gs1 {

bool normalizeGtin(std::string_view text, std::string& gtin14, std::string& error) {
    const std::size_t n = text.size();
    if (n != 8 && n != 12 && n != 13 && n != 14) {
        error = "a GTIN has 8, 12, 13 or 14 digits, not " + std::to_string(n);
        return false;
    }
    if (!isDigits(text)) {
        error = "a GTIN holds only the digits 0-9";
        return false;
    }
    const int expected = checkDigit(text.substr(0, n - 1));
    if (text[n - 1] - '0' != expected) {
        error = "wrong GTIN check digit " + std::string(1, text[n - 1]) + ", expected " +
                std::to_string(expected);
        return false;
    }
    // Zeros on the left leave the check digit valid, as its weights count from the right: 12
    // digits get two zeros, 14 none.
    gtin14.assign(14 - n, '0');
    gtin14.append(text);
    return true;
}

}  // namespace gs1

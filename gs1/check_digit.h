// The GS1 mod-10 check digit that closes a GTIN, SSCC, GLN, GRAI, GDTI, GSRN or GCN.
#pragma once

#include <cstddef>
#include <string_view>

namespace gs1 {

// The check digit for `digits` (the key without its check digit): weights 3 and 1
// alternate from the rightmost digit, which has weight 3. -1 when `digits` is empty or
// holds anything but decimal digits.
int checkDigit(std::string_view digits);

// The same for `length` characters known to be digits, as the decoder writes them.
inline int checkDigitOfDigits(const char* digits, std::size_t length) {
    unsigned tripled = 0;  // the rightmost digit and every second one to its left
    unsigned single = 0;
    std::size_t i = length;
    for (; i >= 2; i -= 2) {
        tripled += static_cast<unsigned>(digits[i - 1] - '0');
        single += static_cast<unsigned>(digits[i - 2] - '0');
    }
    if (i == 1) tripled += static_cast<unsigned>(digits[0] - '0');
    return static_cast<int>((10 - (3 * tripled + single) % 10) % 10);
}

}  // namespace gs1

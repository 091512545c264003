// The GS1 mod-10 check digit that closes a GTIN, SSCC, GLN, GRAI, GDTI, GSRN or GCN.
#pragma once

#include <string_view>

namespace gs1 {

// The check digit for `digits` (the key without its check digit): weights 3 and 1
// alternate from the rightmost digit, which has weight 3. -1 when `digits` is empty or
// holds anything but decimal digits.
int checkDigit(std::string_view digits);

}  // namespace gs1

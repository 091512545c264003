// A GTIN as a user types it (GTIN-8, -12, -13 or -14) in the 14-digit form that an SGTIN's
// element string and EpcIdentity::gtin() carry, so that the two can be compared.
#pragma once

#include <string>
#include <string_view>

namespace gs1 {

// `gtin14` is `text` zero-padded on the left to 14 digits. False, with a short reason in
// `error`, unless `text` is 8, 12, 13 or 14 decimal digits ending in their check digit.
bool normalizeGtin(std::string_view text, std::string& gtin14, std::string& error);

}  // namespace gs1

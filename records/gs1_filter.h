// --gtin and --company-prefix: whether a read's EPC is a GS1 EPC of one of the given GTINs or
// company prefixes. They run before the tag table numbers the read, so for every read, and
// decoding every read would cost more than the rest of its path: the given values are turned
// once into the bits they take in an EPC, and a read is compared on its bits. An SGTIN-96,
// the common case, is then also checked to be decodable on its bits; a match of another
// scheme is confirmed by the decoder. Pure.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gs1/epc_identity.h"

class Gs1Filter {
  public:
    enum class Kind {
        Gtin,           // SGTIN-96 and SGTIN-198 of one of the GTINs (14 digits, valid)
        CompanyPrefix,  // any scheme with a company prefix, one of these (6 to 12 digits)
    };
    Gs1Filter(Kind kind, const std::vector<std::string>& values);

    // True exactly when gs1::decodeEpc decodes the EPC and its GTIN (or company prefix) is
    // one of the values.
    bool matches(std::uint16_t pc, std::string_view epc) const;

  private:
    static constexpr unsigned kPartitions = 7;
    bool confirm(std::uint16_t pc, std::string_view epc) const;

    Kind kind_;
    // Per partition value, the bits that follow it in an EPC of a match: with GTINs the
    // company prefix and indicator-and-item-reference (44 bits), with company prefixes the
    // company prefix alone.
    std::array<std::vector<std::uint64_t>, kPartitions> keys_;
    // Room for the decoder when it confirms a match; the filter runs on the loop's thread only.
    mutable gs1::EpcIdentity scratch_;
};

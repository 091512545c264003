// A GS1 identity decoded from an EPC (decodeEpc in gs1/epc_decoder.h), with the texts the
// logger writes out: the pure identity URI, the tag URI, the GS1 element string, the company
// prefix and the GTIN. Everything sits in the object itself, so that decoding a read and
// appending its texts to the caller's strings allocates nothing once those strings have
// grown to size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "gs1/epc_scheme.h"

namespace gs1 {

class EpcIdentity {
  public:
    // Empty until decodeEpc fills it: an empty identity appends nothing.
    bool empty() const { return fieldCount_ == 0; }

    EpcScheme scheme() const { return scheme_; }
    // As in the tag URI: "sgtin-96", "sscc-96", "gid-96", ...
    std::string_view schemeName() const { return gs1::schemeName(scheme_); }

    // Every scheme but GID-96 carries a 3-bit filter value.
    bool hasFilter() const { return !empty() && scheme_ != EpcScheme::kGid96; }
    unsigned filter() const { return filter_; }

    // The digits of the GS1 company prefix; empty for GID-96, which has none.
    std::string_view companyPrefix() const;
    // The 14 digits of the GTIN, check digit included; empty for anything but an SGTIN.
    std::string_view gtin() const;

    // The fields of the pure identity URI in its order, characters unescaped: company prefix,
    // then the reference (item reference, serial reference, ...), then the serial or extension
    // where the scheme has one. GID-96: manager number, object class, serial.
    std::size_t fieldCount() const { return fieldCount_; }
    std::string_view field(std::size_t index) const;

    // urn:epc:id:sgtin:0614141.812345.6789
    void appendPureUri(std::string& out) const;
    // urn:epc:tag:sgtin-96:3.0614141.812345.6789 (GID-96 has no filter value in front)
    void appendTagUri(std::string& out) const;
    // (01)80614141123458(21)6789; GID-96 has none, and appends nothing.
    bool hasElementString() const { return !empty() && scheme_ != EpcScheme::kGid96; }
    void appendElementString(std::string& out) const;

  private:
    friend class EpcDecoder;

    // Each field has a fixed place in text_, room for its longest text: a 12-digit company
    // prefix, a 24-character asset reference, a 20-character serial, an 18-digit key.
    static constexpr std::uint8_t kFieldOffsets[3] = {0, 12, 36};
    static constexpr std::uint8_t kKeyOffset = 56;
    static constexpr std::size_t kTextSize = 74;

    std::string_view key() const { return {text_ + kKeyOffset, keyLength_}; }

    EpcScheme scheme_ = EpcScheme::kSgtin96;
    std::uint8_t filter_ = 0;
    std::uint8_t fieldCount_ = 0;
    std::uint8_t fieldLengths_[3] = {0, 0, 0};
    // The GS1 key with its check digit: GTIN-14, SSCC-18, GLN, GRAI, GSRN, GDTI or GCN.
    std::uint8_t keyLength_ = 0;
    char text_[kTextSize] = {};
};

}  // namespace gs1

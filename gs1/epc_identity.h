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
    std::string_view companyPrefix() const {
        return scheme_ == EpcScheme::kGid96 ? std::string_view() : field(0);
    }
    // The 14 digits of the GTIN, check digit included; empty for anything but an SGTIN.
    std::string_view gtin() const {
        return layoutOf(scheme_).family == EpcFamily::kSgtin ? key() : std::string_view();
    }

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

    // Texts are put together with copies of this fixed size, which compile to a few moves
    // where a copy of the exact length would call memcpy; every buffer copied from has this
    // much room behind its text.
    static constexpr std::size_t kChunk = 32;
    // The fields as the URIs write them, dot-separated: a 12-digit company prefix and a GIAI's
    // 24-character asset reference, every character escaped, fit.
    static constexpr std::size_t kBodySize = 96;

    std::string_view key() const { return {key_, keyLength_}; }

    EpcScheme scheme_ = EpcScheme::kSgtin96;
    std::uint8_t filter_ = 0;
    std::uint8_t fieldCount_ = 0;
    std::uint8_t bodyLength_ = 0;
    std::uint8_t fieldOffsets_[3] = {0, 0, 0};
    std::uint8_t fieldLengths_[3] = {0, 0, 0};
    // The last field unescaped, when escapes made its URI form differ.
    bool lastIsEscaped_ = false;
    std::uint8_t unescapedLength_ = 0;
    // The GS1 key with its check digit: GTIN-14, SSCC-18, GLN, GRAI, GSRN, GDTI or GCN.
    std::uint8_t keyLength_ = 0;
    char body_[kBodySize + kChunk] = {};
    char unescaped_[kChunk] = {};
    char key_[kChunk] = {};
};

}  // namespace gs1

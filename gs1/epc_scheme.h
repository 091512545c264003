// The EPC schemes this room decodes and encodes, and the layout of each one's binary
// encoding: its header byte, its length in bits, its names in the URIs and how its fields
// are coded.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gs1/partition_table.h"

namespace gs1 {

enum class EpcScheme : std::uint8_t {
    kSgtin96,
    kSgtin198,
    kSscc96,
    kSgln96,
    kSgln195,
    kGrai96,
    kGrai170,
    kGiai96,
    kGiai202,
    kGsrn96,
    kGdti96,
    kGdti174,
    kSgcn96,
    kCpi96,
    kGid96,
};
constexpr std::size_t kSchemeCount = 15;

// The GS1 key a scheme carries, which decides its pure identity URI and element string.
enum class EpcFamily : std::uint8_t {
    kSgtin,
    kSscc,
    kSgln,
    kGrai,
    kGiai,
    kGsrn,
    kGdti,
    kSgcn,
    kCpi,
    kGid,
};

// How the field behind the company prefix is coded.
enum class ReferenceCoding : std::uint8_t {
    kPadded,    // exactly the partition's digits, leading zeros included
    kUnpadded,  // an integer of at most the partition's digits, written without leading zeros
    kString,    // 7-bit characters of the AI 82 set, at most the partition's count
};

// How the field after the partition's two fields is coded.
enum class SerialCoding : std::uint8_t {
    kNone,           // reserved bits, all zero
    kInteger,        // an integer written without leading zeros
    kString,         // 7-bit characters of the AI 82 set
    kNumericString,  // digits whose leading zeros count: "1" and the digits, as an integer
};

struct SchemeLayout {
    EpcScheme scheme;
    EpcFamily family;
    std::uint8_t header;
    std::uint16_t bits;
    std::string_view name;             // in the tag URI: "sgtin-96"
    std::string_view pureName;         // in the pure identity URI: "sgtin"
    const PartitionTable* partitions;  // null for GID-96, which has none
    ReferenceCoding reference;
    SerialCoding serial;
    std::uint8_t serialBits;   // with kNone, the reserved bits
    std::uint8_t serialChars;  // with kString, the most characters; kNumericString, digits
    // What the fields are called in the reasons the encoder gives.
    std::string_view referenceName;
    std::string_view serialName;
};

// A GID-96's fields, which have no partition.
constexpr unsigned kGidManagerBits = 28;
constexpr unsigned kGidClassBits = 24;
constexpr unsigned kGidSerialBits = 36;

// Header, filter and partition; GID-96 has only the header.
constexpr unsigned kHeaderBits = 8;
constexpr unsigned kFilterBits = 3;
constexpr unsigned kPartitionBits = 3;

// The longest encoding (SGTIN-198, SGLN-195, GIAI-202) in whole 16-bit words.
constexpr std::size_t kMaxEpcBytes = 26;

namespace scheme_detail {

using RC = ReferenceCoding;
using SC = SerialCoding;
using F = EpcFamily;

// In EpcScheme order.
inline constexpr std::array<SchemeLayout, kSchemeCount> kLayouts = {{
    {EpcScheme::kSgtin96, F::kSgtin, 0x30, 96, "sgtin-96", "sgtin", &kSgtinPartitions, RC::kPadded,
     SC::kInteger, 38, 0, "indicator digit and item reference", "serial"},
    {EpcScheme::kSgtin198, F::kSgtin, 0x36, 198, "sgtin-198", "sgtin", &kSgtinPartitions,
     RC::kPadded, SC::kString, 140, 20, "indicator digit and item reference", "serial"},
    {EpcScheme::kSscc96, F::kSscc, 0x31, 96, "sscc-96", "sscc", &kSsccPartitions, RC::kPadded,
     SC::kNone, 24, 0, "extension digit and serial reference", ""},
    {EpcScheme::kSgln96, F::kSgln, 0x32, 96, "sgln-96", "sgln", &kSglnPartitions, RC::kPadded,
     SC::kInteger, 41, 0, "location reference", "extension"},
    {EpcScheme::kSgln195, F::kSgln, 0x39, 195, "sgln-195", "sgln", &kSglnPartitions, RC::kPadded,
     SC::kString, 140, 20, "location reference", "extension"},
    {EpcScheme::kGrai96, F::kGrai, 0x33, 96, "grai-96", "grai", &kGraiPartitions, RC::kPadded,
     SC::kInteger, 38, 0, "asset type", "serial"},
    {EpcScheme::kGrai170, F::kGrai, 0x37, 170, "grai-170", "grai", &kGraiPartitions, RC::kPadded,
     SC::kString, 112, 16, "asset type", "serial"},
    {EpcScheme::kGiai96, F::kGiai, 0x34, 96, "giai-96", "giai", &kGiai96Partitions, RC::kUnpadded,
     SC::kNone, 0, 0, "individual asset reference", ""},
    {EpcScheme::kGiai202, F::kGiai, 0x38, 202, "giai-202", "giai", &kGiai202Partitions, RC::kString,
     SC::kNone, 0, 0, "individual asset reference", ""},
    {EpcScheme::kGsrn96, F::kGsrn, 0x2D, 96, "gsrn-96", "gsrn", &kSsccPartitions, RC::kPadded,
     SC::kNone, 24, 0, "service reference", ""},
    {EpcScheme::kGdti96, F::kGdti, 0x2C, 96, "gdti-96", "gdti", &kSglnPartitions, RC::kPadded,
     SC::kInteger, 41, 0, "document type", "serial"},
    {EpcScheme::kGdti174, F::kGdti, 0x3E, 174, "gdti-174", "gdti", &kSglnPartitions, RC::kPadded,
     SC::kString, 119, 17, "document type", "serial"},
    {EpcScheme::kSgcn96, F::kSgcn, 0x3F, 96, "sgcn-96", "sgcn", &kSglnPartitions, RC::kPadded,
     SC::kNumericString, 41, 12, "coupon reference", "serial component"},
    {EpcScheme::kCpi96, F::kCpi, 0x3C, 96, "cpi-96", "cpi", &kCpi96Partitions, RC::kUnpadded,
     SC::kInteger, 31, 0, "component/part reference", "serial"},
    {EpcScheme::kGid96, F::kGid, 0x35, 96, "gid-96", "gid", nullptr, RC::kPadded, SC::kInteger,
     kGidSerialBits, 0, "object class", "serial"},
}};

constexpr bool inSchemeOrder() {
    for (std::size_t i = 0; i < kLayouts.size(); ++i) {
        if (static_cast<std::size_t>(kLayouts[i].scheme) != i) return false;
    }
    return true;
}
static_assert(inSchemeOrder(), "layoutOf() indexes the table by scheme");

// Scheme index + 1 for each header byte, 0 for none.
constexpr std::array<std::uint8_t, 256> makeHeaderIndex() {
    std::array<std::uint8_t, 256> index{};
    for (std::size_t i = 0; i < kLayouts.size(); ++i) {
        index[kLayouts[i].header] = static_cast<std::uint8_t>(i + 1);
    }
    return index;
}
inline constexpr std::array<std::uint8_t, 256> kHeaderIndex = makeHeaderIndex();

}  // namespace scheme_detail

// Every scheme's layout, in EpcScheme order.
inline constexpr const std::array<SchemeLayout, kSchemeCount>& kSchemeLayouts =
    scheme_detail::kLayouts;

inline constexpr const SchemeLayout& layoutOf(EpcScheme scheme) {
    return kSchemeLayouts[static_cast<std::size_t>(scheme)];
}

// Null for a header byte of no scheme here.
inline constexpr const SchemeLayout* layoutForHeader(std::uint8_t header) {
    const std::uint8_t index = scheme_detail::kHeaderIndex[header];
    return index == 0 ? nullptr : &kSchemeLayouts[index - 1u];
}

// Null for a name (as in the tag URI) of no scheme here.
const SchemeLayout* layoutForName(std::string_view name);

inline constexpr std::string_view schemeName(EpcScheme scheme) { return layoutOf(scheme).name; }

}  // namespace gs1

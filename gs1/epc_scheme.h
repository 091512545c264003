// The EPC schemes this room decodes and encodes, and the layout of each one's binary
// encoding: its header byte, its length in bits, its names in the URIs and how its fields
// are coded.
#pragma once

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

const SchemeLayout& layoutOf(EpcScheme scheme);
// Null for a header byte of no scheme here.
const SchemeLayout* layoutForHeader(std::uint8_t header);
// Null for a name (as in the tag URI) of no scheme here.
const SchemeLayout* layoutForName(std::string_view name);

inline std::string_view schemeName(EpcScheme scheme) { return layoutOf(scheme).name; }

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

}  // namespace gs1

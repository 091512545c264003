#include "gs1/epc_scheme.h"

#include <array>

namespace gs1 {

namespace {

using RC = ReferenceCoding;
using SC = SerialCoding;
using F = EpcFamily;

// In EpcScheme order.
constexpr std::array<SchemeLayout, kSchemeCount> kLayouts = {{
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
constexpr std::array<std::uint8_t, 256> kHeaderIndex = makeHeaderIndex();

}  // namespace

const SchemeLayout& layoutOf(EpcScheme scheme) {
    return kLayouts[static_cast<std::size_t>(scheme)];
}

const SchemeLayout* layoutForHeader(std::uint8_t header) {
    const std::uint8_t index = kHeaderIndex[header];
    return index == 0 ? nullptr : &kLayouts[index - 1u];
}

const SchemeLayout* layoutForName(std::string_view name) {
    for (const SchemeLayout& layout : kLayouts) {
        if (layout.name == name) return &layout;
    }
    return nullptr;
}

}  // namespace gs1

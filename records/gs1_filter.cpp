#include "records/gs1_filter.h"

#include "gs1/decimal_digits.h"
#include "gs1/epc_decoder.h"
#include "gs1/epc_scheme.h"

namespace {

using gs1::kSgtinPartitions;

// Every partition table gives partition p the same company prefix bits, which is what lets a
// company prefix be compared on the bits of any scheme.
constexpr bool sameCompanyBits() {
    for (const gs1::SchemeLayout& layout : gs1::kSchemeLayouts) {
        if (layout.family == gs1::EpcFamily::kGid) continue;  // the one without a partition
        for (unsigned p = 0; p < gs1::kPartitionCount; ++p) {
            if ((*layout.partitions)[p].companyBits != kSgtinPartitions[p].companyBits ||
                (*layout.partitions)[p].companyDigits != kSgtinPartitions[p].companyDigits) {
                return false;
            }
        }
    }
    return true;
}
static_assert(sameCompanyBits(), "a company prefix takes the same bits in every scheme");

constexpr std::uint8_t kSgtin96Header = 0x30;
constexpr std::uint8_t kSgtin198Header = 0x36;
constexpr std::size_t kBytes96 = 12;
// Header, filter and partition: what comes before the company prefix.
constexpr unsigned kFrontBits = gs1::kHeaderBits + gs1::kFilterBits + gs1::kPartitionBits;
// An SGTIN's company prefix and indicator-and-item-reference.
constexpr unsigned kSgtinKeyBits = 44;

std::uint64_t decimal(std::string_view digits) {
    std::uint64_t value = 0;
    for (char c : digits) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    return value;
}

// The first eight bytes as one number, the first byte highest.
std::uint64_t front(std::string_view epc) {
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        word = word << 8 | static_cast<unsigned char>(epc[i]);
    }
    return word;
}

bool zeroFrom(std::string_view epc, std::size_t at) {
    for (std::size_t i = at; i < epc.size(); ++i) {
        if (epc[i] != 0) return false;
    }
    return true;
}

std::uint64_t lowBits(unsigned count) { return (std::uint64_t{1} << count) - 1; }

}  // namespace

Gs1Filter::Gs1Filter(Kind kind, const std::vector<std::string>& values) : kind_(kind) {
    for (const std::string& value : values) {
        if (kind_ == Kind::Gtin) {
            // The GTIN's indicator digit leads the reference field; the check digit is not
            // encoded.
            for (unsigned p = 0; p < kPartitions; ++p) {
                const gs1::Partition& part = kSgtinPartitions[p];
                const std::string_view gtin(value);
                const std::uint64_t company = decimal(gtin.substr(1, part.companyDigits));
                const std::uint64_t reference = decimal(
                    std::string(1, gtin[0]) +
                    std::string(gtin.substr(1 + part.companyDigits, 12u - part.companyDigits)));
                keys_[p].push_back(company << part.referenceBits | reference);
            }
        } else {
            const unsigned p = gs1::partitionForCompanyDigits(static_cast<unsigned>(value.size()));
            keys_[p].push_back(decimal(value));
        }
    }
}

bool Gs1Filter::matches(std::uint16_t pc, std::string_view epc) const {
    if (epc.size() < kBytes96 || (pc & gs1::kPcToggleBit) != 0) return false;
    const auto header = static_cast<std::uint8_t>(epc[0]);
    const std::uint64_t word = front(epc);
    const auto partition = static_cast<unsigned>(word >> (64 - kFrontBits) & 7);
    if (partition >= kPartitions) return false;
    const gs1::Partition& part = kSgtinPartitions[partition];
    const std::vector<std::uint64_t>& keys = keys_[partition];

    if (kind_ == Kind::Gtin) {
        if (header != kSgtin96Header && header != kSgtin198Header) return false;
        const std::uint64_t key =
            word >> (64 - kFrontBits - kSgtinKeyBits) & lowBits(kSgtinKeyBits);
        bool found = false;
        for (std::uint64_t k : keys) found = found || k == key;
        if (!found) return false;
        // Every SGTIN-96 whose two fields are those of a valid GTIN decodes, its 38-bit serial
        // whatever it is, when nothing follows its 96 bits.
        if (header == kSgtin96Header) return zeroFrom(epc, kBytes96);
        return confirm(pc, epc);
    }

    const gs1::SchemeLayout* layout = gs1::layoutForHeader(header);
    if (layout == nullptr || layout->partitions == nullptr) return false;
    const std::uint64_t company =
        word >> (64 - kFrontBits - part.companyBits) & lowBits(part.companyBits);
    bool found = false;
    for (std::uint64_t k : keys) found = found || k == company;
    if (!found) return false;
    if (header == kSgtin96Header) {
        const std::uint64_t reference =
            word >> (64 - kFrontBits - kSgtinKeyBits) & lowBits(part.referenceBits);
        return gs1::fitsDigits(reference, part.referenceDigits) && zeroFrom(epc, kBytes96);
    }
    return confirm(pc, epc);
}

bool Gs1Filter::confirm(std::uint16_t pc, std::string_view epc) const {
    return gs1::decodeEpc(pc, epc, scratch_);
}

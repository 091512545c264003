/*
 * Tests a read against the RSSI minimum, the two GS1 filters and the hex prefixes in turn, and the
 * first kind that fails rejects it. Prefixes are upper-cased at construction because epcHasPrefix
 * compares with upper-case digits only.
 */
#include "records/read_filter.h"

#include <cctype>

namespace {

constexpr char kDigits[] = "0123456789ABCDEF";

}  // namespace

ReadFilter::ReadFilter(std::vector<std::string> epcPrefixes, std::optional<double> minRssi)
    : prefixes_(std::move(epcPrefixes)), minRssi_(minRssi) {
    // Either case is accepted on the command line; compare in one.
    for (auto& prefix : prefixes_) {
        for (auto& c : prefix) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
}

bool epcHasPrefix(std::string_view epc, std::string_view hexPrefix) {
    // Each EPC byte gives two digits, so 12 bytes match at most 24; a longer prefix would index
    // past the end.
    if (hexPrefix.size() > epc.size() * 2) return false;
    for (std::size_t i = 0; i < hexPrefix.size(); ++i) {
        const auto byte = static_cast<unsigned char>(epc[i / 2]);
        const char digit = kDigits[i % 2 == 0 ? byte >> 4 : byte & 0x0F];
        if (digit != hexPrefix[i]) return false;
    }
    return true;
}

ReadFilter::ReadFilter(const FilterOptions& options)
    : ReadFilter(options.epcPrefixes, options.minRssi) {
    // An empty list leaves the filter unset, which passes() takes as no restriction.
    if (!options.gtins.empty()) gtins_.emplace(Gs1Filter::Kind::Gtin, options.gtins);
    if (!options.companyPrefixes.empty()) {
        companyPrefixes_.emplace(Gs1Filter::Kind::CompanyPrefix, options.companyPrefixes);
    }
}

bool ReadFilter::passes(const TagRead& read) const {
    // With a minimum set, a read without RSSI fails; one equal to it passes.
    if (minRssi_ && (!read.rssi || *read.rssi < *minRssi_)) return false;
    if (gtins_ && !gtins_->matches(read.pc, read.report.epc)) return false;
    if (companyPrefixes_ && !companyPrefixes_->matches(read.pc, read.report.epc)) return false;
    if (prefixes_.empty()) return true;
    for (const auto& prefix : prefixes_) {
        if (epcHasPrefix(read.report.epc, prefix)) return true;
    }
    return false;
}

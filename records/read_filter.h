// --epc, --min-rssi, --gtin and --company-prefix: which reads go on to the record output and
// the observers. A read passes when it passes every kind of filter given, and a kind when
// any one of its values. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/gs1_filter.h"
#include "records/record_options.h"
#include "records/tag_read.h"

class ReadFilter {
  public:
    // Prefixes in upper-case hex digits (an odd count matches half a byte); none: all EPCs.
    ReadFilter(std::vector<std::string> epcPrefixes, std::optional<double> minRssi);
    // Every kind of FilterOptions.
    explicit ReadFilter(const FilterOptions& options);

    bool passes(const TagRead& read) const;

  private:
    std::vector<std::string> prefixes_;
    std::optional<double> minRssi_;
    std::optional<Gs1Filter> gtins_;
    std::optional<Gs1Filter> companyPrefixes_;
};

// True when the hex digits of `epc` (raw bytes) begin with `hexPrefix` (upper case).
bool epcHasPrefix(std::string_view epc, std::string_view hexPrefix);

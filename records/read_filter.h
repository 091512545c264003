// --epc and --min-rssi: which reads go on to the record output and the observers. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/tag_read.h"

class ReadFilter {
  public:
    // Prefixes in upper-case hex digits (an odd count matches half a byte); none: all EPCs.
    ReadFilter(std::vector<std::string> epcPrefixes, std::optional<double> minRssi);

    bool passes(const TagRead& read) const;

  private:
    std::vector<std::string> prefixes_;
    std::optional<double> minRssi_;
};

// True when the hex digits of `epc` (raw bytes) begin with `hexPrefix` (upper case).
bool epcHasPrefix(std::string_view epc, std::string_view hexPrefix);

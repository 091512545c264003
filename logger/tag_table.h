// Per-EPC figures over the whole run: what --unique, --tags, the distinct counts of the
// status line and the summary are made from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tag_read.h"

struct TagStats {
    std::uint64_t reads = 0;
    std::int64_t firstUs = 0;
    std::int64_t lastUs = 0;
    std::uint16_t antennas = 0;  // bit a for antenna a (0..8)
    std::uint64_t rssiCount = 0;  // reads whose RSSI is a number
    double rssiMin = 0, rssiMax = 0, rssiSum = 0;
    std::vector<std::uint32_t> readers;  // indices, ascending
};

class TagTable {
  public:
    // Counts the read; true when its EPC had not been seen before.
    bool add(const TagRead& read);

    const TagStats* find(std::string_view epc) const;
    std::size_t size() const { return tags_.size(); }
    // Every EPC (raw bytes) with its figures, in no particular order.
    template <typename Visit>
    void forEach(Visit&& visit) const {
        for (const auto& [epc, stats] : tags_) visit(std::string_view(epc), stats);
    }

    // The --tags file: header "epc,reads,first_seen,last_seen,antennas,rssi_min,rssi_mean,
    // rssi_max,readers" and one row per EPC (in EPC order), antennas and reader names joined by
    // ';' in ascending order, the mean to two decimals.
    void appendCsv(const std::vector<std::string>& readerNames, std::string& out) const;

  private:
    std::unordered_map<std::string, TagStats> tags_;  // raw EPC bytes
};

// Counting what the simulator sent, and the summary lines tests compare with the
// console's count. Pure.
#pragma once

#include <array>
#include <cstdint>
#include <string>

struct ReportTally {
    std::array<std::uint64_t, 8> perAntenna{};  // index 0 is antenna 1
    std::uint64_t garbageBytes = 0;

    void add(int antenna) { ++perAntenna[static_cast<std::size_t>(antenna - 1)]; }
    std::uint64_t total() const;
    void merge(const ReportTally& other);
};

// "total=T ant1=A ... ant8=H garbage=G"
std::string formatTally(const ReportTally& tally);

// What the web's tag list shows beyond the run's tag table: the last read's reader, antenna,
// RSSI and TID, the reads and the mean RSSI per antenna, the recent rate, and per reader its
// distinct EPCs. Indexed by the run's dense tag id; kept only with --http. Pure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "records/tag_read.h"
#include "records/tag_table.h"

class TagFigures {
  public:
    // The rate is counted over this many whole seconds, as the terminal view does.
    static constexpr int kRateSeconds = 5;
    static constexpr int kRateBuckets = kRateSeconds + 1;
    // Antennas 1..8; slot 0 counts reads whose mask named no antenna.
    static constexpr std::size_t kAntennaSlots = 9;

    struct Tag {
        std::string tid;  // raw bytes of the last TID read; empty when none was
        float lastRssi = 0;
        bool hasRssi = false;
        std::uint8_t lastAntenna = 0;
        std::uint32_t lastReader = 0;
        std::uint32_t readersSeen = 0;  // the table's readers of the tag when last counted
        std::array<std::uint32_t, kAntennaSlots> antennaReads{};
        std::array<std::uint32_t, kAntennaSlots> antennaRssiCount{};
        std::array<float, kAntennaSlots> antennaRssiMean{};
        std::int64_t rateSecond = 0;  // the latest second counted in rateReads
        // By second modulo kRateBuckets: the window and the second being counted.
        std::array<std::uint32_t, kRateBuckets> rateReads{};
        std::uint64_t changedIn = 0;  // the round of takeChanged() it was last read in
    };

    // A read the table has counted already (`stats` are its tag's figures after it).
    void onRead(const TagRead& read, const TagStats& stats);

    std::size_t size() const { return tags_.size(); }
    const Tag& tag(TagId id) const { return tags_[id]; }
    // Distinct EPCs the reader read (after the filters), as the summary counts them.
    std::uint64_t distinct(std::size_t reader) const {
        return reader < distinct_.size() ? distinct_[reader] : 0;
    }

    // Reads per second over the last kRateSeconds whole seconds before `nowUs`, or since the
    // tag's first read when that came later (never less than a second).
    static double rate(const Tag& tag, std::int64_t firstUs, std::int64_t nowUs);
    // The antenna whose reads came in strongest on average (ties: more reads, then the lower
    // number); by most reads when no read carried a number. 0 when none read it.
    static int bestAntenna(const Tag& tag);

    // The tags read since the last call, each once.
    std::vector<TagId> takeChanged();

  private:
    std::vector<Tag> tags_;
    std::vector<std::uint64_t> distinct_;
    std::vector<TagId> changed_;
    std::uint64_t round_ = 1;
};

// One tag report as the logger handles it: the decoded frame, when it came and from which
// reader. The byte views point into the receive buffer, so a TagRead lives only for the call
// it is passed to; whoever keeps something copies it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "protocol/tag_frame.h"

// A distinct EPC of the run: the tag table numbers them 0, 1, 2, ... in the order they were
// first read, so that whoever keeps something per tag can index a vector by it.
using TagId = std::uint32_t;

struct TagRead {
    std::int64_t timeUs = 0;  // UTC microseconds since the epoch: when the receive returned
    std::size_t reader = 0;   // index into the run's readers
    TagReport report;         // epc and tid are raw bytes
    int antenna = 0;          // lowest set bit of the mask plus 1; 0 for a mask of 0
    std::uint16_t pc = 0;
    std::optional<double> rssi;  // absent when the three characters are no finite number
    TagId tag = 0;               // set by the run once the read passed the filters
};

// Now, on the scale of TagRead::timeUs.
std::int64_t wallMicroseconds();

// Fills the derived fields (antenna, pc, rssi) from the report.
TagRead makeTagRead(const TagReport& report, std::int64_t timeUs, std::size_t reader);

// Byte strings for the protocol tests, written as hex text or built field by field.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tests/support/test_support.h"

// The fields of one tag report frame; `tag()` lays them out with N counting the tag data.
struct TagFields {
    std::uint8_t antennaMask = 0x01;
    std::string pc = hexBytes("30 00");
    std::string epc = hexBytes("11 22 33 44 55 66 77 88 99 AA BB CC");
    std::string rssi = "-58";
    std::uint8_t phase = 0x40;
    std::string frequency = hexBytes("00 0D C6 5E");
    std::optional<std::string> tid;      // with its two length bytes when present
    std::optional<std::uint8_t> length;  // overrides N

    std::string frame() const {
        std::string tagData;
        tagData += static_cast<char>(antennaMask);
        tagData += pc + epc + rssi;
        tagData += static_cast<char>(phase);
        tagData += frequency;
        if (tid) {
            tagData += static_cast<char>(tid->size() >> 8);
            tagData += static_cast<char>(tid->size() & 0xFF);
            tagData += *tid;
        }
        const auto n = length ? *length : static_cast<std::uint8_t>(tagData.size() + 2);
        return hexBytes("7E 52 54") + static_cast<char>(n) + tagData;
    }
    std::string message() const { return frame() + "\r\n"; }
};

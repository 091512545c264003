// The live view as plain values. The command line and the configuration file fill them,
// nothing here knows either.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// A named place of antennas (--location): its column sums theirs.
struct ViewLocation {
    std::string name;
    std::vector<std::pair<std::string, int>> members;  // reader name, antenna 1..8
};

struct ViewOptions {
    bool enabled = false;                 // --view
    std::uint8_t antennaMask = 0x01;      // the antennas whose columns show before they read
    double departAfter = 30;              // seconds unread before a row leaves the table
    std::vector<ViewLocation> locations;  // columns of their own, in place of their antennas
};

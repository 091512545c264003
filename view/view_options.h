// The live view as plain values. The command line and the configuration file fill them,
// nothing here knows either.
#pragma once

#include <cstdint>

struct ViewOptions {
    bool enabled = false;             // --view
    std::uint8_t antennaMask = 0x01;  // the antennas whose columns show before they read
    double departAfter = 30;          // seconds unread before a row leaves the table
};

// Presence events as plain values: whether they are on, the named places and the thresholds of
// the rules. The command line and the configuration file fill them, nothing here knows either.
#pragma once

#include <string>
#include <utility>
#include <vector>

// A named place watched by one or more antennas (--location NAME=READER/ANT[,READER/ANT...]).
struct NamedLocation {
    std::string name;
    std::vector<std::pair<std::string, int>> members;  // reader name, antenna 1..8
};

struct PresenceOptions {
    bool enabled = false;  // --events
    std::vector<NamedLocation> locations;
    // Readers may come while the run goes (announced ones): locations may name them already.
    bool laterReaders = false;
    double moveWindow = 2;     // seconds
    double moveThreshold = 6;  // dB
    double departAfter = 30;   // seconds
};

// The readers of a run and how they are driven, as plain values: the command line and the
// configuration file fill them, nothing here knows either.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gateway/reader_address.h"

struct RunOptions {
    std::vector<ReaderAddress> readers;
    // Every reader that announces itself is logged too, named by its serial, as it comes.
    bool announced = false;
    // Names an announced reader may not take (with --mqtt, the topics' own levels).
    std::vector<std::string> reservedNames;
    std::uint8_t antennaMask = 0x01;  // bit a-1 for antenna a
    bool tid = false;
    std::optional<double> durationSeconds;  // absent: until a signal
    double connectTimeout = 5;
    bool reconnect = true;
    double retryMax = 30;
    double probe = 0;  // 0: off
    bool quiet = false;
};

// The readers' names, in the order of RunOptions::readers (the index every read carries).
std::vector<std::string> readerNames(const RunOptions& options);

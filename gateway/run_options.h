// The readers of a run and how they are driven, as plain values: the command line and the
// configuration file fill them, nothing here knows either.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/reader_commands.h"

struct ReaderAddress {
    std::string name;     // as given, or "IPV4:PORT" written out
    std::string address;  // dotted IPv4
    std::uint16_t port = kReaderPort;
    // The reader's own, over the run's (a configuration file's [[reader]] may set them).
    std::optional<std::uint8_t> antennaMask = std::nullopt;
    std::optional<bool> tid = std::nullopt;
};

struct RunOptions {
    std::vector<ReaderAddress> readers;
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

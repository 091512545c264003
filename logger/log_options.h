// rfid-log's command line as plain values. Parsing (CLI11) and checking live in
// log_options.cpp; nothing else reads argv.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "reader_commands.h"

enum class OutputFormat { Csv, Jsonl, Text };

struct ReaderAddress {
    std::string name;     // as given, or "IPV4:PORT" written out
    std::string address;  // dotted IPv4
    std::uint16_t port = kReaderPort;
};

// A named place watched by one or more antennas (--location NAME=READER/ANT[,READER/ANT...]).
struct NamedLocation {
    std::string name;
    std::vector<std::pair<std::string, int>> members;  // reader name, antenna 1..8
};

struct MqttOptions {
    bool enabled = false;
    bool tls = false;  // mqtts://
    std::string host;
    std::uint16_t port = 1883;  // 8883 for mqtts:// unless given
    std::string prefix = "rfid";
    int qos = 1;           // reads and events; statuses always go at QoS 1
    std::string clientId;  // default rfid-log-HOSTNAME-PID, filled in by the parser
    int batchMs = 250;     // 0: one message per read
    bool noReads = false;
    std::uint64_t queueLimit = 1000000;
    std::string user;
    std::string passwordFile;  // the password itself never comes from the command line
    std::string caFile, certFile, keyFile;
};

struct LogOptions {
    std::vector<ReaderAddress> readers;
    bool discover = false;

    std::uint8_t antennaMask = 0x01;
    bool tid = false;
    std::optional<double> durationSeconds;  // --discover listens 3 s when absent
    std::optional<std::uint64_t> count;
    OutputFormat format = OutputFormat::Csv;
    std::string output;                    // empty: standard output
    bool outputNone = false;               // --output none
    std::vector<std::string> epcPrefixes;  // upper-case hex digits, odd lengths allowed
    std::optional<double> minRssi;
    bool unique = false;
    int flushMs = 100;
    double connectTimeout = 5;
    bool reconnect = true;
    double retryMax = 30;
    double probe = 0;  // 0: off
    std::string tagsFile;
    bool quiet = false;

    // Presence events.
    bool events = false;
    std::vector<NamedLocation> locations;
    double moveWindow = 2;
    double moveThreshold = 6;
    double departAfter = 30;

    MqttOptions mqtt;

    bool view = false;
};

// What main does after parsing: run, or end at once with `status` after printing `out` on
// standard output (--help, --version) and `err` on standard error (a usage error, status 2).
struct ParseOutcome {
    bool run = false;
    int status = 0;
    std::string out;
    std::string err;
};

ParseOutcome parseLogOptions(int argc, const char* const* argv, LogOptions& options);

// "[NAME=]IPV4[:PORT]"; false with `why` set when the text is no reader.
bool parseReaderArgument(const std::string& text, ReaderAddress& reader, std::string& why);

// "1,3-5" into a mask (bit a-1 for antenna a); false when empty, out of 1..8 or malformed.
bool parseAntennaList(const std::string& text, std::uint8_t& mask);

// The readers' names, in the order of LogOptions::readers.
std::vector<std::string> readerNames(const LogOptions& options);

// How a run's records are written and where they go, as plain values: the command line and the
// configuration file fill them, nothing here knows either.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum class OutputFormat { Csv, Jsonl, Text };

struct RecordOptions {
    OutputFormat format = OutputFormat::Csv;
    std::string output;                  // empty: standard output
    bool outputNone = false;             // --output none: no records at all
    int flushMs = 100;                   // the longest a record waits in the output's buffer
    bool unique = false;                 // only the first read of each EPC becomes a record
    std::optional<std::uint64_t> count;  // the run ends once this many reads were logged
    std::string tagsFile;                // a row per distinct EPC at the end; empty: none
};

// Which reads go on to the records and the observers (--epc, --min-rssi).
struct FilterOptions {
    std::vector<std::string> epcPrefixes;  // upper-case hex digits, odd lengths allowed
    std::optional<double> minRssi;
};

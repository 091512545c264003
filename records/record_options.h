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
    bool gs1 = false;          // every record carries its EPC's GS1 identity (epc_uri, gs1)
    std::string productsFile;  // a row per GTIN at the end; empty: none
};

// Which reads go on to the records and the observers (--epc, --min-rssi, --gtin,
// --company-prefix): a read must pass every kind given, and within a kind any one value.
struct FilterOptions {
    std::vector<std::string> epcPrefixes;  // upper-case hex digits, odd lengths allowed
    std::optional<double> minRssi;
    std::vector<std::string> gtins;            // 14 digits each, the check digit right
    std::vector<std::string> companyPrefixes;  // 6 to 12 digits each
};

// rfid-log's command line as plain values. Parsing (CLI11) and checking live in
// log_options.cpp; nothing else reads argv.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gateway/run_options.h"
#include "mqtt/mqtt_options.h"
#include "post/post_options.h"
#include "presence/presence_options.h"
#include "records/record_options.h"
#include "view/view_options.h"
#include "web/web_options.h"

// Every option of the command line, each room's own struct filled in.
struct LogOptions {
    RunOptions run;
    RecordOptions records;
    FilterOptions filter;
    PresenceOptions presence;
    MqttOptions mqtt;
    PostOptions post;
    ViewOptions view;
    WebOptions web;
    bool discover = false;
    // The service's side: the configuration file (reread on SIGHUP), --check, and where
    // what outlives a run is kept (empty: nowhere).
    std::string configFile;
    bool checkOnly = false;
    std::string stateDir;
};

// What main does after parsing: run, or end at once with `status` after printing `out` on
// standard output (--help, --version, --check) and `err` on standard error (a usage error or a
// bad configuration file, status 2; the file's faults as FILE:LINE:COLUMN: what is wrong).
struct ParseOutcome {
    bool run = false;
    int status = 0;
    std::string out;
    std::string err;
};

ParseOutcome parseLogOptions(int argc, const char* const* argv, LogOptions& options);

// "1,3-5" into a mask (bit a-1 for antenna a); false when empty, out of 1..8 or malformed.
bool parseAntennaList(const std::string& text, std::uint8_t& mask);

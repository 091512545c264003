// The simulator's command line. Pure: parsing and checking only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "protocol/reader_commands.h"
#include "sim/tag_population.h"

struct SimOptions {
    std::string address = "127.0.0.1";
    int port = kReaderPort;

    bool announce = true;
    int announceIntervalMs = 1000;
    std::string mac = "02:00:00:52:46:01";
    std::string serial = "SIM-0001";

    PopulationSettings population;
    double rate = 20;                // reports per second; 0: as fast as the socket takes them
    std::uint64_t reportsLimit = 0;  // per run; 0: none

    // Faults.
    std::size_t splitWrites = 0;  // largest piece; 0: writes as large as the socket takes
    std::uint64_t closeAfterReports = 0;
    double closeAfterSeconds = 0;
    std::uint64_t resetAfterReports = 0;
    double resetAfterSeconds = 0;
    std::uint64_t silentAfterReports = 0;
    double silentAfterSeconds = 0;
    std::uint64_t garbageEvery = 0;

    // Tags entering, moving and leaving at given times instead of the random population;
    // empty: none. The file is read by the caller (see scenario.h).
    std::string scenarioPath;

    std::uint64_t connections = 0;  // exit after this many; 0: until a signal
    bool help = false;
    bool version = false;
};

// Empty when the arguments (without the program name) are good, otherwise why not, in one
// line.
std::string parseSimOptions(const std::vector<std::string>& args, SimOptions& options);

void printSimUsage(std::ostream& out);

// The simulator's sockets: one listening TCP socket, one connection at a time, the
// announcements, and the signals that end it. All behaviour lives in ReaderSession.
#pragma once

#include <ostream>

#include "sim/scenario.h"
#include "sim/sim_options.h"

// Runs until a signal (SIGINT, SIGTERM) or the connection count of the options; summary
// lines go to `out`, everything else to `err`. With a scenario its tags are reported
// instead of the random ones. The exit status.
int runSimulator(const SimOptions& options, const Scenario* scenario, std::ostream& out,
                 std::ostream& err);

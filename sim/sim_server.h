// The simulator's sockets: one listening TCP socket, one connection at a time, the
// announcements, and the signals that end it. All behaviour lives in ReaderSession.
#pragma once

#include <ostream>

#include "sim_options.h"

// Runs until a signal (SIGINT, SIGTERM) or the connection count of the options; summary
// lines go to `out`, everything else to `err`. The exit status.
int runSimulator(const SimOptions& options, std::ostream& out, std::ostream& err);

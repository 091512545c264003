// rfid-log --discover: the readers that announce themselves on the discovery group, one
// record per distinct reader.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "logger/log_options.h"
#include "records/record_format.h"

// The reader an announcement describes, by the lines blockFromAnnouncement recognises; `from`
// is the dotted address the datagram came from. A label's first line counts; blanks and a
// carriage return around a value are dropped.
DiscoveredReader discoveredFromAnnouncement(const std::string& datagram, const std::string& from);

// Sorted by the announced address as a number (texts that are no IPv4 address after every
// address, in byte order), then by port as a number and the other fields; equal ones once.
void sortDistinctReaders(std::vector<DiscoveredReader>& readers);

// Listens for --duration seconds (3 when absent) and writes the records to `out`, the CSV
// header first unless `out` goes to a non-empty --output file. Status 0; 1 with one line on
// `err` when no reader was heard or a socket call failed.
int runDiscover(const LogOptions& options, std::ostream& out, std::ostream& err);

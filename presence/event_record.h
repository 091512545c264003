// The event records: CSV, JSON Lines and the text form of presence events, appended to a
// caller's buffer, built from the same pieces as the read records (times as there).
#pragma once

#include <string>

#include "presence/presence_event.h"
#include "records/record_options.h"

// "time,event,epc,tid,location,from,last_seen,reads" and LF.
void appendEventCsvHeader(std::string& out);

// One whole record, line end included.
void appendEventRecord(OutputFormat format, const PresenceEvent& event, std::string& out);

// The JSON Lines object without its line end, as the broker carries it: keys time, event, epc,
// tid (only when read), location, from (only for moved), last_seen, reads.
void appendEventJson(const PresenceEvent& event, std::string& out);

// The event records: CSV, JSON Lines and the text form of presence events, appended to a
// caller's buffer, built from the same pieces as the read records (times as there).
#pragma once

#include <string>

#include "presence/presence_event.h"
#include "records/gs1_texts.h"
#include "records/record_options.h"

// "time,event,epc,tid,location,from,last_seen,reads" and LF; with `gs1` also ",epc_uri,gs1"
// before the LF.
void appendEventCsvHeader(std::string& out, bool gs1 = false);

// One whole record, line end included. With `gs1` (--gs1) the event carries its tag's
// identity as the read records do (records/record_format.h).
void appendEventRecord(OutputFormat format, const PresenceEvent& event, std::string& out,
                       const Gs1Texts* gs1 = nullptr);

// The JSON Lines object without its line end, as the broker carries it: keys time, event, epc,
// tid (only when read), location, from (only for moved), last_seen, reads, and with `gs1`
// epc_uri and gs1 when there is a text for them.
void appendEventJson(const PresenceEvent& event, std::string& out, const Gs1Texts* gs1 = nullptr);

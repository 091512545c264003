/*
 * Writes one presence event as a CSV line, a JSON object or a line of text, appending to the
 * caller's string without clearing it. appendEventRecord picks the form and ends each record with
 * a newline. The GS1 texts are optional in all three, and a null pointer leaves them out.
 */
#include "presence/event_record.h"

#include "records/record_format.h"

const char* presenceKindName(PresenceKind kind) {
    switch (kind) {
        case PresenceKind::Arrived:
            return "arrived";
        case PresenceKind::Moved:
            return "moved";
        case PresenceKind::Departed:
            return "departed";
    }
    // Reached only by a value outside the enumeration; the record then has an empty kind.
    return "";
}

namespace {

// The fields follow the order in appendEventCsvHeader, and the two must change together. A missing
// tid or from leaves its field empty but keeps the comma, so later columns do not shift. gs1 must
// be non-null exactly when the header was written with gs1 on.
void appendCsv(const PresenceEvent& event, const Gs1Texts* gs1, std::string& out) {
    appendIsoTime(event.timeUs, out);
    out += ',';
    out += presenceKindName(event.kind);
    out += ',';
    appendUpperHex(event.epc, out);
    out += ',';
    if (event.hasTid) appendUpperHex(event.tid, out);
    out += ',';
    appendCsvField(event.location, out);
    out += ',';
    if (event.kind == PresenceKind::Moved) appendCsvField(event.from, out);
    out += ',';
    appendIsoTime(event.lastSeenUs, out);
    out += ',';
    appendInteger(static_cast<std::int64_t>(event.reads), out);
    if (gs1 != nullptr) appendGs1Csv(*gs1, out);
    out += '\n';
}

void appendText(const PresenceEvent& event, const Gs1Texts* gs1, std::string& out) {
    appendIsoTime(event.timeUs, out);
    out += "  ";
    // Columns wide enough for the usual kind and EPC, so that a person's eye can run down
    // them; longer values push the rest of their line along.
    std::size_t start = out.size();
    out += presenceKindName(event.kind);
    // The longest kind, "departed", has 8 letters, so width 9 leaves a space after it. A 96-bit
    // EPC has 24 hex digits and fits 25 in the same way.
    padTo(start, 9, out);
    start = out.size();
    appendUpperHex(event.epc, out);
    padTo(start, 25, out);
    out += event.kind == PresenceKind::Departed ? "left " : "at ";
    out += event.location;
    if (event.kind == PresenceKind::Moved) {
        out += " from ";
        out += event.from;
    }
    out += "  reads ";
    appendInteger(static_cast<std::int64_t>(event.reads), out);
    out += "  last seen ";
    appendIsoTime(event.lastSeenUs, out);
    if (event.hasTid) {
        out += "  tid ";
        appendUpperHex(event.tid, out);
    }
    // Unlike the CSV and JSON forms, which pass on any non-null texts, this one shows nothing for
    // a tag that was not decoded.
    if (gs1 != nullptr && gs1->decoded()) {
        out += "  uri ";
        out += gs1->uri;
        if (!gs1->elementString.empty()) {
            out += "  gs1 ";
            out += gs1->elementString;
        }
    }
    out += '\n';
}

}  // namespace

void appendEventCsvHeader(std::string& out, bool gs1) {
    out += "time,event,epc,tid,location,from,last_seen,reads";
    if (gs1) out += ",epc_uri,gs1";
    out += '\n';
}

// Adds no newline, so the result can stand alone as one JSON value; the Jsonl case adds it. Here
// tid and from are left out when they do not apply, where CSV has empty fields.
void appendEventJson(const PresenceEvent& event, std::string& out, const Gs1Texts* gs1) {
    out += "{\"time\":\"";
    appendIsoTime(event.timeUs, out);
    out += "\",\"event\":\"";
    out += presenceKindName(event.kind);
    out += "\",\"epc\":\"";
    appendUpperHex(event.epc, out);
    out += '"';
    if (event.hasTid) {
        out += ",\"tid\":\"";
        appendUpperHex(event.tid, out);
        out += '"';
    }
    out += ",\"location\":";
    // Locations are free text and need JSON quoting and escaping; the times, hex digits and kind
    // names are put between plain quotes.
    appendJsonString(event.location, out);
    if (event.kind == PresenceKind::Moved) {
        out += ",\"from\":";
        appendJsonString(event.from, out);
    }
    out += ",\"last_seen\":\"";
    appendIsoTime(event.lastSeenUs, out);
    out += "\",\"reads\":";
    appendInteger(static_cast<std::int64_t>(event.reads), out);
    if (gs1 != nullptr) appendGs1Json(*gs1, out);
    out += '}';
}

void appendEventRecord(OutputFormat format, const PresenceEvent& event, std::string& out,
                       const Gs1Texts* gs1) {
    switch (format) {
        case OutputFormat::Csv:
            appendCsv(event, gs1, out);
            break;
        case OutputFormat::Jsonl:
            appendEventJson(event, out, gs1);
            out += '\n';
            break;
        case OutputFormat::Text:
            appendText(event, gs1, out);
            break;
    }
}

// The JSON bodies of the web server: a reader, a tag, the health answer and an error, appended
// to a caller's buffer with the record formats' own pieces (times and strings as the records
// write them). Pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/reader_link.h"
#include "records/record_format.h"
#include "records/tag_table.h"
#include "web/tag_figures.h"

// "connecting", "connected", "lost" (the connection it had was lost; a retry waits), "waiting"
// (a connect failed; a retry waits) or "done".
const char* readerStateName(const ReaderLink& link);

struct ReaderView {
    std::string_view name;
    std::string_view address;
    std::uint16_t port = 0;
    std::string_view state;
    std::string_view identity;  // empty: null, the device information has not come
    std::string_view reason;    // empty: null; why it is not connected
    std::uint64_t reads = 0, distinct = 0, reconnects = 0;
    std::uint64_t malformedFrames = 0, nonFrameBytes = 0;
};

// {"name","address","port","state","identity","reads","distinct","reconnects","reason",
//  "malformed_frames","nonframe_bytes"}
void appendReaderJson(const ReaderView& reader, std::string& out);

struct TagView {
    std::string_view epc;  // raw bytes
    const TagStats* stats = nullptr;
    const TagFigures::Tag* figures = nullptr;
    std::string_view readerName;  // of the last read
    bool withLocation = false;    // --events: the location is given
    std::string_view location;
    double rate = 0;
    const Gs1Texts* gs1 = nullptr;  // --gs1: the identity's texts (epc_uri, gs1 when decoded)
};

// {"epc","tid" (only when read),"reads","first_seen","last_seen","reader","antenna","rssi",
//  "rssi_mean","location" (only with --events),"rate","antennas":{"1":N,...},"best_antenna",
//  and with --gs1 "epc_uri" and "gs1" when the EPC decodes}
void appendTagJson(const TagView& tag, std::string& out);

// {"status":"ok"} or {"status":"degraded","problems":[...]}.
void appendHealthJson(const std::vector<std::string>& problems, std::string& out);
// {"error":"..."}
void appendErrorJson(std::string_view message, std::string& out);

// The shortest text that reads back as the same double; null for one that is not finite.
void appendJsonNumber(double value, std::string& out);

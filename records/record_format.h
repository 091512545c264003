// The record formats: CSV (RFC 4180), JSON Lines and the text form, appended to a caller's
// buffer. The only place that knows how a read is written, so that files, pipelines and the
// broker carry the very same records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "records/gs1_texts.h"
#include "records/record_options.h"
#include "records/tag_read.h"

// "time,reader,antenna,pc,epc,tid,rssi,phase,frequency" and LF; with `gs1` also
// ",epc_uri,gs1" before the LF.
void appendReadCsvHeader(std::string& out, bool gs1 = false);

// One whole record, line end included (none for a JSON object meant for the broker). With
// `gs1` (--gs1) the record carries the tag's identity: in CSV two more fields, empty when it
// is not decoded; in JSON the keys epc_uri and gs1, present only when there is a text for them;
// in the text form "uri ..." and "gs1 ..." behind the EPC.
void appendReadRecord(OutputFormat format, const TagRead& read, std::string_view readerName,
                      std::string& out, const Gs1Texts* gs1 = nullptr);
// The JSON Lines object without its line end.
void appendReadJson(const TagRead& read, std::string_view readerName, std::string& out,
                    const Gs1Texts* gs1 = nullptr);
// The keys ,"epc_uri":"..." and ,"gs1":"..." that --gs1 adds to a JSON object, those that
// have a text; nothing for a tag that is not decoded.
void appendGs1Json(const Gs1Texts& gs1, std::string& out);
// ",URI,ELEMENT-STRING", the fields --gs1 adds to a CSV row (both empty when not decoded).
void appendGs1Csv(const Gs1Texts& gs1, std::string& out);

// One reader heard by --discover: the four values it announced (commas removed, empty when
// the announcement lacks the line) and the address its datagram came from.
struct DiscoveredReader {
    std::string ip, port, mac, serial;
    std::string from;
};

// "ip,port,mac,serial,from" and LF.
void appendDiscoveredCsvHeader(std::string& out);
// One whole record, line end included; in JSON the port is a number (null when the announced
// text is no port number).
void appendDiscoveredRecord(OutputFormat format, const DiscoveredReader& reader, std::string& out);

// Pieces the other record kinds (events, discovered readers, the tag list) are built of.
void appendIsoTime(std::int64_t timeUs, std::string& out);     // 2026-12-22T04:10:00.123456Z
void appendCsvField(std::string_view text, std::string& out);  // quoted when it must be
// Quotes and escapes; bytes that are no valid UTF-8 become U+FFFD (one for each maximal
// invalid subsequence, as Unicode recommends), so that the result is valid JSON whatever the
// text holds.
void appendJsonString(std::string_view text, std::string& out);
void appendUpperHex(std::string_view bytes, std::string& out);
void appendInteger(std::int64_t value, std::string& out);
// Blanks behind what was appended since `start`, up to `width` characters in all.
void padTo(std::size_t start, std::size_t width, std::string& out);
// The digits the console prints (a stream's default double format).
void appendRssi(const TagRead& read, std::string& out);  // nothing when absent
void appendPhase(std::uint8_t phaseByte, std::string& out);
void appendFrequency(const std::uint8_t* frequencyBytes, std::string& out);

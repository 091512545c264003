/*
 * Builds JSON text by appending straight to the caller's string, with no tree in between. Reader
 * and tag objects open their brace, then alternate key() with one value, and key() works out the
 * comma from the last character written. A value must therefore be complete before the next key()
 * call, and a nested object closed. The functions keep no state of their own, and what the buffer
 * already holds stays in front.
 */
#include "web/api_json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "records/record_format.h"

namespace {

// The key of an object's next member, behind the comma when it is not the first.
void key(const char* name, std::string& out) {
    // Reads the buffer's last character, so the object's opening brace must already be there.
    // Right after `{` the name follows directly; after a value such as `7` a comma comes first.
    // The name is written unescaped, so it must need no escaping.
    if (out.back() != '{') out.push_back(',');
    out.push_back('"');
    out.append(name).append("\":");
}

void appendStringOrNull(std::string_view text, std::string& out) {
    // An empty text and an absent one come out alike, as null.
    if (text.empty()) {
        out.append("null");
    } else {
        appendJsonString(text, out);
    }
}

}  // namespace

// The results are string literals, so ReaderView::state can view one without anybody owning it.
const char* readerStateName(const ReaderLink& link) {
    switch (link.phase()) {
        case ReaderLink::Phase::Resolving:
        case ReaderLink::Phase::Connecting:
        case ReaderLink::Phase::Opening:
        case ReaderLink::Phase::Identifying:
            return "connecting";
        // Waiting for its announcement.
        case ReaderLink::Phase::Unannounced:
            return "waiting";
        case ReaderLink::Phase::Running:
        case ReaderLink::Phase::Stopping:
            return "connected";
        case ReaderLink::Phase::Waiting:
            return link.lostConnection() ? "lost" : "waiting";
        case ReaderLink::Phase::Done:
            return "done";
    }
    return "done";
}

void appendJsonNumber(double value, std::string& out) {
    // JSON has no form for NaN or infinity; to_chars would write `nan` or `inf`, which a parser
    // rejects.
    if (!std::isfinite(value)) {
        out.append("null");
        return;
    }
    char text[32];
    // The shortest form of a double takes at most 24 characters, so the 32 here suffice and the
    // error code is not consulted. to_chars writes no terminating zero, hence the append up to
    // result.ptr.
    const auto result = std::to_chars(text, text + sizeof text, value);
    out.append(text, result.ptr);
}

void appendReaderJson(const ReaderView& reader, std::string& out) {
    out.push_back('{');
    key("name", out);
    appendJsonString(reader.name, out);
    key("address", out);
    appendJsonString(reader.address, out);
    key("port", out);
    appendInteger(reader.port, out);
    key("state", out);
    appendJsonString(reader.state, out);
    key("identity", out);
    appendStringOrNull(reader.identity, out);
    key("reads", out);
    appendInteger(static_cast<std::int64_t>(reader.reads), out);
    key("distinct", out);
    appendInteger(static_cast<std::int64_t>(reader.distinct), out);
    key("reconnects", out);
    appendInteger(static_cast<std::int64_t>(reader.reconnects), out);
    key("reason", out);
    appendStringOrNull(reader.reason, out);
    key("malformed_frames", out);
    appendInteger(static_cast<std::int64_t>(reader.malformedFrames), out);
    key("nonframe_bytes", out);
    appendInteger(static_cast<std::int64_t>(reader.nonFrameBytes), out);
    out.push_back('}');
}

// Both stats and figures are dereferenced at once, so they must point to something; gs1 alone may
// be null.
void appendTagJson(const TagView& tag, std::string& out) {
    const TagStats& stats = *tag.stats;
    const TagFigures::Tag& figures = *tag.figures;
    out.push_back('{');
    key("epc", out);
    out.push_back('"');
    appendUpperHex(tag.epc, out);
    out.push_back('"');
    // An empty tid drops the member altogether, whereas a missing rssi below keeps its member with
    // null.
    if (!figures.tid.empty()) {
        key("tid", out);
        out.push_back('"');
        appendUpperHex(figures.tid, out);
        out.push_back('"');
    }
    key("reads", out);
    appendInteger(static_cast<std::int64_t>(stats.reads), out);
    key("first_seen", out);
    out.push_back('"');
    appendIsoTime(stats.firstUs, out);
    out.push_back('"');
    key("last_seen", out);
    out.push_back('"');
    appendIsoTime(stats.lastUs, out);
    out.push_back('"');
    key("reader", out);
    appendJsonString(tag.readerName, out);
    key("antenna", out);
    appendInteger(figures.lastAntenna, out);
    key("rssi", out);
    if (figures.hasRssi) {
        appendJsonNumber(figures.lastRssi, out);
    } else {
        out.append("null");
    }
    key("rssi_mean", out);
    // The count guards the division: a sum of -130.5 over 2 readings gives -65.25, and no readings
    // give null.
    if (stats.rssiCount > 0) {
        // Two decimals, as the --tags file writes it.
        char text[32];
        std::snprintf(text, sizeof text, "%.2f",
                      stats.rssiSum / static_cast<double>(stats.rssiCount));
        out.append(text);
    } else {
        out.append("null");
    }
    if (tag.withLocation) {
        key("location", out);
        appendJsonString(tag.location, out);
    }
    key("rate", out);
    // Rounding comes before the shortest form is taken: 2.34 becomes 23.4, then 23, and is written
    // as 2.3.
    appendJsonNumber(std::round(tag.rate * 10) / 10, out);
    key("antennas", out);
    out.push_back('{');
    bool first = true;
    for (std::size_t a = 0; a < TagFigures::kAntennaSlots; ++a) {
        // The slot number becomes the member's name, and slots without reads are left out: 12
        // reads in slot 1 and 3 in slot 3 give `{"1":12,"3":3}`. With no reads at all the object
        // stays empty.
        if (figures.antennaReads[a] == 0) continue;
        if (!first) out.push_back(',');
        first = false;
        out.push_back('"');
        appendInteger(static_cast<std::int64_t>(a), out);
        out.append("\":");
        appendInteger(figures.antennaReads[a], out);
    }
    out.push_back('}');
    key("best_antenna", out);
    const int best = TagFigures::bestAntenna(figures);
    if (best > 0) {
        appendInteger(best, out);
    } else {
        out.append("null");
    }
    // Called while the tag's object is still open, so its members land beside the others, before
    // the closing brace.
    if (tag.gs1 != nullptr) appendGs1Json(*tag.gs1, out);
    out.push_back('}');
}

void appendHealthJson(const std::vector<std::string>& problems, std::string& out) {
    if (problems.empty()) {
        out.append("{\"status\":\"ok\"}");
        return;
    }
    out.append("{\"status\":\"degraded\",\"problems\":[");
    for (std::size_t i = 0; i < problems.size(); ++i) {
        if (i > 0) out.push_back(',');
        appendJsonString(problems[i], out);
    }
    out.append("]}");
}

void appendErrorJson(std::string_view message, std::string& out) {
    out.append("{\"error\":");
    appendJsonString(message, out);
    out.push_back('}');
}

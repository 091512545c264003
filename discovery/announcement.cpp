/*
 * Cleans one datagram into labelled lines and picks single values out of them. announcedValues
 * parses the block that blockFromAnnouncement makes, not the raw bytes, so its label table has to
 * match what rewriteLine produces.
 */
#include "discovery/announcement.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "discovery/discovery_constants.h"
#include "protocol/hex_codec.h"

namespace {

// The line as it goes into the block; nothing when no label is recognised. The labels
// are tried in this order and the first one that matches decides.
std::optional<std::string> rewriteLine(const std::string& line) {
    if (StartsWith(line, "HOST_SERVER_IP:") || StartsWith(line, "HOST_SERVER_PORT:")) {
        // HOST_SERVER_PORT:9090 becomes PORT:9090.
        return replaceAllSubstr(line, "HOST_SERVER_", "");
    }
    if (StartsWith(line, "MAC:")) return line;
    if (StartsWith(line, "RFID_READER_INFORMATION:")) {
        return replaceAllSubstr(line, "RFID_READER_INFORMATION", "MANUFACTURE NUMBER");
    }
    return std::nullopt;
}

}  // namespace

std::string blockFromAnnouncement(const std::string& datagram) {
    const std::size_t limit = std::min(datagram.size(), kAnnouncementBufferSize);
    // Without a zero byte this is npos, the largest size, so the limit wins in the minimum below.
    const std::size_t zero = datagram.find('\0');
    std::string text = datagram.substr(0, std::min(limit, zero));
    text.erase(std::remove(text.begin(), text.end(), ','), text.end());

    std::string block;
    for (const std::string& line : splitString(text, '\n')) {
        const auto rewritten = rewriteLine(line);
        if (!rewritten) continue;
        block += *rewritten;
        block += '\n';
    }
    return block;
}

namespace {

std::string withoutBlanks(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

AnnouncedValues announcedValues(const std::string& datagram) {
    struct Label {
        const char* text;
        std::string AnnouncedValues::*field;
    };
    const Label labels[] = {{"IP:", &AnnouncedValues::ip},
                            {"PORT:", &AnnouncedValues::port},
                            {"MAC:", &AnnouncedValues::mac},
                            {"MANUFACTURE NUMBER:", &AnnouncedValues::serial}};
    AnnouncedValues values;
    // Kept apart from the values, so that a first line with an empty value still counts and a
    // later one cannot replace it.
    bool seen[4] = {};
    const std::string block = blockFromAnnouncement(datagram);
    std::size_t start = 0;
    while (start < block.size()) {
        // blockFromAnnouncement ends each line with a line feed, so one is found here and start
        // moves forward.
        const std::size_t end = block.find('\n', start);
        const std::string line = block.substr(start, end - start);
        start = end + 1;
        for (std::size_t i = 0; i < 4; ++i) {
            const std::size_t length = std::strlen(labels[i].text);
            // A line shorter than the label compares unequal, so substr below starts within the
            // line.
            if (!seen[i] && line.compare(0, length, labels[i].text) == 0) {
                values.*labels[i].field = withoutBlanks(line.substr(length));
                seen[i] = true;
                break;
            }
        }
    }
    return values;
}

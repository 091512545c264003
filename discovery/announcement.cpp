#include "discovery/announcement.h"

#include <algorithm>
#include <optional>

#include "discovery/discovery_constants.h"
#include "protocol/hex_codec.h"

namespace {

// The line as it goes into the block; nothing when no label is recognised. The labels
// are tried in this order and the first one that matches decides.
std::optional<std::string> rewriteLine(const std::string& line) {
    if (StartsWith(line, "HOST_SERVER_IP:") || StartsWith(line, "HOST_SERVER_PORT:")) {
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

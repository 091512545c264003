// Feeds arbitrary datagrams to the announcement parser and the listing. The input is cut
// at every 0xFF byte into datagrams (announcements never hold one), so that one input
// gives a listing of several blocks. The checks compare with a plain rewrite of the
// announcement rules and make sure no raw terminal control byte reaches the listing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "discovery/announcement.h"
#include "discovery/discovery_constants.h"
#include "discovery/listing.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Left to right over the original line, so that a replacement is never looked at again.
std::string replaced(const std::string& line, const std::string& from, const std::string& to) {
    std::string out;
    for (std::size_t i = 0; i < line.size();) {
        if (line.compare(i, from.size(), from) == 0) {
            out += to;
            i += from.size();
        } else {
            out += line[i++];
        }
    }
    return out;
}

std::size_t textLength(const std::string& datagram) {
    std::size_t n = 0;
    while (n < datagram.size() && n < kAnnouncementBufferSize && datagram[n] != '\0') ++n;
    return n;
}

std::string referenceBlock(const std::string& datagram) {
    std::string text;
    const std::size_t length = textLength(datagram);
    for (std::size_t i = 0; i < length; ++i) {
        if (datagram[i] != ',') text += datagram[i];
    }
    std::string block;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (startsWith(line, "HOST_SERVER_IP:") || startsWith(line, "HOST_SERVER_PORT:")) {
            block += replaced(line, "HOST_SERVER_", "") + '\n';
        } else if (startsWith(line, "MAC:")) {
            block += line + '\n';
        } else if (startsWith(line, "RFID_READER_INFORMATION:")) {
            block += replaced(line, "RFID_READER_INFORMATION", "MANUFACTURE NUMBER") + '\n';
        }
    }
    return block;
}

std::string referenceVisible(const std::string& block) {
    std::string shown;
    for (std::size_t i = 0; i < block.size(); ++i) {
        const auto byte = static_cast<unsigned char>(block[i]);
        const auto next = i + 1 < block.size() ? static_cast<unsigned char>(block[i + 1]) : 0;
        if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {  // a C1 control in UTF-8
            char escaped[9];
            std::snprintf(escaped, sizeof escaped, "\\xc2\\x%02x", next);
            shown += escaped;
            ++i;
            continue;
        }
        const bool control = byte < 0x20 || byte == 0x7F;
        const bool kept = byte == '\t' || byte == '\n' ||
                          (byte == '\r' && i + 1 < block.size() && block[i + 1] == '\n');
        if (control && !kept) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            shown += escaped;
        } else {
            shown += block[i];
        }
    }
    return shown;
}

// What may reach the terminal: no control byte but tab, line feed and a carriage return
// right before a line feed; no DEL; no C1 control in UTF-8.
void checkSafeForTerminal(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\t' || byte == '\n') continue;
        if (byte == '\r') {
            check(i + 1 < text.size() && text[i + 1] == '\n');
            continue;
        }
        check(byte >= 0x20 && byte != 0x7F);
        if (byte == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            check(next < 0x80 || next > 0x9F);
        }
    }
}

void checkBlock(const std::string& datagram, const std::string& block) {
    check(block == referenceBlock(datagram));
    check(block.empty() || block.back() == '\n');
    check(block.find('\0') == std::string::npos && block.find(',') == std::string::npos);
    std::size_t start = 0;
    while (start < block.size()) {
        const std::string line = block.substr(start, block.find('\n', start) - start);
        check(startsWith(line, "IP:") || startsWith(line, "PORT:") || startsWith(line, "MAC:") ||
              startsWith(line, "MANUFACTURE NUMBER:"));
        start += line.size() + 1;
    }

    // Nothing behind the text's end may matter: change every byte there and the block stays.
    // A zero byte that ends the text is kept.
    const std::size_t length = textLength(datagram);
    const bool endsAtZero = length < datagram.size() && datagram[length] == '\0';
    std::string changed = datagram;
    for (std::size_t i = length + (endsAtZero ? 1 : 0); i < changed.size(); ++i) {
        changed[i] = static_cast<char>(~changed[i]);
    }
    check(blockFromAnnouncement(changed) == block);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);

    std::vector<std::string> datagrams;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = input.find('\xFF', start);
        datagrams.push_back(input.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }

    std::vector<std::string> blocks;
    for (const std::string& datagram : datagrams) {
        const std::string block = blockFromAnnouncement(datagram);
        checkBlock(datagram, block);
        blocks.push_back(block);
        // The escaping must hold for any bytes, not only for what a block can contain.
        const std::string shown = visibleBlock(datagram);
        check(shown == referenceVisible(datagram));
        checkSafeForTerminal(shown);
    }

    const std::set<std::string> distinct(blocks.begin(), blocks.end());
    sortDistinctBlocks(blocks);
    check(blocks == std::vector<std::string>(distinct.begin(), distinct.end()));

    std::ostringstream out;
    printListing(blocks, out);
    std::string expected;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        expected += "###########    " + std::to_string(i + 1) + "    ###########\n";
        expected += referenceVisible(blocks[i]) + "\n";
    }
    expected += "###############################\n";
    check(out.str() == expected);
    checkSafeForTerminal(out.str());
    return 0;
}

#include "discovery/listing.h"

#include <algorithm>

#include "protocol/hex_codec.h"

namespace {

constexpr const char* kFrameStart = "###########    ";
constexpr const char* kFrameEnd = "    ###########";
constexpr const char* kClosingLine = "###############################";

bool unsignedLess(const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
}

bool needsEscape(unsigned char byte) {
    return (byte < 0x20 && byte != '\t' && byte != '\n') || byte == 0x7F;
}

}  // namespace

void sortDistinctBlocks(std::vector<std::string>& blocks) {
    std::sort(blocks.begin(), blocks.end(), unsignedLess);
    blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
}

std::string visibleBlock(const std::string& block) {
    std::string shown;
    shown.reserve(block.size());
    for (std::size_t i = 0; i < block.size(); ++i) {
        const auto byte = static_cast<unsigned char>(block[i]);
        // A CR LF line end is harmless and is how such announcements are meant to look.
        const bool endsLine = byte == '\r' && i + 1 < block.size() && block[i + 1] == '\n';
        // A C1 control written in UTF-8 (C2 80 to C2 9F, e.g. the one-character CSI) acts
        // like an escape sequence on some terminals; no printable text uses them.
        const bool c1Control = byte == 0xC2 && i + 1 < block.size() &&
                               static_cast<unsigned char>(block[i + 1]) >= 0x80 &&
                               static_cast<unsigned char>(block[i + 1]) <= 0x9F;
        if (c1Control) {
            shown += "\\xc2\\x" + ByteToHexString(static_cast<unsigned char>(block[++i]));
            continue;
        }
        if (!needsEscape(byte) || endsLine) {
            shown += block[i];
            continue;
        }
        shown += "\\x" + ByteToHexString(byte);
    }
    return shown;
}

void printListing(const std::vector<std::string>& blocks, std::ostream& out) {
    std::size_t number = 0;
    for (const std::string& block : blocks) {
        out << kFrameStart << ++number << kFrameEnd << std::endl;
        out << visibleBlock(block) << std::endl;
    }
    out << kClosingLine << std::endl;
}

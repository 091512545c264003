#include "protocol/tag_frame.h"

namespace {

// Offsets of the fixed fields in front of the EPC.
constexpr std::size_t kLengthOffset = 3;
constexpr std::size_t kTagDataOffset = 4;
constexpr std::size_t kPcOffset = 5;
constexpr std::size_t kEpcOffset = 7;
// Offsets behind the EPC, relative to its end (7 + P).
constexpr std::size_t kPhaseAfterEpc = 3;
constexpr std::size_t kFrequencyAfterEpc = 4;
constexpr std::size_t kTidLengthAfterEpc = 8;
constexpr std::size_t kTidAfterEpc = 10;

std::uint8_t byteAt(std::string_view frame, std::size_t offset) {
    return static_cast<std::uint8_t>(frame[offset]);
}

}  // namespace

TagFrameStatus decodeTagFrame(std::string_view frame, TagReport& report) {
    report = TagReport{};
    if (frame.size() < 4) return TagFrameStatus::TooShort;

    // Every limit is checked before the field it protects is read, so a frame that lies
    // about its lengths can never make us read behind its end.
    const std::size_t n = byteAt(frame, kLengthOffset);
    if (n < 2) return TagFrameStatus::Malformed;
    const std::size_t tagDataSize = n - 2;
    if (kTagDataOffset + tagDataSize > frame.size()) return TagFrameStatus::Malformed;
    if (tagDataSize < 3) return TagFrameStatus::Malformed;  // antenna mask and PC word

    const std::size_t p = static_cast<std::size_t>(byteAt(frame, kPcOffset) >> 3) * 2;
    if (tagDataSize < 3 + p) return TagFrameStatus::Malformed;
    // RSSI, phase and frequency are read at their offsets whatever N says.
    const std::size_t epcEnd = kEpcOffset + p;
    if (frame.size() < epcEnd + 8) return TagFrameStatus::Malformed;

    // The TID length field counts only when the tag data reach one byte past it.
    const bool hasTid = tagDataSize >= p + 14;
    std::string_view tid;
    if (hasTid) {
        const std::size_t t = static_cast<std::size_t>(byteAt(frame, epcEnd + kTidLengthAfterEpc))
                                  << 8 |
                              byteAt(frame, epcEnd + kTidLengthAfterEpc + 1);
        if (tagDataSize < 13 + p + t) return TagFrameStatus::Malformed;
        tid = frame.substr(epcEnd + kTidAfterEpc, t);
    }

    report.antennaMask = byteAt(frame, kTagDataOffset);
    report.pc[0] = byteAt(frame, kPcOffset);
    report.pc[1] = byteAt(frame, kPcOffset + 1);
    report.epc = frame.substr(kEpcOffset, p);
    for (std::size_t i = 0; i < 3; ++i) report.rssi[i] = frame[epcEnd + i];
    report.phase = byteAt(frame, epcEnd + kPhaseAfterEpc);
    for (std::size_t i = 0; i < 4; ++i) {
        report.frequency[i] = byteAt(frame, epcEnd + kFrequencyAfterEpc + i);
    }
    report.hasTid = hasTid;
    report.tid = tid;
    return TagFrameStatus::Ok;
}

bool takeFrame(std::string_view& rest, std::string_view& frame) {
    if (rest.empty()) return false;
    const auto cut = rest.find("\r\n");
    if (cut == std::string_view::npos) {
        frame = rest;
        rest = {};
    } else {
        frame = rest.substr(0, cut);
        rest.remove_prefix(cut + 2);
    }
    return true;
}

/*
 * Computes the sizes of tag reports and lays out their bytes. The size functions serve both the
 * encoder and the option checks, so they must change together with the layout in encodeTagFrame.
 */
#include "sim/tag_encoder.h"

namespace {

constexpr char kFrameStart = 0x7E;
constexpr char kReplyMarker = 0x52;
constexpr char kTagReportType = 'T';

void putByte(std::string& out, unsigned value) { out.push_back(static_cast<char>(value & 0xFFu)); }

}  // namespace

std::uint16_t pcForEpcBytes(std::size_t epcBytes) {
    const auto words = static_cast<unsigned>(epcBytes / 2);
    // The word count goes into the top five bits: 12 bytes are 6 words and give 0x3000. The mask
    // would wrap 32 words to 0.
    return static_cast<std::uint16_t>((words & 0x1Fu) << 11);
}

std::size_t tagDataBytes(std::size_t epcBytes) { return 3 + epcBytes + 3 + 1 + 4; }

std::size_t tagDataBytes(std::size_t epcBytes, std::size_t tidBytes) {
    return tagDataBytes(epcBytes) + 2 + tidBytes;
}

std::optional<std::string> encodeTagFrame(const TagFrameFields& fields) {
    const std::size_t epcBytes = static_cast<std::size_t>(fields.pc >> 11) * 2;
    if (fields.epc.size() != epcBytes) return std::nullopt;
    const std::size_t tagData =
        fields.withTid ? tagDataBytes(epcBytes, fields.tid.size()) : tagDataBytes(epcBytes);
    // Beyond this the length byte would be cut to its low eight bits; at the limit it is 253 + 2 =
    // 255.
    if (tagData > kMaxTagDataBytes) return std::nullopt;

    std::string frame;
    frame.reserve(4 + tagData);
    frame.push_back(kFrameStart);
    frame.push_back(kReplyMarker);
    frame.push_back(kTagReportType);
    putByte(frame, static_cast<unsigned>(tagData + 2));
    putByte(frame, fields.antennaMask);
    putByte(frame, fields.pc >> 8);
    putByte(frame, fields.pc);
    frame += fields.epc;
    frame.append(fields.rssi, 3);
    putByte(frame, fields.phase);
    // Highest byte first: 920625 kHz goes out as 00 0E 0C 31.
    for (int shift = 24; shift >= 0; shift -= 8) putByte(frame, fields.frequencyKhz >> shift);
    if (fields.withTid) {
        putByte(frame, static_cast<unsigned>(fields.tid.size()) >> 8);
        putByte(frame, static_cast<unsigned>(fields.tid.size()));
        frame += fields.tid;
    }
    return frame;
}

bool holdsCrLf(const std::string& bytes) { return bytes.find("\r\n") != std::string::npos; }

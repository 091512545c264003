// Feeds arbitrary reader messages to the frame cutter, the frame decoder and the printer.
// ASan catches any read outside the input; the checks below catch wrong results.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/hex_codec.h"
#include "protocol/message_printer.h"
#include "protocol/tag_frame.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// The cut as the hex text route makes it: CR LF pairs become ';' in the text of the
// message's bytes, the text is split and each piece converted back.
std::vector<std::string> framesThroughHexText(std::string_view message) {
    std::string hex;
    for (unsigned char byte : message) hex += ByteToHexString(byte);
    std::string marked;
    for (std::size_t i = 0; i < hex.size();) {
        if (i % 2 == 0 && hex.compare(i, 4, "0d0a") == 0) {
            marked += ';';
            i += 4;
        } else {
            marked += hex[i++];
        }
    }
    std::vector<std::string> frames;
    for (const auto& piece : splitString(marked, ';')) {
        const auto bytes = HexstringToByteGroup(piece);
        check(bytes.has_value());
        frames.emplace_back(bytes->begin(), bytes->end());
    }
    return frames;
}

void checkDecoded(std::string_view frame, const TagReport& report) {
    const auto inFrame = [&](std::string_view part) {
        return part.empty() || (part.data() >= frame.data() &&
                                part.data() + part.size() <= frame.data() + frame.size());
    };
    check(inFrame(report.epc) && inFrame(report.tid));
    check(report.epc.size() == static_cast<std::size_t>(report.pc[0] >> 3) * 2u);
    check(std::memcmp(report.rssi, frame.data() + 7 + report.epc.size(), 3) == 0);
    check(report.hasTid || report.tid.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The fuzzer's buffer is exactly `size` long, so ASan sees any read behind it.
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    TagReport report;
    const auto status = decodeTagFrame(input, report);
    check((status == TagFrameStatus::TooShort) == (size < 4));
    if (status == TagFrameStatus::Ok) checkDecoded(input, report);

    std::vector<std::string> frames;
    std::string_view rest = input;
    std::string_view frame;
    std::size_t tagReports = 0;
    while (takeFrame(rest, frame)) {
        frames.emplace_back(frame);
        TagReport each;
        if (decodeTagFrame(frame, each) == TagFrameStatus::Ok) ++tagReports;
    }
    check(frames == framesThroughHexText(input));

    if (size >= 7) {
        // Three RSSI characters and four frequency bytes at the very end of the buffer.
        double rssi = 0, phase = 0, frequency = 0;
        Get_RSSI(reinterpret_cast<const char*>(data + size - 7), rssi, data[0], phase,
                 data + size - 4, frequency);
        check(phase >= 0 && phase < 720);
    }

    std::atomic<std::int32_t> inventory{0};
    std::atomic<std::int32_t> overRC{size > 0 ? data[0] % 4 : 0};
    std::atomic<bool> needStop{false};
    std::ostringstream out;
    try {
        printMessage(std::string(input), out, {inventory, overRC, needStop});
    } catch (...) {
        std::abort();
    }
    const std::string text = out.str();
    check(text.compare(0, 67, std::string(66, '-') + "\n") == 0);
    check(!text.empty() && text.back() == '\n');
    const bool tagMessage = size > 2 && input[2] == 'T';
    check(inventory.load() == static_cast<std::int32_t>(tagMessage ? tagReports : 0));
    check(needStop.load() == (overRC.load() != 0 && inventory.load() >= overRC.load()));
    return 0;
}

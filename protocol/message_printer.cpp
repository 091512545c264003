#include "message_printer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include "hex_codec.h"
#include "tag_frame.h"

namespace {

constexpr char kSeparator[] = "------------------------------------------------------------------";
constexpr char kDumpLabel[] = "Received from reader: ";
constexpr char kLowerDigits[] = "0123456789abcdef";
constexpr char kUpperDigits[] = "0123456789ABCDEF";

constexpr char kTagReport = 'T';
constexpr char kDeviceInfoReply = 'd';
constexpr std::size_t kTypeOffset = 2;

// One output line, built in place so that printing a tag report allocates nothing.
// The longest tag report line (a 253-byte TID) is well below the capacity; only a hex
// dump of an oversized message can fill it, and then goes out in several writes.
class LineBuffer {
  public:
    explicit LineBuffer(std::ostream& out) : out_(out) {}

    void put(const char* text, std::size_t length) {
        while (length > 0) {
            if (length_ == sizeof(text_)) spill();
            const std::size_t n = std::min(length, sizeof(text_) - length_);
            std::memcpy(text_ + length_, text, n);
            length_ += n;
            text += n;
            length -= n;
        }
    }
    template <std::size_t N>
    void put(const char (&literal)[N]) {
        put(literal, N - 1);
    }
    void put(char c) { put(&c, 1); }

    void putHex(std::string_view bytes, const char* digits, bool blankAfterEach) {
        for (unsigned char byte : bytes) {
            const char pair[3] = {digits[byte >> 4], digits[byte & 0xFu], ' '};
            put(pair, blankAfterEach ? 3 : 2);
        }
    }

    // "%.6g" is what a stream prints for a double by default.
    void putDouble(double value) {
        char text[32];
        const int n = std::snprintf(text, sizeof(text), "%.6g", value);
        put(text, static_cast<std::size_t>(n));
    }
    void putInt(std::int32_t value) {
        char text[16];
        const int n = std::snprintf(text, sizeof(text), "%d", static_cast<int>(value));
        put(text, static_cast<std::size_t>(n));
    }

    // The line end and the text go out in one write, so that a line of another thread
    // can come before or after it but not inside it.
    void endLine() {
        put('\n');
        spill();
        out_.flush();
    }

  private:
    void spill() {
        out_.write(text_, static_cast<std::streamsize>(length_));
        length_ = 0;
    }

    std::ostream& out_;
    char text_[4096];
    std::size_t length_ = 0;
};

bool readRssi(const char* rssiChars, double& rssi) {
    // strtod needs a terminated text and would otherwise read behind the three characters.
    char text[4] = {rssiChars[0], rssiChars[1], rssiChars[2], '\0'};
    char* end = nullptr;
    rssi = std::strtod(text, &end);
    return end != text;
}

void putDump(LineBuffer& line, std::string_view bytes) {
    line.put(kDumpLabel);
    line.putHex(bytes, kLowerDigits, true);
}

std::int32_t countTagReport(const InventoryCounters& counters) {
    // Unsigned arithmetic: a count at the top of the range wraps instead of overflowing.
    const auto previous = static_cast<std::uint32_t>(counters.inventory.fetch_add(1));
    const auto count = static_cast<std::int32_t>(previous + 1u);
    const std::int32_t limit = counters.inventoryOverRC.load();
    if (limit != 0 && count >= limit) counters.needStop.store(true);
    return count;
}

void printTagReport(LineBuffer& line, const TagReport& report, const InventoryCounters& counters) {
    double rssi = 0;
    double phase = 0;
    double frequency = 0;
    Get_RSSI(report.rssi, rssi, report.phase, phase, report.frequency, frequency);

    line.put("ANTENNA：");
    line.putInt(FindFirstOnPosition(report.antennaMask) + 1);
    line.put("\tPC：");
    line.putHex(std::string_view(reinterpret_cast<const char*>(report.pc), 2), kLowerDigits, false);
    if (report.hasTid) {
        line.put("\tTID ：");
        line.putHex(report.tid, kUpperDigits, false);
    }
    line.put("\tRSSI : ");
    // A NaN is either the text "nan" or no number at all; only the second gets the marker.
    double ignored = 0;
    if (std::isnan(rssi) && !readRssi(report.rssi, ignored)) {
        line.put(kNoRssi, std::strlen(kNoRssi));
    } else {
        line.putDouble(rssi);
    }
    line.put("\tPHASE : ");
    line.putDouble(phase);
    line.put("\tFREQUENCY : ");
    line.putDouble(frequency);
    line.endLine();

    line.put("EPC:");
    line.putHex(report.epc, kUpperDigits, false);
    line.put("\t\tTotal： ");
    line.putInt(countTagReport(counters));
    line.endLine();
}

void printTagReports(LineBuffer& line, std::string_view message,
                     const InventoryCounters& counters) {
    // Every frame is taken as a tag report: only the message's first type byte counts.
    std::string_view rest = message;
    std::string_view frame;
    while (takeFrame(rest, frame)) {
        TagReport report;
        switch (decodeTagFrame(frame, report)) {
            case TagFrameStatus::Ok:
                printTagReport(line, report, counters);
                break;
            case TagFrameStatus::TooShort:
                break;
            case TagFrameStatus::Malformed:
                // Not counted, but shown, so that nothing the reader sent disappears.
                putDump(line, frame);
                line.endLine();
                break;
        }
    }
}

}  // namespace

void Get_RSSI(const char* rssiChars, double& rssi, std::uint8_t phaseByte, double& phase,
              const std::uint8_t* frequencyBytes, double& frequency) {
    if (!readRssi(rssiChars, rssi)) rssi = std::numeric_limits<double>::quiet_NaN();
    phase = phaseByte / 128.0 * 360.0;
    const std::uint32_t kilohertz = static_cast<std::uint32_t>(frequencyBytes[0]) << 24 |
                                    static_cast<std::uint32_t>(frequencyBytes[1]) << 16 |
                                    static_cast<std::uint32_t>(frequencyBytes[2]) << 8 |
                                    frequencyBytes[3];
    // Signed, as every 32-bit integer of the protocol is.
    frequency = static_cast<std::int32_t>(kilohertz) / 1000.0;
}

void printMessage(const std::string& message, std::ostream& out,
                  const InventoryCounters& counters) {
    LineBuffer line(out);
    line.put(kSeparator);
    line.endLine();

    // A message too short to hold a type byte is shown like any other reply.
    const char type = message.size() > kTypeOffset ? message[kTypeOffset] : '\0';
    if (type == kTagReport) {
        printTagReports(line, message, counters);
    } else if (type != kDeviceInfoReply) {  // a device information reply prints nothing
        putDump(line, message);
    }
    line.endLine();
}

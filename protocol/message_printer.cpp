#include "protocol/message_printer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include "protocol/hex_codec.h"
#include "protocol/number_text.h"
#include "protocol/tag_frame.h"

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
        // Kept this small so that it is inlined: for a label the length is then known and
        // the copy is a few moves instead of a call.
        if (length <= sizeof(text_) - length_) {
            std::memcpy(text_ + length_, text, length);
            length_ += length;
        } else {
            putInPieces(text, length);
        }
    }
    template <std::size_t N>
    void put(const char (&literal)[N]) {
        put(literal, N - 1);
    }
    void put(char c) { put(&c, 1); }

    void putHex(std::string_view bytes, const char* digits, bool blankAfterEach) {
        const std::size_t width = blankAfterEach ? 3 : 2;
        for (unsigned char byte : bytes) {
            if (sizeof(text_) - length_ < width) spill();
            text_[length_] = digits[byte >> 4];
            text_[length_ + 1] = digits[byte & 0xFu];
            if (blankAfterEach) text_[length_ + 2] = ' ';
            length_ += width;
        }
    }

    void putDouble(double value) {
        NumberText text;
        put(text, formatDouble(value, text));
    }

    void putThousandths(std::int32_t thousandths) {
        NumberText text;
        put(text, formatThousandths(thousandths, text));
    }

    void putInt(std::int32_t value) {
        NumberText text;
        put(text, formatInt(value, text));
    }

    // The line end and the text go out in one write, so that a line of another thread
    // can come before or after it but not inside it.
    void endLine() {
        put('\n');
        spill();
        out_.flush();
    }

  private:
    void putInPieces(const char* text, std::size_t length) {
        while (length > 0) {
            if (length_ == sizeof(text_)) spill();
            const std::size_t n = std::min(length, sizeof(text_) - length_);
            std::memcpy(text_ + length_, text, n);
            length_ += n;
            text += n;
            length -= n;
        }
    }

    void spill() {
        out_.write(text_, static_cast<std::streamsize>(length_));
        length_ = 0;
    }

    std::ostream& out_;
    char text_[4096];
    std::size_t length_ = 0;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool readRssi(const char* rssiChars, double& rssi) {
    // What readers send, a sign and two digits or three digits, is read here without strtod,
    // to the same value: an integer, exact in a double, negative zero included.
    const bool sign = rssiChars[0] == '-' || rssiChars[0] == '+';
    if ((sign || isDigit(rssiChars[0])) && isDigit(rssiChars[1]) && isDigit(rssiChars[2])) {
        int value = 0;
        for (int i = sign ? 1 : 0; i < 3; ++i) value = value * 10 + (rssiChars[i] - '0');
        rssi = rssiChars[0] == '-' ? -static_cast<double>(value) : static_cast<double>(value);
        return true;
    }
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
    line.put("ANTENNA：");
    line.putInt(FindFirstOnPosition(report.antennaMask) + 1);
    line.put("\tPC：");
    line.putHex(std::string_view(reinterpret_cast<const char*>(report.pc), 2), kLowerDigits, false);
    if (report.hasTid) {
        line.put("\tTID ：");
        line.putHex(report.tid, kUpperDigits, false);
    }
    // The numbers are those of Get_RSSI, printed from the fields themselves: the phase from
    // its table, the frequency from its integer.
    line.put("\tRSSI : ");
    double rssi = 0;
    if (readRssi(report.rssi, rssi)) {
        line.putDouble(rssi);
    } else {
        line.put(kNoRssi, std::strlen(kNoRssi));
    }
    line.put("\tPHASE : ");
    const std::string_view phase = phaseText(report.phase);
    line.put(phase.data(), phase.size());
    line.put("\tFREQUENCY : ");
    line.putThousandths(kilohertzOf(report.frequency));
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
    phase = phaseDegrees(phaseByte);
    frequency = kilohertzOf(frequencyBytes) / 1000.0;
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

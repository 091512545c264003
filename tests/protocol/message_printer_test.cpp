/*
 * Feeds printMessage whole reader messages as bytes and compares the text it writes, the running
 * count and the stop flag. The fixture owns the three atomics and hands them over in one
 * InventoryCounters, so the count carries on from call to call within a test, while GoogleTest
 * builds a fresh fixture for the next test. Messages are either spelled out in hex or built from a
 * TagFields with one field altered. Later tests look at the stream itself, its format state and
 * the sequence of writes and flushes, and the last two call Get_RSSI directly to see its numbers
 * before they are rounded for printing.
 */
#include "protocol/message_printer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iomanip>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "tests/protocol/test_bytes.h"

namespace {

// Expected once at the start of the output for each message, however many frames the message
// holds.
const std::string kSeparatorLine = std::string(66, '-') + "\n";

// By offset: 2 is the type byte 54, 3 the length, 4 the antenna mask, 5 and 6 the PC word, 7 to 18
// the EPC, 19 to 21 the RSSI characters "-58", 22 the phase, 23 to 26 the frequency, then CR LF.
// The length 19 (25) counts what follows it, CR LF included: 1 + 2 + 12 + 3 + 1 + 4 + 2. Several
// tests patch these offsets by number.
const std::string kWorkedExample = hexBytes(
    "7E 52 54 19 04 30 00 11 22 33 44 55 66 77 88 99 AA BB CC 2D 35 38 40 00 0D C6 5E 0D 0A");
// The same report with a TID behind the frequency: a two-byte length, 00 0C, then 12 bytes. That
// adds 14 bytes, so the length field grows from 25 to 39 (27 hex).
const std::string kWorkedExampleWithTid = hexBytes(
    "7E 52 54 27 04 30 00 11 22 33 44 55 66 77 88 99 AA BB CC 2D 35 38 40 00 0D C6 5E"
    " 00 0C 10 11 12 13 14 15 16 17 18 19 1A 1B 0D 0A");

// Tests set the atomics directly, before or between calls, and printMessage sees the new values
// through counters_.
class PrintMessage : public ::testing::Test {
  protected:
    // Uses a new stream for each call, but the counters persist, so a second print of the same
    // report shows the next total.
    std::string print(const std::string& message) {
        std::ostringstream out;
        printMessage(message, out, counters_);
        return out.str();
    }
    // The text between "label" and the next tab or line end of the message's output.
    std::string field(const std::string& message, const std::string& label) {
        const std::string text = print(message);
        const auto start = text.find(label);
        // A missing label becomes a text that matches no expected value, so the test fails with
        // the label's name instead of throwing from substr.
        if (start == std::string::npos) return "<no " + label + ">";
        const auto from = start + label.size();
        // If neither tab nor line end follows, the length is still huge and substr stops at the
        // end of the text.
        return text.substr(from, text.find_first_of("\t\n", from) - from);
    }

    std::atomic<std::int32_t> inventory_{0};
    std::atomic<std::int32_t> overRC_{0};
    std::atomic<bool> needStop_{false};
    // Must stay below the three atomics, because members are initialised in the order of their
    // declaration.
    InventoryCounters counters_{inventory_, overRC_, needStop_};
};

TEST_F(PrintMessage, WorkedExample) {
    EXPECT_EQ(print(kWorkedExample),
              kSeparatorLine +
                  "ANTENNA：3\tPC：3000\tRSSI : -58\tPHASE : 180\tFREQUENCY : 902.75\n"
                  "EPC:112233445566778899AABBCC\t\tTotal： 1\n"
                  "\n");
    EXPECT_EQ(inventory_.load(), 1);
}

TEST_F(PrintMessage, WorkedExampleWithTid) {
    EXPECT_EQ(print(kWorkedExampleWithTid),
              kSeparatorLine +
                  "ANTENNA：3\tPC：3000\tTID ：101112131415161718191A1B\tRSSI : -58\tPHASE : "
                  "180\tFREQUENCY : 902.75\n"
                  "EPC:112233445566778899AABBCC\t\tTotal： 1\n"
                  "\n");
}

TEST_F(PrintMessage, AntennaIsTheLowestSetBit) {
    // The printed number is the position of the lowest set bit plus one: 0x06 has bits 1 and 2 set
    // and gives 2. An empty mask has position -1 and so prints 0.
    const std::vector<std::pair<std::uint8_t, std::string>> cases = {
        {0x01, "1"}, {0x06, "2"}, {0x80, "8"}, {0x00, "0"}, {0xFF, "1"}, {0x40, "7"}};
    for (const auto& [mask, antenna] : cases) {
        SCOPED_TRACE(static_cast<int>(mask));
        TagFields f;
        f.antennaMask = mask;
        EXPECT_EQ(field(f.message(), "ANTENNA："), antenna);
    }
}

TEST_F(PrintMessage, PcWordInLowerCaseAndEpcOfItsLength) {
    struct Case {
        std::string pc;
        std::size_t epcLength;
        std::string pcText;
    };
    // The upper five bits of the PC word count the EPC's 16-bit words. For AB CD, 0xAB shifted
    // right by 3 is 21, so the EPC has 42 bytes; F8 gives 31 words, the longest possible EPC of 62
    // bytes.
    const std::vector<Case> cases = {{"3C 00", 14, "3c00"},
                                     {"30 00", 12, "3000"},
                                     {"00 00", 0, "0000"},
                                     {"AB CD", 42, "abcd"},
                                     {"F8 01", 62, "f801"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pcText);
        TagFields f;
        f.pc = hexBytes(c.pc);
        f.epc.clear();
        // The bytes run from A0 to DD at most, so the EPC never contains a CR LF that would cut
        // the frame.
        for (std::size_t i = 0; i < c.epcLength; ++i) f.epc += static_cast<char>(0xA0 + i);
        EXPECT_EQ(field(f.message(), "\tPC："), c.pcText);
        EXPECT_EQ(field(f.message(), "EPC:"), upperHex(f.epc));
        // The RSSI stands directly behind the EPC, so reading -58 shows that the EPC length also
        // moved the offsets of the later fields.
        EXPECT_EQ(field(f.message(), "\tRSSI : "), "-58");
    }
}

TEST_F(PrintMessage, EmptyEpcPutsTheTotalBehindTheLabel) {
    // PC 00 00: the RSSI characters begin at offset 7.
    const std::string message = hexBytes("7E 52 54 0D 01 00 00 2D 37 30 40 00 0D C6 5E 0D 0A");
    EXPECT_EQ(print(message), kSeparatorLine +
                                  "ANTENNA：1\tPC：0000\tRSSI : -70\tPHASE : 180\tFREQUENCY : "
                                  "902.75\nEPC:\t\tTotal： 1\n\n");
}

TEST_F(PrintMessage, Phases) {
    // One step of the byte is 2.8125 degrees: 0x40 is 64 steps, which is 180. Values above 360 are
    // not wrapped, and printing keeps six significant digits, so 284.0625 appears as 284.062.
    const std::vector<std::pair<std::uint8_t, std::string>> cases = {
        {0x00, "0"},       {0x01, "2.8125"}, {0x40, "180"},
        {0x65, "284.062"}, {0x80, "360"},    {0xFF, "717.188"}};
    for (const auto& [phase, text] : cases) {
        SCOPED_TRACE(text);
        TagFields f;
        f.phase = phase;
        EXPECT_EQ(field(f.message(), "\tPHASE : "), text);
    }
}

TEST_F(PrintMessage, Frequencies) {
    // Four bytes, highest first, divided by 1000: 00 0D C6 5E is 902750 and prints 902.75. Six
    // significant digits hide small differences, so 1000001 also prints 1000, and large values
    // switch to exponent form.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"00 0D C6 5E", "902.75"}, {"00 0D F7 32", "915.25"},  {"00 0F 42 40", "1000"},
        {"00 00 00 00", "0"},      {"00 00 00 01", "0.001"},   {"3B 9A CA 00", "1e+06"},
        {"00 0F 42 41", "1000"},   {"00 0F 45 2E", "1000.75"}, {"7F FF FF FF", "2.14748e+06"},
        {"FF FF FF FF", "-0.001"}};  // a signed 32-bit integer, as all of the protocol's
    for (const auto& [bytes, text] : cases) {
        SCOPED_TRACE(bytes);
        TagFields f;
        f.frequency = hexBytes(bytes);
        EXPECT_EQ(field(f.message(), "\tFREQUENCY : "), text);
    }
}

TEST_F(PrintMessage, RssiTexts) {
    // The longest number at the start of the three characters counts, after leading blanks. So
    // "1e+" falls back to 1 because the exponent has no digits, "0x1" is read as hex, and "0xg"
    // yields just the 0.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"-58", "-58"},
        {" 7x", "7"},
        {"+12", "12"},
        {"9.5", "9.5"},
        {".5x", "0.5"},
        {"1e9", "1e+09"},
        {"1e+", "1"},
        {"0x1", "1"},
        {"0xg", "0"},
        {"inf", "inf"},
        {"NaN", "nan"},
        {"-0 ", "-0"},
        // No number at the start: the marker, never a value.
        {"abc", kNoRssi},
        {"x12", kNoRssi},
        {"-  ", kNoRssi},
        {".e1", kNoRssi},
        {"   ", kNoRssi},
        {std::string("\0"
                     "12",
                     3),
         kNoRssi},
        {hexBytes("FF FE FD"), kNoRssi},
    };
    for (const auto& [chars, text] : cases) {
        SCOPED_TRACE(chars);
        TagFields f;
        f.rssi = chars;
        EXPECT_EQ(field(f.message(), "\tRSSI : "), text);
    }
}

TEST_F(PrintMessage, FrameWithoutRssiNumberIsStillCounted) {
    TagFields f;
    f.rssi = "abc";
    print(f.message());
    EXPECT_EQ(inventory_.load(), 1);
}

TEST_F(PrintMessage, TidThreshold) {
    // N - 2 = P + 13: no TID whatever the length field says.
    std::string frame = kWorkedExample.substr(0, kWorkedExample.size() - 2) + hexBytes("00 05");
    // The length field N is now 27, so N - 2 is 25, which equals P + 13 for the EPC length P of
    // 12. A TID needs at least one more.
    frame[3] = 2 + 12 + 13;
    EXPECT_EQ(print(frame + "\r\n").find("TID"), std::string::npos);
    // One byte more with a TID length of 0: the label alone.
    frame = kWorkedExample.substr(0, kWorkedExample.size() - 2) + hexBytes("00 00 EE");
    frame[3] = 2 + 12 + 14;
    EXPECT_NE(print(frame + "\r\n").find("\tTID ：\tRSSI : -58\t"), std::string::npos);
}

// Three reports in one message share one separator line and one closing blank line. The differing
// EPC lengths show that each frame's offsets come from its own PC word.
TEST_F(PrintMessage, ThreeFramesOfDifferentLengthsCountUp) {
    TagFields a;
    a.epc = hexBytes("01 02");
    a.pc = hexBytes("08 00");
    TagFields b;  // the worked example with its TID
    b.antennaMask = 0x04;
    b.tid = hexBytes("10 11 12 13 14 15 16 17 18 19 1A 1B");
    TagFields c;
    c.epc.clear();
    c.pc = hexBytes("00 00");
    c.antennaMask = 0x02;
    c.rssi = "-61";
    // Starting from 4 shows that the totals continue an earlier count: 5, 6, 7.
    inventory_ = 4;
    EXPECT_EQ(print(a.message() + b.message() + c.message()),
              kSeparatorLine +
                  "ANTENNA：1\tPC：0800\tRSSI : -58\tPHASE : 180\tFREQUENCY : 902.75\n"
                  "EPC:0102\t\tTotal： 5\n"
                  "ANTENNA：3\tPC：3000\tTID ：101112131415161718191A1B\tRSSI : -58\tPHASE : "
                  "180\tFREQUENCY : 902.75\n"
                  "EPC:112233445566778899AABBCC\t\tTotal： 6\n"
                  "ANTENNA：2\tPC：0000\tRSSI : -61\tPHASE : 180\tFREQUENCY : 902.75\n"
                  "EPC:\t\tTotal： 7\n"
                  "\n");
    EXPECT_EQ(inventory_.load(), 7);
}

TEST_F(PrintMessage, BytesThatStraddleACrLfAreNoCut) {
    TagFields f;
    // Written as hex digits, 30 D0 A1 contains "0D0A", but shifted by half a byte. The cut must
    // look for the two whole bytes 0D and 0A, or this EPC would be split.
    f.epc = hexBytes("30 D0 A1 00 00 00 00 00 00 00 00 00");
    EXPECT_EQ(field(f.message(), "EPC:"), "30D0A1000000000000000000");
}

TEST_F(PrintMessage, CrLfInsideTheDataCutsTheFrame) {
    // The EPC begins 0D 0A: the first piece is too short for its length and is shown
    // in hex; the second happens to be a complete tag report and is decoded by itself.
    const std::string message = hexBytes(
        "7E 52 54 19 04 30 00 0D 0A 7E 52 54 0F 01 00 00 2D 37 30 2D 35 38 40 00 0D C6 5E 0D 0A");
    EXPECT_EQ(print(message),
              kSeparatorLine + "Received from reader: 7e 52 54 19 04 30 00 \n" +
                  "ANTENNA：1\tPC：0000\tRSSI : -70\tPHASE : 126.562\tFREQUENCY : 892879\n"
                  "EPC:\t\tTotal： 1\n\n");
    EXPECT_EQ(inventory_.load(), 1);

    // Cut inside the frequency: a malformed piece and a one-byte piece passed over.
    std::string cutLate = kWorkedExample;
    // The frequency at offsets 23 to 26 becomes 00 0D 0A 5E. The first piece therefore ends after
    // its 00, three bytes short, and 5E is left as a piece of its own.
    cutLate[24] = '\x0D';
    cutLate[25] = '\x0A';
    EXPECT_EQ(print(cutLate),
              kSeparatorLine +
                  "Received from reader: 7e 52 54 19 04 30 00 11 22 33 44 55 66 77 88 99 aa bb "
                  "cc 2d 35 38 40 00 \n\n");
    EXPECT_EQ(inventory_.load(), 1);
}

TEST_F(PrintMessage, OnlyTheFirstTypeByteCounts) {
    std::string second = kWorkedExample;
    second[2] = 'x';
    const std::string text = print(kWorkedExample + second);
    EXPECT_NE(text.find("Total： 2\n"), std::string::npos);
    EXPECT_EQ(inventory_.load(), 2);
    // And a tag report behind a first frame of another type is dumped with it.
    EXPECT_EQ(print(hexBytes("7E 52 73 0D 0A") + kWorkedExample).substr(66 + 1, 37),
              "Received from reader: 7e 52 73 0d 0a ");
    EXPECT_EQ(inventory_.load(), 2);
}

TEST_F(PrintMessage, MessagesWithoutTagReports) {
    struct Case {
        const char* name;
        std::string message;
        std::string body;
    };
    // A dump of another reply shows the whole message with its CR LF and ends with one line end.
    // In a tag message the pieces are handled one by one: those of three bytes or fewer are passed
    // over, a longer malformed one is dumped without its CR LF, and a blank line closes the
    // output.
    const std::vector<Case> cases = {
        {"other reply", hexBytes("7E 52 73 0D 0A"), "Received from reader: 7e 52 73 0d 0a \n"},
        {"device information", hexBytes("7E 52 64 01 02 03 0D 0A"), "\n"},
        {"device information, bare", hexBytes("7E 52 64"), "\n"},
        {"three-byte tag frame", hexBytes("7E 52 54 0D 0A"), "\n"},
        {"empty frames only", hexBytes("7E 52 54 0D 0A 0D 0A 41 0D 0A"), "\n"},
        {"empty", "", "Received from reader: \n"},
        {"lone CR LF", "\r\n", "Received from reader: 0d 0a \n"},
        {"two bytes", hexBytes("7E 54"), "Received from reader: 7e 54 \n"},
        {"NUL type byte", hexBytes("7E 52 00 0D 0A"), "Received from reader: 7e 52 00 0d 0a \n"},
        {"high bytes", hexBytes("FF 80 9A"), "Received from reader: ff 80 9a \n"},
        {"malformed tag frame", hexBytes("7E 52 54 05 01 0D 0A"),
         "Received from reader: 7e 52 54 05 01 \n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(print(c.message), kSeparatorLine + c.body);
        EXPECT_EQ(inventory_.load(), 0);
        EXPECT_FALSE(needStop_.load());
    }
}

TEST_F(PrintMessage, CountLimitRaisesNeedStopFromTheLimitOn) {
    struct Case {
        std::int32_t limit;
        std::vector<bool> raisedAfter;  // needStop after each report, lowered again each time
    };
    // The flag is raised when the new count is at or above the limit, so a limit of 3 leaves the
    // first two reports quiet. A limit of 0 turns the check off.
    const std::vector<Case> cases = {
        {3, {false, false, true, true, true}},
        {1, {true, true}},
        {0, {false, false, false, false, false, false}},
        {-1, {true, true}},  // a signed comparison: every count is at least -1
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        inventory_ = 0;
        overRC_ = c.limit;
        for (std::size_t i = 0; i < c.raisedAfter.size(); ++i) {
            // Lowered before every report, so a true value can only come from the report that
            // follows.
            needStop_ = false;
            print(kWorkedExample);
            EXPECT_EQ(needStop_.load(), c.raisedAfter[i]) << "after report " << i + 1;
        }
    }
}

TEST_F(PrintMessage, CountLimitIsComparedWithEachNewCount) {
    // Three reports in one message with the limit at 2: the second raises needStop.
    overRC_ = 2;
    const std::string two = kWorkedExample + kWorkedExample;
    // The first call brings the count to 1, below the limit; the next message takes it to 2 and 3.
    print(kWorkedExample);
    EXPECT_FALSE(needStop_.load());
    print(two);
    EXPECT_TRUE(needStop_.load());
    EXPECT_EQ(inventory_.load(), 3);
}

TEST_F(PrintMessage, CountWrapsAtTheTopOfItsRange) {
    inventory_ = std::numeric_limits<std::int32_t>::max();
    // Adding one to the largest value continues at the smallest. Arithmetic on a signed
    // std::atomic is defined to wrap, unlike that on a plain signed integer.
    EXPECT_NE(print(kWorkedExample).find("Total： -2147483648\n"), std::string::npos);
}

TEST_F(PrintMessage, CountStaysDecimalAfterADump) {
    std::ostringstream out;
    // The next total is 10, which would print as "a" if the hex dump left its number base behind
    // on the stream.
    inventory_ = 9;
    printMessage(hexBytes("7E 52 73 0D 0A"), out, counters_);
    printMessage(kWorkedExample, out, counters_);
    out << 10 << ' ' << 2.5;
    const std::string text = out.str();
    EXPECT_NE(text.find("Total： 10\n\n10 2.5"), std::string::npos) << text;
}

TEST_F(PrintMessage, StreamFormatIsNeitherUsedNorChanged) {
    std::ostringstream out;
    // Each setting would show in the output if it were used: hex and showpos in the total,
    // precision and scientific in the decimal fields, width and fill as stars before the first
    // text.
    out << std::hex << std::uppercase << std::showpos << std::setprecision(2) << std::setfill('*')
        << std::setw(9) << std::scientific;
    const auto flags = out.flags();
    printMessage(hexBytes("7E 52 73 0D 0A"), out, counters_);
    printMessage(kWorkedExampleWithTid, out, counters_);
    EXPECT_EQ(out.flags(), flags);
    EXPECT_EQ(out.precision(), 2);
    EXPECT_EQ(out.fill(), '*');
    // Restarts the count so that the comparison text has the same total, 1. Of the two print calls
    // below only the second counts a report, so the order in which they are evaluated does not
    // matter.
    inventory_ = 0;
    EXPECT_EQ(out.str(), print(hexBytes("7E 52 73 0D 0A")) + print(kWorkedExampleWithTid));
}

// Records each write and each flush that reaches the stream's buffer.
class RecordingBuffer : public std::streambuf {
  public:
    std::vector<std::string> events;

  protected:
    // Receives text written as a block and records it as one event; returning n reports that
    // everything was accepted.
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        events.emplace_back(s, static_cast<std::size_t>(n));
        return n;
    }
    // No buffer area is set up, so a character written singly arrives here and becomes an event of
    // its own. A line put together piece by piece would thus show up as several events.
    int_type overflow(int_type c) override {
        if (c != traits_type::eof()) events.emplace_back(1, traits_type::to_char_type(c));
        return c;
    }
    int sync() override {
        events.emplace_back("<flush>");
        return 0;
    }
};

TEST_F(PrintMessage, EachLineIsOneWriteAndAFlush) {
    for (const std::string& message : {kWorkedExampleWithTid + kWorkedExample,
                                       hexBytes("7E 52 73 0D 0A"), hexBytes("7E 52 64 0D 0A")}) {
        RecordingBuffer buffer;
        std::ostream out(&buffer);
        printMessage(message, out, counters_);
        // Has to be an ASSERT: the loop reads events in pairs, and an odd count would take i + 1
        // past the end.
        ASSERT_EQ(buffer.events.size() % 2, 0u);
        for (std::size_t i = 0; i < buffer.events.size(); i += 2) {
            const std::string& line = buffer.events[i];
            // The first line end must also be the last character, so one write holds exactly one
            // complete line.
            EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
            EXPECT_EQ(buffer.events[i + 1], "<flush>");
        }
    }
}

TEST(GetRssi, ConvertsTheThreeFields) {
    struct Case {
        std::string rssiChars;
        std::uint8_t phaseByte;
        std::string frequencyBytes;
        double rssi;
        double phase;
        double frequency;
    };
    // These are the unrounded values: phase FF stays 717.1875 here, while the printed report shows
    // 717.188. The frequency 01 00 00 00 is 16777216 and shows that the highest byte counts.
    const std::vector<Case> cases = {
        {"-58", 0x40, hexBytes("00 0D C6 5E"), -58, 180, 902.75},
        {" 7x", 0x00, hexBytes("00 0D F7 32"), 7, 0, 915.25},
        {"1.5", 0x01, hexBytes("00 0F 42 40"), 1.5, 2.8125, 1000},
        {"2e2", 0xFF, hexBytes("00 00 00 00"), 200, 717.1875, 0},
        {"0x1", 0x80, hexBytes("01 00 00 00"), 1, 360, 16777.216},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rssiChars);
        // No row expects -1, so an output that the call leaves unwritten is noticed.
        double rssi = -1;
        double phase = -1;
        double frequency = -1;
        Get_RSSI(c.rssiChars.data(), rssi, c.phaseByte, phase,
                 reinterpret_cast<const std::uint8_t*>(c.frequencyBytes.data()), frequency);
        EXPECT_DOUBLE_EQ(rssi, c.rssi);
        EXPECT_DOUBLE_EQ(phase, c.phase);
        EXPECT_DOUBLE_EQ(frequency, c.frequency);
    }
}

TEST(GetRssi, NoNumberGivesNan) {
    // The array has no terminating NUL, so the end of the number must come from the fixed width of
    // three characters.
    const char digitsFollow[] = {'x', '1', '2', '3', '4'};  // digits behind the three are not read
    const std::uint8_t frequency[4] = {0, 0, 0, 0};
    double rssi = 0;
    double phase = 0;
    double mhz = 0;
    Get_RSSI(digitsFollow, rssi, 0, phase, frequency, mhz);
    // NaN compares unequal even to itself, so an equality check could not be used here.
    EXPECT_TRUE(std::isnan(rssi));
    // Three digits followed by more: only the three count.
    const char longer[] = {'1', '2', '3', '4', '5'};
    Get_RSSI(longer, rssi, 0, phase, frequency, mhz);
    EXPECT_EQ(rssi, 123);
}

}  // namespace

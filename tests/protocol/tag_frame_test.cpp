/*
 * Checks how a single tag report frame is decoded and how a received message is cut into frames at
 * CR LF. A frame holds three fixed bytes, N at index 3, and then the tag data, N - 2 bytes long;
 * the PC word inside them gives the EPC length P, which places each later field. The limit tests
 * start from one valid frame and change N, the PC word or the end of the frame, mostly in pairs
 * just outside and just inside a limit. Decoded EPC and TID are views, so each frame has to
 * outlive the report made from it.
 */
#include "protocol/tag_frame.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/protocol/test_bytes.h"

namespace {

// 27 bytes: 4 up to and including N, then 23 of tag data, so N is 23 + 2 = 25 = 0x19. PC 30 00
// announces 6 words, which makes P = 12.
const std::string kWorkedExample =
    hexBytes("7E 52 54 19 04 30 00 11 22 33 44 55 66 77 88 99 AA BB CC 2D 35 38 40 00 0D C6 5E");
// The two length bytes and twelve TID bytes add 14, so N grows from 0x19 to 0x27.
const std::string kWorkedExampleWithTid = hexBytes(
    "7E 52 54 27 04 30 00 11 22 33 44 55 66 77 88 99 AA BB CC 2D 35 38 40 00 0D C6 5E"
    " 00 0C 10 11 12 13 14 15 16 17 18 19 1A 1B");

TEST(DecodeTagFrame, WorkedExampleGivesEveryField) {
    TagReport report;
    ASSERT_EQ(decodeTagFrame(kWorkedExample, report), TagFrameStatus::Ok);
    EXPECT_EQ(report.antennaMask, 0x04);
    EXPECT_EQ(report.pc[0], 0x30);
    EXPECT_EQ(report.pc[1], 0x00);
    EXPECT_EQ(report.epc, hexBytes("11 22 33 44 55 66 77 88 99 AA BB CC"));
    // The RSSI is three characters without a terminating zero, so the length must be given to the
    // string.
    EXPECT_EQ(std::string(report.rssi, 3), "-58");
    EXPECT_EQ(report.phase, 0x40);
    // The frequency stays as its four raw bytes in frame order; the decoder does not turn them
    // into a number.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(report.frequency), 4),
              hexBytes("00 0D C6 5E"));
    EXPECT_FALSE(report.hasTid);
    EXPECT_TRUE(report.tid.empty());
}

TEST(DecodeTagFrame, WorkedExampleWithTid) {
    TagReport report;
    ASSERT_EQ(decodeTagFrame(kWorkedExampleWithTid, report), TagFrameStatus::Ok);
    EXPECT_TRUE(report.hasTid);
    EXPECT_EQ(report.tid, hexBytes("10 11 12 13 14 15 16 17 18 19 1A 1B"));
    EXPECT_EQ(report.epc, hexBytes("11 22 33 44 55 66 77 88 99 AA BB CC"));
}

TEST(DecodeTagFrame, ResultPointsIntoTheFrame) {
    TagReport report;
    ASSERT_EQ(decodeTagFrame(kWorkedExampleWithTid, report), TagFrameStatus::Ok);
    // The EPC begins behind 4 leading bytes, the antenna mask and the PC word: 4 + 1 + 2 = 7. With
    // P = 12, RSSI, phase and frequency end at 27, and the TID follows its two length bytes at 29.
    // Comparing addresses instead of text shows that nothing was copied.
    EXPECT_EQ(report.epc.data(), kWorkedExampleWithTid.data() + 7);
    EXPECT_EQ(report.tid.data(), kWorkedExampleWithTid.data() + 29);
}

struct EpcLengthCase {
    std::string pc;
    std::size_t epcLength;
};

// GoogleTest finds this function by argument-dependent lookup, so it must stay in the namespace of
// the struct.
void PrintTo(const EpcLengthCase& c, std::ostream* os) {
    *os << "PC " << c.pc << ", EPC of " << c.epcLength << " bytes";
}

class EpcLength : public ::testing::TestWithParam<EpcLengthCase> {};

TEST_P(EpcLength, TopFiveBitsOfThePcWordCountWords) {
    TagFields fields;
    fields.pc = hexBytes(GetParam().pc);
    // The filler byte does not occur in the RSSI, so an EPC length that is off by one shows up in
    // both comparisons below.
    fields.epc = std::string(GetParam().epcLength, '\xE5');
    const std::string frame = fields.frame();  // the report points into it
    TagReport report;
    ASSERT_EQ(decodeTagFrame(frame, report), TagFrameStatus::Ok);
    EXPECT_EQ(report.epc, fields.epc);
    EXPECT_EQ(std::string(report.rssi, 3), "-58");  // the RSSI follows the EPC
}

// The length is (PC >> 11) * 2: 0x3000 gives 6 words and 12 bytes, 0xF800 gives 31 words and 62
// bytes. 07 FF and FF FF set the low eleven bits too, which must not change the result.
INSTANTIATE_TEST_SUITE_P(PcWords, EpcLength,
                         ::testing::Values(EpcLengthCase{"00 00", 0}, EpcLengthCase{"07 FF", 0},
                                           EpcLengthCase{"08 00", 2}, EpcLengthCase{"30 00", 12},
                                           EpcLengthCase{"3C 00", 14}, EpcLengthCase{"F8 00", 62},
                                           EpcLengthCase{"FF FF", 62}));

// Frames too short for what their own lengths announce, one limit each.
struct MalformedCase {
    const char* name;
    std::string frame;
    // Ok for the cases that sit exactly on a limit, so that a check which is too strict fails as
    // well.
    TagFrameStatus expected;
};

std::vector<MalformedCase> limitCases() {
    std::vector<MalformedCase> cases;
    cases.push_back({"empty", "", TagFrameStatus::TooShort});
    // Without a byte at index 3 there is no N to judge, hence TooShort; from four bytes on, a
    // frame that breaks its own lengths is Malformed.
    cases.push_back({"three bytes", hexBytes("7E 52 54"), TagFrameStatus::TooShort});
    cases.push_back({"length byte alone", hexBytes("7E 52 54 19"), TagFrameStatus::Malformed});
    // N below 2: the tag data would have a negative size.
    for (const char* n : {"00", "01"}) {
        std::string frame = kWorkedExample;
        // Index 3 is N. In unsigned arithmetic, N - 2 would wrap to a huge size here instead of
        // going below zero.
        frame[3] = hexBytes(n)[0];
        cases.push_back({n, frame, TagFrameStatus::Malformed});
    }
    {
        TagFields f;  // tag data one byte longer than the frame
        // The override changes only the value of N, not the size of the frame, so the size can be
        // taken from the same object: 27 - 4 + 2 + 1 = 26, which announces 24 bytes of tag data
        // where 23 exist.
        f.length = static_cast<std::uint8_t>(f.frame().size() - 4 + 2 + 1);
        cases.push_back({"tag data past the frame", f.frame(), TagFrameStatus::Malformed});
        f.length = static_cast<std::uint8_t>(*f.length - 1);
        cases.push_back({"tag data to the frame's end", f.frame(), TagFrameStatus::Ok});
    }
    {
        TagFields f;  // N = 4: the tag data hold the antenna mask and half the PC word
        f.length = 4;
        cases.push_back({"no room for the PC word", f.frame(), TagFrameStatus::Malformed});
        f.length = 5;  // 3 bytes of tag data, but P = 12
        cases.push_back({"no room for the EPC", f.frame(), TagFrameStatus::Malformed});
        // N = 16 leaves 14 bytes of tag data, but mask, PC word and EPC need 15.
        f.length = 2 + 3 + 12 - 1;
        cases.push_back(
            {"tag data end one byte short of the EPC's end", f.frame(), TagFrameStatus::Malformed});
        // Accepted although RSSI, phase and frequency lie outside the 15 bytes of tag data: those
        // three are bounded by the end of the frame, not by N.
        f.length = 2 + 3 + 12;
        cases.push_back({"tag data end behind the EPC", f.frame(), TagFrameStatus::Ok});
    }
    {
        // Tag data of antenna mask and PC word only (P = 0); RSSI, phase and frequency are
        // taken from the frame behind them, which must hold 15 bytes.
        const std::string shortFrame = hexBytes("7E 52 54 05 01 00 00 2D 35 38 40 00 0D C6");
        cases.push_back({"frame of 14 bytes", shortFrame, TagFrameStatus::Malformed});
        cases.push_back({"frame of 15 bytes", shortFrame + '\x5E', TagFrameStatus::Ok});
    }
    {
        TagFields f;  // TID announced longer than the tag data
        f.tid = std::string(3, '\x10');
        // The frame has 32 bytes, so N is 29 and the tag data hold 27. That is enough for the TID
        // to count, but its last byte is the 28th.
        f.length = static_cast<std::uint8_t>(f.frame().size() - 4 + 2 - 1);
        cases.push_back({"TID past the tag data", f.frame(), TagFrameStatus::Malformed});
        std::string frame = f.frame();
        // Now the tag data end exactly with the frame, so the only thing out of range is the TID
        // length.
        frame.pop_back();  // and past the frame too
        cases.push_back({"TID past the frame", frame, TagFrameStatus::Malformed});
    }
    return cases;
}

TEST(DecodeTagFrame, EveryLimitIsChecked) {
    for (const auto& c : limitCases()) {
        SCOPED_TRACE(c.name);
        TagReport report;
        report.antennaMask = 0xAA;  // sentinel: must be reset when the frame is refused
        EXPECT_EQ(decodeTagFrame(c.frame, report), c.expected);
        if (c.expected != TagFrameStatus::Ok) {
            // A refused frame must leave nothing of an earlier report behind for a caller that
            // reuses the object.
            EXPECT_EQ(report.antennaMask, 0);
            EXPECT_TRUE(report.epc.empty());
        }
    }
}

// The TID counts only when the tag data reach one byte past its length field:
// N - 2 = P + 13 has none, whatever the field says; N - 2 = P + 14 has one.
TEST(DecodeTagFrame, TidPresenceThreshold) {
    struct Case {
        const char* name;
        std::string tidPart;       // bytes behind the frequency
        std::size_t tagDataExtra;  // tag data beyond P + 11
        // Separate from the text, because a TID of length 0 is present and empty.
        bool hasTid;
        std::string tid;
    };
    const std::vector<Case> cases = {
        {"nothing behind the frequency", "", 0, false, ""},
        {"one byte behind the frequency", hexBytes("00"), 1, false, ""},
        {"length field alone, FF FF", hexBytes("FF FF"), 2, false, ""},
        {"length field alone, 00 00", hexBytes("00 00"), 2, false, ""},
        {"length 0 and one byte more", hexBytes("00 00 99"), 3, true, ""},
        {"length 1", hexBytes("00 01 99"), 3, true, hexBytes("99")},
        {"length 12", hexBytes("00 0C 10 11 12 13 14 15 16 17 18 19 1A 1B"), 14, true,
         hexBytes("10 11 12 13 14 15 16 17 18 19 1A 1B")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string frame = kWorkedExample + c.tidPart;
        // P + 11 covers mask 1, PC 2, EPC 12, RSSI 3, phase 1 and frequency 4, which is 23. An
        // extra of 3 therefore gives N = 28 and N - 2 = 26 = P + 14, the smallest size with a TID.
        frame[3] = static_cast<char>(2 + 12 + 11 + c.tagDataExtra);
        TagReport report;
        ASSERT_EQ(decodeTagFrame(frame, report), TagFrameStatus::Ok);
        EXPECT_EQ(report.hasTid, c.hasTid);
        EXPECT_EQ(report.tid, c.tid);
    }
}

TEST(DecodeTagFrame, ShortTagDataIgnoreBytesBehindThem) {
    // N says no TID; the bytes that follow in the frame are not looked at.
    std::string frame = kWorkedExample + hexBytes("00 02 AA BB CC");
    TagReport report;
    ASSERT_EQ(decodeTagFrame(frame, report), TagFrameStatus::Ok);
    EXPECT_FALSE(report.hasTid);
}

TEST(TakeFrame, CutsAtEveryCrLfPair) {
    struct Case {
        const char* name;
        std::string message;
        std::vector<std::string> frames;
    };
    // An empty message has no frame, whereas a lone pair ends one empty frame. A final pair adds
    // no empty frame after it, and bytes without a final pair still come out as a frame. 30 D0 A1
    // contains the digits 0D0A across byte borders, so a search in hex text would cut there by
    // mistake.
    const std::vector<Case> cases = {
        {"empty", "", {}},
        {"lone CR LF", "\r\n", {""}},
        {"one frame", "ab\r\n", {"ab"}},
        {"two frames", "ab\r\ncd\r\n", {"ab", "cd"}},
        {"adjacent pairs", "ab\r\n\r\ncd\r\n", {"ab", "", "cd"}},
        {"no final pair", "ab\r\ncd", {"ab", "cd"}},
        {"CR CR LF", "a\r\r\nb\r\n", {"a\r", "b"}},
        {"CR LF LF", "a\r\n\nb\r\n", {"a", "\nb"}},
        {"LF CR is no pair", "a\n\rb\r\n", {"a\n\rb"}},
        {"30 D0 A1 is no pair", hexBytes("30 D0 A1 0D 0A"), {hexBytes("30 D0 A1")}},
        {"lone CR at the end", "ab\r", {"ab\r"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each call of takeFrame moves this view past the frame it returns and the pair behind it;
        // the message itself is unchanged.
        std::string_view rest = c.message;
        std::string_view frame;
        std::vector<std::string> frames;
        while (takeFrame(rest, frame)) frames.emplace_back(frame);
        EXPECT_EQ(frames, c.frames);
        EXPECT_TRUE(rest.empty());
    }
}

}  // namespace

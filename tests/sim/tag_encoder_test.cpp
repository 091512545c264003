/*
 * Checks the byte layout of encoded tag frames and that the reports the simulator makes up can be
 * decoded again. Fixed byte strings pin the layout, then parameterized cases send fields through
 * encodeTagFrame and decodeTagFrame and compare both ends. The later tests draw tags from
 * makePopulation and let ReportGenerator turn them into frames. Those frames end in CR LF, which
 * the tests cut off before decoding, while the encoder's own output goes to the decoder as it is.
 */
#include "sim/tag_encoder.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "protocol/tag_frame.h"
#include "sim/tag_population.h"
#include "tests/support/test_support.h"

namespace {

// The fields agree with each other: PC 0x3000 holds 6 in its top five bits, so it announces 6
// words, the 12 bytes of the EPC. A test that changes only one of the two gets a frame that must
// be refused.
TagFrameFields exampleFields() {
    TagFrameFields f;
    f.antennaMask = 0x04;
    f.pc = 0x3000;
    f.epc = bytes({0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC});
    f.rssi[0] = '-';
    f.rssi[1] = '5';
    f.rssi[2] = '8';
    f.phase = 0x40;
    f.frequencyKhz = 902750;
    return f;
}

// High byte first, as the frame carries it: 902750 is 0x000DC65E and gives 00 0D C6 5E.
std::string frequencyBytes(std::uint32_t khz) {
    return bytes({khz >> 24 & 0xFF, khz >> 16 & 0xFF, khz >> 8 & 0xFF, khz & 0xFF});
}

TEST(TagEncoder, LaysOutTheReaderExampleByteForByte) {
    const auto frame = encodeTagFrame(exampleFields());
    ASSERT_TRUE(frame);
    // The length byte 0x19 is 25: antenna 1, PC 2, EPC 12, RSSI 3, phase 1 and frequency 4 make 23
    // bytes, and the length is two more than these.
    EXPECT_EQ(*frame, bytes({0x7E, 0x52, 0x54, 0x19, 0x04, 0x30, 0x00, 0x11, 0x22,
                             0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB,
                             0xCC, 0x2D, 0x35, 0x38, 0x40, 0x00, 0x0D, 0xC6, 0x5E}));
}

TEST(TagEncoder, AppendsTidLengthAndTidWhenAsked) {
    TagFrameFields f = exampleFields();
    f.withTid = true;
    f.tid = bytes({0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B});
    const auto frame = encodeTagFrame(f);
    ASSERT_TRUE(frame);
    // A TID adds 2 length bytes and 12 bytes of its own to the 23, so the length byte becomes 37 +
    // 2 = 39, which is 0x27.
    EXPECT_EQ(static_cast<unsigned char>((*frame)[3]), 0x27);
    // The frame without a TID is 4 + 23 = 27 bytes long, so the TID length starts at offset 27,
    // high byte first.
    EXPECT_EQ(frame->substr(27), bytes({0x00, 0x0C}) + f.tid);
}

TEST(TagEncoder, RefusesFieldsTheLayoutCannotCarry) {
    TagFrameFields shortEpc = exampleFields();
    // Leaves 11 bytes under a PC word that still announces 12.
    shortEpc.epc.pop_back();
    EXPECT_FALSE(encodeTagFrame(shortEpc));

    TagFrameFields oddPc = exampleFields();
    oddPc.pc = 0x3800;  // announces 14 bytes
    EXPECT_FALSE(encodeTagFrame(oddPc));

    // 3 + 62 + 8 + 2 + T tag data bytes may be 253 at most.
    TagFrameFields longest = exampleFields();
    longest.pc = pcForEpcBytes(kMaxEpcBytes);
    longest.epc.assign(kMaxEpcBytes, '\x01');
    longest.withTid = true;
    // 253 - 75 leaves 178 bytes for the TID. One byte more would need a length of 256, which no
    // longer fits the length byte.
    longest.tid.assign(178, '\x02');
    const auto fits = encodeTagFrame(longest);
    ASSERT_TRUE(fits);
    // Without the cast a signed char would compare as -1 instead of 255.
    EXPECT_EQ(static_cast<unsigned char>((*fits)[3]), 255);
    longest.tid.push_back('\x02');
    EXPECT_FALSE(encodeTagFrame(longest));
}

// The count of 16-bit words sits in the top five bits: 14 bytes are 7 words, and 7 << 11 is
// 0x3800. 62 bytes are 31 words, the most that five bits can hold.
TEST(TagEncoder, PcWordAnnouncesWholeWords) {
    EXPECT_EQ(pcForEpcBytes(0), 0x0000);
    EXPECT_EQ(pcForEpcBytes(12), 0x3000);
    EXPECT_EQ(pcForEpcBytes(14), 0x3800);
    EXPECT_EQ(pcForEpcBytes(62), 0xF800);
}

// Encode, decode with the console's own decoder, compare every field.
struct RoundTripCase {
    const char* name;
    // Has to be even and at most 62, or the PC word cannot announce it.
    std::size_t epcBytes;
    bool withTid;
    std::size_t tidBytes;
    std::uint8_t antennaMask;
    // Needs at least three characters, since the test copies three without looking for the end of
    // the text.
    const char* rssi;
    std::uint8_t phase;
    std::uint32_t frequencyKhz;
};

// Test listings show the case by its name, not its bytes.
void PrintTo(const RoundTripCase& c, std::ostream* out) { *out << c.name; }

class TagRoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(TagRoundTrip, DecoderReadsBackWhatWasEncoded) {
    const RoundTripCase& c = GetParam();
    TagFrameFields f;
    f.antennaMask = c.antennaMask;
    f.pc = pcForEpcBytes(c.epcBytes);
    // Neighbouring bytes differ, so an EPC that is shifted or cut shows in the comparison.
    for (std::size_t i = 0; i < c.epcBytes; ++i) f.epc.push_back(static_cast<char>(0xA0 + i));
    std::copy(c.rssi, c.rssi + 3, f.rssi);
    f.phase = c.phase;
    f.frequencyKhz = c.frequencyKhz;
    f.withTid = c.withTid;
    // The longest TID, 178 bytes, runs past 0xFF and wraps to 0x00. Each byte is one above the
    // last, so 0D is followed by 0E and no CR LF pair arises.
    for (std::size_t i = 0; i < c.tidBytes; ++i) f.tid.push_back(static_cast<char>(0xE0 + i));

    const auto frame = encodeTagFrame(f);
    ASSERT_TRUE(frame);
    TagReport report;
    ASSERT_EQ(decodeTagFrame(*frame, report), TagFrameStatus::Ok);
    EXPECT_EQ(report.antennaMask, c.antennaMask);
    EXPECT_EQ(report.pc[0] << 8 | report.pc[1], f.pc);
    EXPECT_EQ(report.epc, f.epc);
    EXPECT_EQ(std::string(report.rssi, 3), c.rssi);
    EXPECT_EQ(report.phase, c.phase);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(report.frequency), 4),
              frequencyBytes(c.frequencyKhz));
    // Tag data that end right behind a TID length of 0 count as a report without TID.
    const bool tidSeen = c.withTid && c.tidBytes > 0;
    EXPECT_EQ(report.hasTid, tidSeen);
    EXPECT_EQ(report.tid, tidSeen ? f.tid : std::string());
}

// The last argument puts the case name into the test name, so names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, TagRoundTrip,
    testing::Values(RoundTripCase{"example", 12, false, 0, 0x04, "-58", 0x40, 902750},
                    RoundTripCase{"withTid", 12, true, 12, 0x01, "-61", 0x00, 927250},
                    RoundTripCase{"emptyEpc", 0, false, 0, 0x80, "-70", 0x7F, 915250},
                    RoundTripCase{"emptyEpcWithTid", 0, true, 4, 0x02, "-45", 0xFF, 902750},
                    RoundTripCase{"tidOfLengthZero", 12, true, 0, 0x10, "-33", 0x01, 910000},
                    RoundTripCase{"longestEpc", 62, true, 12, 0x40, "-99", 0x65, 1000000},
                    RoundTripCase{"largestFrame", 62, true, 178, 0x08, "-10", 0x80, 0}),
    [](const testing::TestParamInfo<RoundTripCase>& info) { return info.param.name; });

// Everything the simulator streams must decode, and must not be cut by a CR LF inside.
TEST(TagRoundTrip, GeneratedReportsDecodeAndStayWithinTheirFrame) {
    PopulationSettings settings;
    settings.tagCount = 50;
    // 0 to 31 words spans the lengths a PC word can announce, the empty EPC included.
    settings.minEpcWords = 0;
    settings.maxEpcWords = 31;
    settings.tidBytes = 12;
    settings.seed = 7;
    const auto tags = makePopulation(settings);
    for (bool withTid : {false, true}) {
        // Mask 0xA5 has bits 0, 2, 5 and 7 set, which are antennas 1, 3, 6 and 8.
        ReportGenerator generator(tags, 0xA5, withTid, 99);
        ASSERT_TRUE(generator.canGenerate());
        for (int i = 0; i < 2000; ++i) {
            SCOPED_TRACE(testing::Message() << "report " << i << " tid " << withTid);
            const GeneratedReport g = generator.next();
            ASSERT_GE(g.frame.size(), 2u);
            ASSERT_EQ(g.frame.substr(g.frame.size() - 2), "\r\n");
            const std::string body = g.frame.substr(0, g.frame.size() - 2);
            ASSERT_FALSE(holdsCrLf(body));
            TagReport report;
            ASSERT_EQ(decodeTagFrame(body, report), TagFrameStatus::Ok);
            EXPECT_EQ(report.hasTid, withTid);
            // Antennas count from 1 and mask bits from 0: antenna 3 is reported as 1 << 2, or
            // 0x04.
            EXPECT_EQ(report.antennaMask, 1u << (g.antenna - 1));
            EXPECT_TRUE(0xA5 & report.antennaMask);
            EXPECT_EQ(report.rssi[0], '-');
            EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(report.rssi[1])));
            EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(report.rssi[2])));
            // The first byte is widened before its shift, since a promoted int would overflow for
            // values from 0x80 up.
            const std::uint32_t khz = static_cast<std::uint32_t>(report.frequency[0]) << 24 |
                                      report.frequency[1] << 16 | report.frequency[2] << 8 |
                                      report.frequency[3];
            EXPECT_GE(khz, kFirstChannelKhz);
            EXPECT_LE(khz, kFirstChannelKhz + kChannelStepKhz * (kChannelCount - 1));
            EXPECT_EQ((khz - kFirstChannelKhz) % kChannelStepKhz, 0u);
        }
    }
}

TEST(TagPopulation, SameSeedSameTagsOtherSeedOtherTags) {
    PopulationSettings settings;
    settings.tagCount = 5;
    const auto a = makePopulation(settings);
    const auto b = makePopulation(settings);
    // The populations above use the default seed, so this one has to differ from it.
    settings.seed = 2;
    const auto c = makePopulation(settings);
    ASSERT_EQ(a.size(), 5u);
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].epc, b[i].epc);
        EXPECT_EQ(a[i].tid, b[i].tid);
        EXPECT_EQ(a[i].epc.size(), 12u);
        EXPECT_EQ(a[i].tid.size(), 12u);
    }
    EXPECT_NE(a[0].epc, c[0].epc);
}

// No EPC or TID of a population holds the byte 0D, so that no frame can hold a CR LF pair,
// whatever comes next to them.
TEST(TagPopulation, EpcsAndTidsNeverHoldTheByte0D) {
    PopulationSettings settings;
    settings.tagCount = 2000;
    settings.minEpcWords = 0;
    settings.maxEpcWords = 31;
    settings.tidBytes = 24;
    for (std::uint64_t seed : {1, 2, 3}) {
        SCOPED_TRACE(seed);
        settings.seed = seed;
        for (const SimTag& tag : makePopulation(settings)) {
            ASSERT_EQ(tag.epc.find('\x0D'), std::string::npos) << upperHex(tag.epc);
            ASSERT_EQ(tag.tid.find('\x0D'), std::string::npos) << upperHex(tag.tid);
        }
    }
}

TEST(TagPopulation, NoAntennaOnGivesNoReports) {
    const auto tags = makePopulation(PopulationSettings{});
    EXPECT_FALSE(ReportGenerator(tags, 0x00, false, 1).canGenerate());
    EXPECT_TRUE(ReportGenerator(tags, 0x80, false, 1).canGenerate());
}

// Every antenna the mask names reads, the lowest and the highest too, and no other; every tag
// of the population is read.
TEST(TagPopulation, EachAntennaOfTheMaskAndEachTagIsRead) {
    const auto tags = makePopulation(PopulationSettings{});
    std::set<std::string> all;
    for (const auto& tag : tags) all.insert(tag.epc);
    for (unsigned mask : {0x01u, 0x80u, 0x81u, 0x06u, 0x5Au, 0xFFu}) {
        SCOPED_TRACE(mask);
        ReportGenerator generator(tags, static_cast<std::uint8_t>(mask), false, 5);
        unsigned antennas = 0;
        std::set<std::string> read;
        // The draws must be enough to meet each antenna and each tag at least once; a larger
        // default population may need more of them.
        for (int i = 0; i < 400; ++i) {
            const GeneratedReport g = generator.next();
            antennas |= 1u << (g.antenna - 1);
            const std::string body = g.frame.substr(0, g.frame.size() - 2);
            TagReport report;
            ASSERT_EQ(decodeTagFrame(body, report), TagFrameStatus::Ok);
            read.insert(std::string(report.epc));
        }
        // Equality checks both ways: a missing antenna and one outside the mask both fail.
        EXPECT_EQ(antennas, mask);
        EXPECT_EQ(read, all);
    }
}

TEST(TagPopulation, GarbageHoldsNoFrameStartAndNoLineEnd) {
    // One generator serves all the rounds, so each call continues the sequence and yields
    // different junk.
    Prng prng(3);
    for (int i = 0; i < 500; ++i) {
        const std::string junk = makeGarbage(prng);
        ASSERT_GE(junk.size(), 1u);
        ASSERT_LE(junk.size(), 16u);
        EXPECT_EQ(junk.find_first_of(std::string("\x7E\r\n")), std::string::npos) << i;
    }
}

}  // namespace

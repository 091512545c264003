// --epc prefixes (half bytes, either case) and --min-rssi, on reads built from frames.
#include "records/read_filter.h"

#include <gtest/gtest.h>

#include "tests/protocol/test_bytes.h"

namespace {

// Tag fields are packed into a frame, the frame is decoded into a report, and the report becomes a
// TagRead that a filter passes or refuses. The frame is kept beside the read so that the bytes it
// was decoded from stay alive. Each table row is tried with a filter of its own.
struct Built {
    std::string frame;
    TagRead read;
};

Built readOf(const std::string& epc, const std::string& rssi) {
    TagFields fields;
    fields.epc = hexBytes(epc);
    fields.rssi = rssi;
    Built built{fields.frame(), {}};
    TagReport report;
    // EXPECT and not ASSERT, which needs a function returning void; after a failure the read is
    // still returned.
    EXPECT_EQ(decodeTagFrame(built.frame, report), TagFrameStatus::Ok);
    built.read = makeTagRead(report, 0, 0);
    return built;
}

TEST(ReadFilter, EpcPrefixesMatchWholeAndHalfBytesInEitherCase) {
    const Built tag = readOf("E2 80 11 05 00 00 00 00 00 00 00 0A", "-58");
    struct Case {
        std::vector<std::string> prefixes;
        bool passes;
    } cases[] = {
        {{}, true},
        {{"E"}, true},
        {{"e28"}, true},
        {{"E2801105"}, true},
        {{"E2801105000000000000000A"}, true},
        {{"E2801105000000000000000A0"}, false},  // longer than the EPC
        {{"E3"}, false},
        {{"E29"}, false},
        {{"30", "E28011"}, true},
        {{"30", "31"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.prefixes));
        // One matching prefix is enough, and an empty list passes everything. The prefix e28
        // compares the byte E2 and the upper half of 80.
        EXPECT_EQ(ReadFilter(c.prefixes, std::nullopt).passes(tag.read), c.passes);
    }
}

TEST(ReadFilter, MinimumRssiKeepsOnlyNumbersAtOrAboveIt) {
    struct Case {
        std::string rssi;
        bool passes;
    } cases[] = {{"-58", true},  {"-60", true},
                 {"-61", false}, {"-6x", true} /* read as -6, as the console does */,
                 {"abc", false}, {"+10", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rssi);
        const Built tag = readOf("30 00 00 00 00 00 00 00 00 00 00 01", c.rssi);
        // The limit itself passes; a text with no number in it fails once a minimum is set.
        EXPECT_EQ(ReadFilter({}, -60.0).passes(tag.read), c.passes);
    }
    // Both filters must hold.
    const Built tag = readOf("30 00 00 00 00 00 00 00 00 00 00 01", "-58");
    // The RSSI is high enough here, so the prefix alone decides.
    EXPECT_FALSE(ReadFilter({"31"}, -60.0).passes(tag.read));
    EXPECT_TRUE(ReadFilter({"30"}, -60.0).passes(tag.read));
}

}  // namespace

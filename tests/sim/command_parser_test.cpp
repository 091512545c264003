/*
 * Feeds byte streams to a CommandParser in differently sized chunks and checks the kind and exact
 * bytes of the commands that come out. Named byte strings are joined into one session of 63 bytes,
 * and a table lists the commands it must yield; the splitting tests share one helper that feeds
 * and one that compares, so the result may not depend on where chunks end. The remaining tests
 * build their own input for start parameters, an incomplete command, the length limit and a near
 * miss of the opening. The parser appends to the caller's vector and keeps unfinished bytes
 * between calls, so one parser must see a stream's chunks in order.
 */
#include "sim/command_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/prng.h"
#include "tests/support/test_support.h"

namespace {

// The strings must stay defined above kStream and kExpected, which copy them during start-up in
// the order of definition.
const std::string kOpening = bytes({0xC0, 0x00, 0x00, 0x00, 0x00, 0x01});
const std::string kDeviceInfo = bytes({0x7E, 0x72, 0x64, 0x0D, 0x0A});
const std::string kStop = bytes({0x7E, 0x61, 0x73, 0x0D, 0x0A});
// TID on, antennas 1 and 8, run time 10 s, no count limit.
const std::string kStart =
    bytes({0x7E, 0x61, 0x66, 0xB0, 0x00, 0x81, 0x00, 0x0A, 0x00, 0x00, 0x0D, 0x0A});
// Parameters that hold CR LF pairs themselves: mask 0D, run time 0A 0D, count 0A 0D.
const std::string kAwkwardStart =
    bytes({0x7E, 0x61, 0x66, 0xC0, 0x01, 0x0D, 0x0A, 0x0D, 0x0A, 0x0D, 0x0D, 0x0A});
// Shares 7E 72 with the device info request but differs in the third byte, so two bytes are not
// enough to tell the kind.
const std::string kOtherFrame = bytes({0x7E, 0x72, 0x76, 0x01, 0x0D, 0x0A});
// Holds neither 7E nor C0, so no byte of it can begin a frame or the opening.
const std::string kJunk = bytes({0x11, 0x22, 0x33});

struct Expected {
    CommandKind kind;
    std::string bytes;
};

// The whole console session in one stream, and what must come out of it: junk ends where a
// frame or the opening command begins.
const std::string kStream = kOpening + kDeviceInfo + kStart + kStop + kJunk + kAwkwardStart +
                            kOtherFrame + kJunk + kOpening + kStop;
// The bytes of the entries, joined, give kStream again: nothing is dropped or reported twice. The
// unknown frame and the junk after it stay two entries, as the frame ends at its own CR LF.
const std::vector<Expected> kExpected = {
    {CommandKind::Opening, kOpening},      {CommandKind::DeviceInfoRequest, kDeviceInfo},
    {CommandKind::StartInventory, kStart}, {CommandKind::StopInventory, kStop},
    {CommandKind::Unknown, kJunk},         {CommandKind::StartInventory, kAwkwardStart},
    {CommandKind::Unknown, kOtherFrame},   {CommandKind::Unknown, kJunk},
    {CommandKind::Opening, kOpening},      {CommandKind::StopInventory, kStop},
};

void expectCommands(const std::vector<ReaderCommand>& got) {
    // Stops this helper on a wrong count, so that the loop can't index past kExpected.
    ASSERT_EQ(got.size(), kExpected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "command " << i);
        EXPECT_EQ(got[i].kind, kExpected[i].kind);
        EXPECT_EQ(got[i].bytes, kExpected[i].bytes);
    }
}

// The last size repeats until the stream is used up, so sizes must not be empty and its last entry
// must not be 0. With {5, 63} the chunks are 5 and 58 bytes, the second cut down to what is left.
std::vector<ReaderCommand> feedInPieces(const std::string& stream,
                                        const std::vector<std::size_t>& sizes) {
    CommandParser parser;
    std::vector<ReaderCommand> got;
    std::size_t at = 0;
    for (std::size_t i = 0; at < stream.size(); ++i) {
        const std::size_t size = std::min(sizes[std::min(i, sizes.size() - 1)], stream.size() - at);
        parser.feed(stream.data() + at, size, got);
        at += size;
    }
    // The stream ends with a complete stop command, so no byte may still be held back.
    EXPECT_EQ(parser.pendingSize(), 0u);
    return got;
}

TEST(CommandParser, WholeStreamAtOnce) { expectCommands(feedInPieces(kStream, {kStream.size()})); }

TEST(CommandParser, OneByteAtATime) { expectCommands(feedInPieces(kStream, {1})); }

TEST(CommandParser, EveryCutIntoTwoPieces) {
    for (std::size_t cut = 1; cut < kStream.size(); ++cut) {
        SCOPED_TRACE(testing::Message() << "cut at " << cut);
        expectCommands(feedInPieces(kStream, {cut, kStream.size()}));
    }
}

TEST(CommandParser, RandomPieces) {
    Prng prng(11);
    for (int round = 0; round < 200; ++round) {
        std::vector<std::size_t> sizes;
        // Sizes of at least 1 make 64 of them enough for the 63 bytes, even if each is 1.
        for (int i = 0; i < 64; ++i) sizes.push_back(static_cast<std::size_t>(prng.between(1, 7)));
        SCOPED_TRACE(testing::Message() << "round " << round);
        expectCommands(feedInPieces(kStream, sizes));
    }
}

TEST(CommandParser, StartInventoryFieldsAreRead) {
    struct Case {
        std::string command;
        bool withTid;
        std::uint8_t option;
        std::uint8_t mask;
        std::uint16_t runTime;
        std::uint16_t count;
    };
    // Two-byte numbers come high byte first: 01 2C is 1 * 256 + 44 = 300. The second case would be
    // cut after seven bytes by a parser that ended the command at its first CR LF.
    const Case cases[] = {
        {kStart, true, 0x00, 0x81, 10, 0},
        {kAwkwardStart, false, 0x01, 0x0D, 0x0A0D, 0x0A0D},
        {bytes({0x7E, 0x61, 0x66, 0xC0, 0x00, 0xFF, 0x01, 0x2C, 0xFF, 0xFF, 0x0D, 0x0A}), false,
         0x00, 0xFF, 300, 65535},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mask " << int(c.mask));
        CommandParser parser;
        std::vector<ReaderCommand> got;
        parser.feed(c.command.data(), c.command.size(), got);
        ASSERT_EQ(got.size(), 1u);
        ASSERT_EQ(got[0].kind, CommandKind::StartInventory);
        EXPECT_EQ(got[0].inventory.withTid(), c.withTid);
        EXPECT_EQ(got[0].inventory.option, c.option);
        EXPECT_EQ(got[0].inventory.antennaMask, c.mask);
        EXPECT_EQ(got[0].inventory.runTimeSeconds, c.runTime);
        EXPECT_EQ(got[0].inventory.countLimit, c.count);
    }
}

TEST(CommandParser, UnfinishedCommandWaitsForItsRest) {
    CommandParser parser;
    std::vector<ReaderCommand> got;
    // Eleven of twelve bytes: only the final LF is missing.
    parser.feed(kStart.data(), 11, got);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(parser.pendingSize(), 11u);
    parser.feed(kStart.data() + 11, 1, got);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, CommandKind::StartInventory);
}

// A frame start without a line end, or bytes outside any frame, wait up to the limit.
TEST(CommandParser, FrameWithoutLineEndIsGivenUpAtTheLimit) {
    for (const char* lead : {"\x7E", "x"}) {
        SCOPED_TRACE(lead);
        CommandParser parser;
        std::vector<ReaderCommand> got;
        // One byte short of the limit, lead included, so the single byte fed next reaches it
        // exactly.
        const std::string endless = lead + std::string(CommandParser::kMaxFrame - 2, 'x');
        parser.feed(endless.data(), endless.size(), got);
        EXPECT_TRUE(got.empty());
        parser.feed("y", 1, got);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].kind, CommandKind::Unknown);
        EXPECT_EQ(got[0].bytes.size(), CommandParser::kMaxFrame);
        // A stop command recognised here shows that giving up left no old bytes in front of it.
        parser.feed(kStop.data(), kStop.size(), got);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[1].kind, CommandKind::StopInventory);
    }
}

TEST(CommandParser, AlmostOpeningIsNoOpening) {
    CommandParser parser;
    std::vector<ReaderCommand> got;
    // Only the last of the six bytes differs from the opening. The count is checked after the stop
    // command, so the test leaves open when these bytes are reported, but not their order.
    const std::string almost = bytes({0xC0, 0x00, 0x00, 0x00, 0x00, 0x02});
    parser.feed(almost.data(), almost.size(), got);
    parser.feed(kStop.data(), kStop.size(), got);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].kind, CommandKind::Unknown);
    EXPECT_EQ(got[0].bytes, almost);
    EXPECT_EQ(got[1].kind, CommandKind::StopInventory);
}

}  // namespace

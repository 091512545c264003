/*
 * Feeds chunks of bytes to a ReceiveAssembler and compares what it hands to a sink with what those
 * chunks should yield. The recorder puts messages and drops into one list, so a check covers their
 * order as well as their content. Results are read straight after a call with no waiting, since
 * the assembler calls the sink before feed() or finish() returns. The cases go from cut frames and
 * stray bytes to the limit on kept bytes, the end of the stream and a long random run.
 */
#include "link/receive_assembler.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

// Records what the assembler hands on, in order; "M:" messages, "D:" dropped bytes.
struct Recorder final : ReceiveAssembler::Sink {
    std::vector<std::string> events;
    void onMessage(const std::string& message) override { events.push_back("M:" + message); }
    void onDropped(const std::string& bytes) override { events.push_back("D:" + bytes); }
};

// The s suffix keeps the zero bytes: built from a plain literal, this string would stop at the
// first one and hold 5 bytes instead of 9.
const std::string kFrameA = "\x7E\x52\x54\x05\x01\x00\x00\r\n"s;
const std::string kFrameB = "\x7E\x52\x54\x06\x02\x30\x00\x11\r\n"s;
const std::string kDeviceInfo = "\x7E\x52\x64\x01\x02\r\n"s;

TEST(ReceiveAssembler, FrameDeliveredOneBytePerReceiveArrivesOnceWhole) {
    ReceiveAssembler assembler;
    Recorder sink;
    // Ten calls for ten bytes; the first nine must produce no event, or the list would hold more
    // than the one message.
    for (char byte : kFrameB) assembler.feed(&byte, 1, sink);
    EXPECT_EQ(sink.events, std::vector<std::string>{"M:" + kFrameB});
    EXPECT_EQ(assembler.pendingSize(), 0u);
}

TEST(ReceiveAssembler, CompleteFramesGoAtOnceAndACutFrameWaitsForItsRest) {
    ReceiveAssembler assembler;
    Recorder sink;
    // The tail is 7E 52 54 06, which begins as a frame does, so it is kept without a drop being
    // reported.
    const std::string first = kFrameA + kFrameB.substr(0, 4);
    assembler.feed(first.data(), first.size(), sink);
    EXPECT_EQ(sink.events, std::vector<std::string>{"M:" + kFrameA});

    const std::string rest = kFrameB.substr(4) + kFrameA;
    assembler.feed(rest.data(), rest.size(), sink);
    // The completed frame and the one behind it come as a single message: a message runs up to the
    // last CR LF received, so a sink must be ready for several frames in one.
    EXPECT_EQ(sink.events, (std::vector<std::string>{"M:" + kFrameA, "M:" + kFrameB + kFrameA}));
}

TEST(ReceiveAssembler, CrAndLfInSeparateReceivesStillEndTheFrame) {
    ReceiveAssembler assembler;
    Recorder sink;
    const std::string head = kFrameA.substr(0, kFrameA.size() - 1);
    assembler.feed(head.data(), head.size(), sink);
    EXPECT_TRUE(sink.events.empty());
    assembler.feed("\n", 1, sink);
    EXPECT_EQ(sink.events, std::vector<std::string>{"M:" + kFrameA});
}

TEST(ReceiveAssembler, BytesThatCannotStartAFrameAreDroppedAtOnce) {
    ReceiveAssembler assembler;
    Recorder sink;
    const std::string unframed = "\xC0\x01\x80";
    assembler.feed(unframed.data(), unframed.size(), sink);
    EXPECT_EQ(sink.events, std::vector<std::string>{"D:" + unframed});
    assembler.feed(kDeviceInfo.data(), kDeviceInfo.size(), sink);
    EXPECT_EQ(sink.events.back(), "M:" + kDeviceInfo);
    EXPECT_EQ(assembler.pendingSize(), 0u);
}

TEST(ReceiveAssembler, TailAfterTheLastCrLfIsDroppedWhenItIsNoFrameStart) {
    ReceiveAssembler assembler;
    Recorder sink;
    const std::string bytes = kFrameA + "xy";
    assembler.feed(bytes.data(), bytes.size(), sink);
    EXPECT_EQ(sink.events, (std::vector<std::string>{"M:" + kFrameA, "D:xy"}));
}

TEST(ReceiveAssembler, StrayBytesInFrontOfACutFrameAreDroppedAndTheFrameKept) {
    // In both passes the drop holds the stray bytes alone; the five frame bytes behind them stay
    // kept until the rest comes.
    for (const std::string& stray : {"\xAA"s, "\xAA\xBB"s}) {
        SCOPED_TRACE(stray.size());
        ReceiveAssembler assembler;
        Recorder sink;
        const std::string first = kFrameA + stray + kFrameB.substr(0, 5);
        assembler.feed(first.data(), first.size(), sink);
        EXPECT_EQ(sink.events, (std::vector<std::string>{"M:" + kFrameA, "D:" + stray}));
        const std::string rest = kFrameB.substr(5);
        assembler.feed(rest.data(), rest.size(), sink);
        EXPECT_EQ(sink.events.back(), "M:" + kFrameB);
        EXPECT_EQ(assembler.pendingSize(), 0u);
    }
}

TEST(ReceiveAssembler, ReceiveOfNothingButCrLfIsAMessage) {
    ReceiveAssembler assembler;
    Recorder sink;
    assembler.feed("\r\n", 2, sink);
    EXPECT_EQ(sink.events, std::vector<std::string>{"M:\r\n"});
}

// A kept tail may be as long as the longest frame before its CR LF, and no longer.
TEST(ReceiveAssembler, KeptBytesThatOutgrowAnyFrameAreDropped) {
    ReceiveAssembler assembler;
    Recorder sink;
    // The start byte counts towards the limit, hence one 'A' less than kMaxPending. The CR LF fed
    // next takes the total two bytes past it, yet the message is delivered because the frame is
    // then complete.
    const std::string longest = '\x7E' + std::string(ReceiveAssembler::kMaxPending - 1, 'A');
    assembler.feed(longest.data(), longest.size(), sink);
    EXPECT_TRUE(sink.events.empty());
    EXPECT_EQ(assembler.pendingSize(), ReceiveAssembler::kMaxPending);
    assembler.feed("\r\n", 2, sink);
    EXPECT_EQ(sink.events, std::vector<std::string>{"M:" + longest + "\r\n"});

    sink.events.clear();
    assembler.feed(longest.data(), longest.size(), sink);
    // One byte over the limit without a CR LF gives up the whole tail, this byte included, as one
    // drop.
    assembler.feed("A", 1, sink);
    EXPECT_EQ(sink.events, std::vector<std::string>{"D:" + longest + "A"});
    EXPECT_EQ(assembler.pendingSize(), 0u);
    // What comes next is judged afresh.
    assembler.feed(kFrameA.data(), kFrameA.size(), sink);
    EXPECT_EQ(sink.events.back(), "M:" + kFrameA);
}

TEST(ReceiveAssembler, EndOfStreamReportsWhatIsStillKept) {
    ReceiveAssembler assembler;
    Recorder sink;
    assembler.feed(kFrameA.data(), 3, sink);
    assembler.finish(sink);
    EXPECT_EQ(sink.events, std::vector<std::string>{"D:" + kFrameA.substr(0, 3)});
    // The first call emptied the assembler, so a second one has nothing to report.
    assembler.finish(sink);
    EXPECT_EQ(sink.events.size(), 1u);
}

TEST(ReceiveAssembler, RandomChunkingLosesNothingAndKeepsOrder) {
    // A fixed seed makes a failing run repeat exactly.
    std::mt19937 random(20261221);
    std::string stream;
    std::vector<std::string> frames;
    for (int i = 0; i < 2000; ++i) {
        std::string frame = "\x7E\x52\x54";
        const int length = 4 + static_cast<int>(random() % 60);
        // The characters run from '0' to 'W' (0x30 to 0x57), so no CR, LF or 0x7E can appear
        // inside a frame body.
        for (int k = 0; k < length; ++k) frame.push_back(static_cast<char>('0' + random() % 40));
        frame += "\r\n";
        frames.push_back(frame);
        stream += frame;
    }
    ReceiveAssembler assembler;
    Recorder sink;
    for (std::size_t at = 0; at < stream.size();) {
        const std::size_t size = std::min<std::size_t>(1 + random() % 1023, stream.size() - at);
        assembler.feed(stream.data() + at, size, sink);
        at += size;
    }
    // How frames are grouped into messages depends on the cuts, so the joined text is compared
    // rather than message by message.
    std::string delivered;
    for (const auto& event : sink.events) {
        ASSERT_EQ(event.substr(0, 2), "M:");
        const std::string message = event.substr(2);
        ASSERT_GE(message.size(), 2u);
        EXPECT_EQ(message.substr(message.size() - 2), "\r\n");
        delivered += message;
    }
    EXPECT_EQ(delivered, stream);
}

}  // namespace

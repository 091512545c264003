// One reader's state machine with a fake clock and byte strings: what it sends when, what it
// makes of what comes, and how it waits, probes, stops and gives up.
#include "gateway/reader_link.h"

#include <gtest/gtest.h>

#include "protocol/hex_codec.h"
#include "protocol/reader_commands.h"
#include "tests/protocol/test_bytes.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using Phase = ReaderLink::Phase;

std::string bytesOf(const char* hex) {
    const auto group = HexstringToByteGroup(hex);
    return std::string(group->begin(), group->end());
}

const std::string kOpening = bytesOf(kOpeningCommand);
const std::string kInfoRequest = bytesOf(kDeviceInfoRequest);
const std::string kStop = bytesOf(kStopInventoryCommand);
const std::string kInfoReply = hexBytes("7E 52 64") + "rfid-sim SIM-0001\r\n";
const std::string kStopReply = hexBytes("7E 52 73 0D 0A");

struct Reads final : ReaderLink::ReadSink {
    std::vector<TagRead> reads;
    std::vector<std::string> epcs;  // the views die with the receive
    void onRead(const TagRead& read) override {
        reads.push_back(read);
        epcs.emplace_back(read.report.epc);
    }
};

class LinkTest : public testing::Test {
  protected:
    LoopClock::time_point t0 = LoopClock::time_point() + 1000s;
    LoopClock::time_point now = t0;
    LinkSettings settings;
    Reads sink;

    std::string takeOutput(ReaderLink& link) {
        std::string out(link.pendingOutput());
        link.written(out.size());
        return out;
    }
    std::vector<std::string> lines(ReaderLink& link) {
        std::vector<std::string> result;
        for (auto& event : link.takeEvents()) {
            if (!event.line.empty()) result.push_back(event.line);
        }
        return result;
    }
    void receive(ReaderLink& link, const std::string& bytes, std::int64_t wallUs = 77) {
        link.received(bytes.data(), bytes.size(), wallUs, now, sink);
    }
    void at(ReaderLink& link, std::chrono::milliseconds since) {
        now = t0 + since;
        link.advance(now);
    }
    // Connected, opened, identified and running, with the output taken.
    void bringUp(ReaderLink& link) {
        link.connected(now);
        takeOutput(link);
        now += 1s;
        link.advance(now);
        takeOutput(link);
        receive(link, kInfoReply);
        takeOutput(link);
        ASSERT_EQ(link.phase(), Phase::Running);
        link.takeEvents();
    }
};

TEST_F(LinkTest, OpensThenAsksForTheDeviceAfterASecondThenStartsOnItsReply) {
    settings.tid = true;
    settings.antennaMask = 0x0F;
    ReaderLink link(3, settings, now);
    EXPECT_TRUE(link.wantsSocket());
    EXPECT_EQ(link.phase(), Phase::Connecting);
    EXPECT_EQ(takeOutput(link), "");

    link.connected(now);
    EXPECT_EQ(takeOutput(link), kOpening);
    at(link, 999ms);
    EXPECT_EQ(takeOutput(link), "") << "the pause is a whole second";
    at(link, 1000ms);
    EXPECT_EQ(takeOutput(link), kInfoRequest);
    EXPECT_EQ(link.phase(), Phase::Identifying);

    receive(link, kInfoReply);
    EXPECT_EQ(takeOutput(link), hexBytes("7E 61 66 B0 00 0F 00 00 00 00 0D 0A"));
    EXPECT_EQ(link.phase(), Phase::Running);
    EXPECT_EQ(link.state(), ReaderState::Online);
    EXPECT_EQ(link.identity(), "rfid-sim SIM-0001");
    EXPECT_EQ(lines(link), std::vector<std::string>{"connected (rfid-sim SIM-0001)"});
    EXPECT_EQ(link.reads(), 0u) << "a reply is no read";
}

TEST_F(LinkTest, RunTimeFieldCarriesTheTimeLeftRoundedUpWhenItFits) {
    struct Case {
        std::optional<std::chrono::milliseconds> endAfter;  // from the first connect
        std::string field;
    } cases[] = {
        {std::nullopt, "00 00"},
        {10'200ms, "00 0A"},  // 9.2 s left when the start goes out, a second after connecting
        {3'000ms, "00 02"},
        {1'000ms + 300'000ms, "01 2C"},
        {1'000ms + 65'535'000ms, "FF FF"},
        {1'000ms + 65'535'001ms, "00 00"},  // rounds up to 65536: too long for the field
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        now = t0;
        if (c.endAfter) settings.runEnd = t0 + *c.endAfter;
        ReaderLink link(0, settings, now);
        link.connected(now);
        takeOutput(link);
        at(link, 1000ms);
        takeOutput(link);
        receive(link, kInfoReply);
        EXPECT_EQ(takeOutput(link), hexBytes("7E 61 66 C0 00 01" + c.field + "00 00 0D 0A"));
    }
}

TEST_F(LinkTest, IdentityKeepsPrintableAsciiOnly) {
    ReaderLink link(0, settings, now);
    link.connected(now);
    at(link, 1000ms);
    receive(link, hexBytes("7E 52 64 1F 20 41 7E 7F 80 FF 0D 0A"));
    EXPECT_EQ(link.identity(), "? A~???");
}

TEST_F(LinkTest, AReaderThatNeverTellsItsIdentityIsRunAnyway) {
    ReaderLink link(0, settings, now);
    link.connected(now);
    at(link, 1000ms);
    takeOutput(link);
    at(link, 2999ms);
    EXPECT_EQ(link.phase(), Phase::Identifying);
    at(link, 3000ms);
    EXPECT_EQ(link.phase(), Phase::Running);
    EXPECT_EQ(takeOutput(link).substr(0, 3), "\x7E\x61\x66");
    EXPECT_EQ(lines(link), std::vector<std::string>{"connected (no device information)"});
}

TEST_F(LinkTest, ReadsAreDecodedAcrossReceivesAndJunkIsCountedNeverRead) {
    ReaderLink link(5, settings, now);
    bringUp(link);

    TagFields a;
    a.antennaMask = 0x04;
    TagFields b;
    b.epc = hexBytes("E2 00 00 00 00 00 00 00 00 00 00 01");
    b.tid = hexBytes("E2 80 11 05");
    TagFields broken;
    broken.length = 0xF0;  // claims more than it holds

    // Two bytes hold no type: malformed; with a type byte, a reply of no interest.
    const std::string untyped = hexBytes("7E 52 0D 0A") + hexBytes("7E 52 00 0D 0A");
    const std::string stream = "xyz" + a.message() + broken.message() + "\x01\x02" + b.message() +
                               kStopReply + "junk\r\n" + untyped + kInfoReply;
    // Cut inside the second good frame: its read takes the time of the receive that ends it.
    const std::size_t cut = stream.find(b.frame()) + 9;
    receive(link, stream.substr(0, cut), 100);
    receive(link, stream.substr(cut), 200);

    ASSERT_EQ(sink.reads.size(), 2u);
    EXPECT_EQ(sink.reads[0].timeUs, 100);
    EXPECT_EQ(sink.reads[0].antenna, 3);
    EXPECT_EQ(sink.reads[0].reader, 5u);
    EXPECT_EQ(sink.epcs[0], a.epc);
    EXPECT_EQ(sink.reads[1].timeUs, 200);
    EXPECT_EQ(sink.epcs[1], b.epc);
    EXPECT_TRUE(sink.reads[1].report.hasTid);
    EXPECT_EQ(link.reads(), 2u);
    EXPECT_EQ(link.readsPerAntenna()[3], 1u);
    EXPECT_EQ(link.readsPerAntenna()[1], 1u);
    EXPECT_EQ(link.malformedFrames(), 2u);
    EXPECT_EQ(link.nonFrameBytes(), 3u + 2u + 4u);
    EXPECT_EQ(takeOutput(link), "") << "a device reply while running starts nothing";
}

TEST_F(LinkTest, APartFrameLeftWhenTheConnectionDropsIsCountedAsNonFrameBytes) {
    ReaderLink link(0, settings, now);
    bringUp(link);
    const std::string frame = TagFields().message();
    receive(link, frame.substr(0, 10));
    link.closed(true, "connection reset", now);
    EXPECT_EQ(link.nonFrameBytes(), 10u);
    EXPECT_EQ(link.reads(), 0u);
}

TEST_F(LinkTest, RetriesWaitOneSecondDoublingUpToTheMaximumAndStartOverAfterReports) {
    settings.retryMax = 5;
    ReaderLink link(0, settings, now);
    std::vector<std::string> seen;
    for (int i = 0; i < 5; ++i) {
        link.connectFailed("connection refused", now);
        ASSERT_EQ(link.phase(), Phase::Waiting);
        EXPECT_FALSE(link.wantsSocket());
        for (auto& line : lines(link)) seen.push_back(line);
        const auto wait = *link.nextDeadline() - now;
        now += wait - 1ms;
        link.advance(now);
        EXPECT_EQ(link.phase(), Phase::Waiting);
        now += 1ms;
        link.advance(now);
        EXPECT_EQ(link.phase(), Phase::Connecting);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "cannot connect (connection refused); retrying in 1 s",
                        "cannot connect (connection refused); retrying in 2 s",
                        "cannot connect (connection refused); retrying in 4 s",
                        "cannot connect (connection refused); retrying in 5 s",
                        "cannot connect (connection refused); retrying in 5 s",
                    }));

    // A connection without reports keeps the long pause; one with reports starts over.
    const std::uint64_t attempt = link.attempt();
    bringUp(link);
    link.closed(false, "closed by the reader", now);
    EXPECT_EQ(lines(link),
              std::vector<std::string>{"closed (closed by the reader); retrying in 5 s"});
    now = *link.nextDeadline();
    link.advance(now);
    EXPECT_GT(link.attempt(), attempt);
    bringUp(link);
    receive(link, TagFields().message());
    link.closed(true, "connection reset", now);
    EXPECT_EQ(lines(link), std::vector<std::string>{"lost (connection reset); retrying in 1 s"});
    EXPECT_EQ(link.reconnects(), 1u);
}

TEST_F(LinkTest, WithoutReconnectingAFailedReaderIsDone) {
    settings.reconnect = false;
    struct Case {
        const char* name;
        void (*fail)(ReaderLink&, LoopClock::time_point);
        const char* line;
    } cases[] = {
        {"refused",
         [](ReaderLink& l, LoopClock::time_point t) { l.connectFailed("connection refused", t); },
         "cannot connect (connection refused); giving up"},
        {"timed out", [](ReaderLink& l, LoopClock::time_point t) { l.advance(t + 5s); },
         "cannot connect (no answer in 5 s); giving up"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReaderLink link(0, settings, now);
        c.fail(link, now);
        EXPECT_EQ(link.phase(), Phase::Done);
        EXPECT_TRUE(link.gaveUp());
        EXPECT_FALSE(link.wantsSocket());
        EXPECT_EQ(lines(link), std::vector<std::string>{c.line});
    }
}

TEST_F(LinkTest, ConnectTimesOutAfterItsOwnTimeout) {
    settings.connectTimeout = 0.5;
    ReaderLink link(0, settings, now);
    at(link, 499ms);
    EXPECT_EQ(link.phase(), Phase::Connecting);
    at(link, 500ms);
    EXPECT_EQ(link.phase(), Phase::Waiting);
    EXPECT_EQ(lines(link),
              std::vector<std::string>{"cannot connect (no answer in 0.5 s); retrying in 1 s"});
}

TEST_F(LinkTest, ASilentReaderIsProbedAndLostWhenTheProbeGoesUnanswered) {
    settings.probe = 2;
    ReaderLink link(0, settings, now);
    bringUp(link);
    const auto quietFrom = now;

    now = quietFrom + 1999ms;
    link.advance(now);
    EXPECT_EQ(takeOutput(link), "");
    now = quietFrom + 2s;
    link.advance(now);
    EXPECT_EQ(takeOutput(link), kInfoRequest);
    // Anything that comes answers the probe.
    now += 1s;
    receive(link, kInfoReply);
    now += 1999ms;
    link.advance(now);
    EXPECT_EQ(link.phase(), Phase::Running);
    now += 1ms;
    link.advance(now);
    EXPECT_EQ(takeOutput(link), kInfoRequest);
    now += 1999ms;
    link.advance(now);
    EXPECT_EQ(link.phase(), Phase::Running);
    now += 1ms;
    link.advance(now);
    EXPECT_EQ(link.phase(), Phase::Waiting);
    EXPECT_EQ(lines(link), std::vector<std::string>{"lost (probe unanswered); retrying in 1 s"});
}

// Past the options' bound the times saturate instead of overflowing into the past: a huge
// probe or connect time-out never fires at once.
TEST_F(LinkTest, HugeSecondsSaturateRatherThanOverflow) {
    settings.probe = 1e300;
    settings.connectTimeout = 1e300;
    ReaderLink link(0, settings, now);
    ASSERT_TRUE(link.nextDeadline());
    EXPECT_GT(*link.nextDeadline(), now + 24h * 365 * 30);
    bringUp(link);
    ASSERT_TRUE(link.nextDeadline());
    EXPECT_GT(*link.nextDeadline(), now + 24h * 365 * 30);
    link.advance(now + 24h);
    EXPECT_EQ(takeOutput(link), "") << "no probe";
}

TEST_F(LinkTest, StopSendsTheStopAndDrainsUntilQuietOrTheLimit) {
    ReaderLink link(0, settings, now);
    bringUp(link);
    const auto stopAt = now;
    link.stop(now);
    EXPECT_EQ(takeOutput(link), kStop);
    EXPECT_EQ(link.phase(), Phase::Stopping);
    EXPECT_EQ(link.state(), ReaderState::Online);

    now = stopAt + 150ms;
    receive(link, TagFields().message());
    now = stopAt + 349ms;
    link.advance(now);
    EXPECT_EQ(link.phase(), Phase::Stopping) << "quiet is counted from the last bytes";
    now = stopAt + 350ms;
    link.advance(now);
    EXPECT_EQ(link.phase(), Phase::Done);
    EXPECT_FALSE(link.wantsSocket());
    EXPECT_EQ(link.reads(), 1u);
    EXPECT_EQ(lines(link), std::vector<std::string>{"done (1 reads)"});

    // A reader that never falls quiet is cut off after two seconds.
    ReaderLink flood(0, settings, now);
    bringUp(flood);
    const auto floodStop = now;
    flood.stop(now);
    for (auto t = 100ms; t < 2000ms; t += 100ms) {
        now = floodStop + t;
        receive(flood, TagFields().message());
        flood.advance(now);
        ASSERT_EQ(flood.phase(), Phase::Stopping);
    }
    now = floodStop + 2000ms;
    flood.advance(now);
    EXPECT_EQ(flood.phase(), Phase::Done);
}

// While the output takes no records, the gateway reads no reader: their bytes wait in TCP, and
// so must their timers, or a drain is cut off with reads still queued and a busy reader is
// probed as if it were silent.
TEST_F(LinkTest, TimeHeldBackByTheOutputCountsForNoTimer) {
    ReaderLink link(0, settings, now);
    bringUp(link);
    const auto stopAt = now;
    link.stop(now);
    takeOutput(link);
    // Five seconds held back, past the drain's limit, then the reads that waited come.
    now = stopAt + 5s;
    link.waited(5s);
    link.advance(now);
    EXPECT_EQ(link.phase(), Phase::Stopping);
    now += 150ms;
    receive(link, TagFields().message());
    now += 199ms;
    link.advance(now);
    EXPECT_EQ(link.phase(), Phase::Stopping);
    now += 1ms;
    link.advance(now);
    EXPECT_EQ(link.phase(), Phase::Done);
    EXPECT_EQ(link.reads(), 1u);

    settings.probe = 1;
    ReaderLink probed(0, settings, now);
    bringUp(probed);
    const auto lastBytes = now;
    now = lastBytes + 3s;
    probed.waited(3s);
    probed.advance(now);
    EXPECT_TRUE(probed.pendingOutput().empty()) << "probed while its bytes were held back";
    now = lastBytes + 4s;
    probed.advance(now);
    EXPECT_FALSE(probed.pendingOutput().empty()) << "no probe once the second was its own";

    // A probe already out when the output holds the reader back: its answer waits in TCP too.
    takeOutput(probed);
    const auto probedAt = now;
    now = probedAt + 3s;
    probed.waited(3s);
    probed.advance(now);
    EXPECT_EQ(probed.phase(), Phase::Running) << "lost while the probe's answer was held back";
    now = probedAt + 3s + 999ms;
    probed.advance(now);
    EXPECT_EQ(probed.phase(), Phase::Running);
    now = probedAt + 4s;
    probed.advance(now);
    EXPECT_EQ(probed.phase(), Phase::Waiting) << "the probe's own second went unanswered";
}

// The socket may take any part of what is pending, and more may be queued behind the rest:
// every byte goes once, in order, however the writes are cut.
TEST_F(LinkTest, WritesCutAnywhereSendEveryByteOnceInOrder) {
    for (const std::size_t piece : {1, 2, 3, 5, 7, 100}) {
        SCOPED_TRACE("writes of " + std::to_string(piece) + " bytes");
        now = t0;
        ReaderLink link(0, settings, now);
        link.connected(now);
        std::string sent;
        const auto writeSome = [&] {
            const std::string_view pending = link.pendingOutput();
            const std::size_t size = std::min(piece, pending.size());
            sent.append(pending.substr(0, size));
            link.written(size);
        };
        writeSome();
        // The information request comes while the opening is not yet out.
        now += 1s;
        link.advance(now);
        for (int i = 0; i < 100 && !link.pendingOutput().empty(); ++i) writeSome();
        EXPECT_EQ(sent, kOpening + kInfoRequest);
        EXPECT_TRUE(link.pendingOutput().empty());
    }
}

TEST_F(LinkTest, StopBeforeTheInventoryRunsEndsAtOnceAndNothingRetriesAfterwards) {
    ReaderLink waiting(0, settings, now);
    waiting.connectFailed("connection refused", now);
    waiting.stop(now);
    EXPECT_EQ(waiting.phase(), Phase::Done);
    EXPECT_FALSE(waiting.nextDeadline());

    ReaderLink opening(0, settings, now);
    opening.connected(now);
    takeOutput(opening);
    opening.stop(now);
    EXPECT_EQ(opening.phase(), Phase::Done);
    EXPECT_EQ(takeOutput(opening), "");
}

// The drain's quiet time and its limit count from the stop, whatever the reader sent before:
// a reader silent for a while before the stop still gets its whole drain, and what it sends
// then still comes through.
TEST_F(LinkTest, AReaderSilentBeforeTheStopIsDrainedFromTheStop) {
    const std::chrono::milliseconds silences[] = {0ms, 150ms, 200ms, 1999ms, 5s, 1h};
    for (const auto silence : silences) {
        SCOPED_TRACE("silent for " + std::to_string(silence.count()) + " ms before the stop");
        ReaderLink quiet(0, settings, now);
        bringUp(quiet);
        now += silence;
        quiet.advance(now);
        const auto stopAt = now;
        quiet.stop(now);
        EXPECT_EQ(takeOutput(quiet), kStop);
        ASSERT_TRUE(quiet.nextDeadline());
        EXPECT_EQ(*quiet.nextDeadline(), stopAt + ReaderLink::kDrainQuiet);
        now = stopAt + ReaderLink::kDrainQuiet - 1ms;
        quiet.advance(now);
        EXPECT_EQ(quiet.phase(), Phase::Stopping);
        now = stopAt + ReaderLink::kDrainQuiet;
        quiet.advance(now);
        EXPECT_EQ(quiet.phase(), Phase::Done);
        EXPECT_EQ(lines(quiet), std::vector<std::string>{"done (0 reads)"});

        // The same silence, then a read and the stop's reply during the drain: both taken, the
        // quiet counted again from them.
        ReaderLink late(0, settings, now);
        bringUp(late);
        now += silence;
        late.advance(now);
        const auto lateStop = now;
        late.stop(now);
        takeOutput(late);
        now = lateStop + 150ms;
        late.advance(now);
        ASSERT_EQ(late.phase(), Phase::Stopping);
        receive(late, TagFields().message() + kStopReply);
        EXPECT_EQ(late.reads(), 1u);
        EXPECT_EQ(*late.nextDeadline(), now + ReaderLink::kDrainQuiet);
        now = lateStop + 349ms;
        late.advance(now);
        EXPECT_EQ(late.phase(), Phase::Stopping);
        now = lateStop + 350ms;
        late.advance(now);
        EXPECT_EQ(late.phase(), Phase::Done);
        EXPECT_EQ(lines(late), std::vector<std::string>{"done (1 reads)"});
    }

    // A reader silent for long before the stop that then never falls quiet is still given the
    // whole limit from the stop.
    ReaderLink flood(0, settings, now);
    bringUp(flood);
    now += 10s;
    const auto floodStop = now;
    flood.stop(now);
    for (auto t = 100ms; t < ReaderLink::kDrainLimit; t += 100ms) {
        now = floodStop + t;
        receive(flood, TagFields().message());
        flood.advance(now);
        ASSERT_EQ(flood.phase(), Phase::Stopping) << t.count() << " ms after the stop";
    }
    EXPECT_EQ(*flood.nextDeadline(), floodStop + ReaderLink::kDrainLimit);
    now = floodStop + ReaderLink::kDrainLimit;
    flood.advance(now);
    EXPECT_EQ(flood.phase(), Phase::Done);
}

// A reload's restart is a new reader at the same index: nothing of the old one's connection
// (its retry pause, its identity, having given up) carries over; its figures go on counting.
TEST_F(LinkTest, ARestartedReaderStartsAfreshAndKeepsItsFigures) {
    for (const bool reconnect : {true, false}) {
        SCOPED_TRACE(reconnect ? "retrying" : "given up");
        settings.reconnect = reconnect;
        ReaderLink link(0, settings, now);
        bringUp(link);
        ASSERT_EQ(link.identity(), "rfid-sim SIM-0001");
        receive(link, TagFields().message());
        link.closed(true, "connection reset", now);
        // Failures until the pause has grown.
        for (int i = 0; i < 4 && link.phase() == Phase::Waiting; ++i) {
            now = *link.nextDeadline();
            link.advance(now);
            link.connectFailed("Connection refused", now);
        }
        EXPECT_EQ(link.retryDelay(), reconnect ? 30 : 1);
        EXPECT_EQ(link.gaveUp(), !reconnect);
        link.stop(now);
        ASSERT_EQ(link.phase(), Phase::Done);
        lines(link);

        settings.reconnect = true;
        link.restart(settings, now);
        EXPECT_EQ(link.phase(), Phase::Connecting);
        EXPECT_FALSE(link.gaveUp());
        EXPECT_EQ(link.identity(), "") << "the old reader's identity";
        EXPECT_EQ(link.retryDelay(), 1);
        link.connectFailed("Connection refused", now);
        EXPECT_EQ(lines(link),
                  std::vector<std::string>{"cannot connect (Connection refused); retrying in 1 s"});
        now = *link.nextDeadline();
        link.advance(now);
        // The new reader tells no identity: none is shown, not the old one's.
        link.connected(now);
        now += ReaderLink::kOpeningPause;
        link.advance(now);
        now += ReaderLink::kIdentifyTimeout;
        link.advance(now);
        ASSERT_EQ(link.phase(), Phase::Running);
        EXPECT_EQ(link.identity(), "");
        EXPECT_EQ(lines(link), std::vector<std::string>{"connected (no device information)"});
        EXPECT_EQ(link.reads(), 1u);
        EXPECT_EQ(link.reconnects(), 1u);
    }
}

TEST_F(LinkTest, StatesForObserversAndTimeConnected) {
    ReaderLink link(0, settings, now);
    std::vector<ReaderState> states;
    const auto collect = [&] {
        for (auto& event : link.takeEvents()) {
            if (states.empty() || states.back() != event.state) states.push_back(event.state);
        }
    };
    bringUp(link);  // takes the events itself; the link was Online at its end
    states.push_back(link.state());
    now += 3s;
    link.closed(true, "connection reset", now);
    collect();
    now = *link.nextDeadline();
    link.advance(now);
    collect();
    EXPECT_EQ(states, (std::vector<ReaderState>{ReaderState::Online, ReaderState::Offline,
                                                ReaderState::Connecting}));
    EXPECT_DOUBLE_EQ(link.secondsConnected(now), 4.0);  // one second opening, three running
}

}  // namespace

namespace {

TEST_F(LinkTest, AHostNameIsLookedUpAtEveryAttemptAndEachAddressTriedInTurn) {
    ReaderLink link(0, settings, now, "reader.local");
    EXPECT_EQ(link.phase(), Phase::Resolving);
    EXPECT_FALSE(link.wantsSocket());
    EXPECT_EQ(link.state(), ReaderState::Connecting);

    // Both addresses refused: one lost attempt that names each.
    const std::uint64_t lookup = link.attempt();
    link.located({"[::1]:9600", "127.0.0.1:9600"}, now);
    EXPECT_EQ(link.phase(), Phase::Connecting);
    EXPECT_EQ(link.addressIndex(), 0u);
    EXPECT_TRUE(link.wantsSocket());
    const std::uint64_t first = link.attempt();
    EXPECT_GT(first, lookup);
    link.connectFailed("Connection refused", now);
    EXPECT_EQ(link.phase(), Phase::Connecting);
    EXPECT_EQ(link.addressIndex(), 1u);
    EXPECT_GT(link.attempt(), first);  // the first socket is void
    EXPECT_EQ(lines(link), std::vector<std::string>{});
    link.connectFailed("Connection refused", now);
    EXPECT_EQ(lines(link), std::vector<std::string>{
                               "cannot connect ([::1]:9600: Connection refused, 127.0.0.1:9600: "
                               "Connection refused); retrying in 1 s"});

    // The next attempt looks the name up again; a name that does not resolve is lost too.
    now = *link.nextDeadline();
    link.advance(now);
    EXPECT_EQ(link.phase(), Phase::Resolving);
    link.lookupFailed("Name or service not known", now);
    EXPECT_EQ(lines(link), std::vector<std::string>{"cannot resolve reader.local (Name or service "
                                                    "not known); retrying in 2 s"});

    // A lookup is bounded by the connect time-out, and so is each address.
    now = *link.nextDeadline();
    link.advance(now);
    ASSERT_EQ(link.phase(), Phase::Resolving);
    EXPECT_EQ(*link.nextDeadline(), now + 5s);
    now += 5s;
    link.advance(now);
    EXPECT_EQ(lines(link), std::vector<std::string>{
                               "cannot resolve reader.local (no answer in 5 s); retrying in 4 s"});
    now = *link.nextDeadline();
    link.advance(now);
    link.located({"[::1]:9600", "127.0.0.1:9600"}, now);
    now += 5s;
    link.advance(now);
    EXPECT_EQ(link.phase(), Phase::Connecting);
    EXPECT_EQ(link.addressIndex(), 1u);
    EXPECT_EQ(*link.nextDeadline(), now + 5s);

    // Found at the second address: the line says where.
    bringUp(link);
    EXPECT_EQ(link.addressIndex(), 1u);
    link.closed(true, "connection reset", now);
    now = *link.nextDeadline();
    link.advance(now);
    link.located({"127.0.0.1:9600"}, now);
    link.connected(now);
    now += 1s;
    link.advance(now);
    receive(link, kInfoReply);
    EXPECT_EQ(lines(link), (std::vector<std::string>{
                               "lost (connection reset); retrying in 8 s",
                               "connected to 127.0.0.1:9600 (rfid-sim SIM-0001)",
                           }));
}

TEST_F(LinkTest, AReaderByIdentityWaitsForItsAnnouncementOnceSaid) {
    ReaderLink link(0, settings, now, "serial:SN123");
    ASSERT_EQ(link.phase(), Phase::Resolving);
    link.unannounced(now);
    EXPECT_EQ(link.phase(), Phase::Unannounced);
    EXPECT_FALSE(link.wantsSocket());
    EXPECT_FALSE(link.nextDeadline());  // as long as it takes
    EXPECT_EQ(lines(link), std::vector<std::string>{"waiting for its announcement"});
    now += 1h;
    link.advance(now);
    EXPECT_EQ(link.phase(), Phase::Unannounced);

    // An announcement that still leaves it unknown says nothing new.
    link.heard(now);
    EXPECT_EQ(link.phase(), Phase::Resolving);
    link.unannounced(now);
    EXPECT_EQ(lines(link), std::vector<std::string>{});
    link.heard(now);
    link.located({"127.0.0.2:9600"}, now);
    EXPECT_EQ(link.phase(), Phase::Connecting);
    link.connectFailed("Connection refused", now);
    EXPECT_EQ(lines(link),
              std::vector<std::string>{"cannot connect (Connection refused); retrying in 1 s"});

    // Stopped while it waits for its announcement: done at once.
    link.heard(now);
    link.unannounced(now);
    link.stop(now);
    EXPECT_EQ(link.phase(), Phase::Done);
    EXPECT_EQ(lines(link),
              (std::vector<std::string>{"waiting for its announcement", "done (0 reads)"}));
}

TEST_F(LinkTest, AnAnnouncementHeardEndsTheWaitToRetryAtOnce) {
    settings.retryMax = 30;
    ReaderLink link(0, settings, now);
    // Failures until the pause is the longest there is.
    std::string last;
    while (last.find("retrying in 30 s") == std::string::npos) {
        link.connectFailed("Connection refused", now);
        const auto said = lines(link);
        ASSERT_EQ(said.size(), 1u);
        last = said.front();
        if (last.find("30 s") == std::string::npos) {
            now = *link.nextDeadline();
            link.advance(now);
        }
    }
    ASSERT_EQ(link.phase(), Phase::Waiting);
    const auto due = *link.nextDeadline();
    EXPECT_EQ(due, now + 30s);
    now += 2s;
    link.heard(now);
    EXPECT_EQ(link.phase(), Phase::Connecting);
    EXPECT_TRUE(link.wantsSocket());
    EXPECT_EQ(*link.nextDeadline(), now + 5s);

    // Heard while connecting or running, it changes nothing.
    const std::uint64_t attempt = link.attempt();
    link.heard(now);
    EXPECT_EQ(link.attempt(), attempt);
    bringUp(link);
    link.heard(now);
    EXPECT_EQ(link.phase(), Phase::Running);
    EXPECT_EQ(link.attempt(), attempt);
}

}  // namespace

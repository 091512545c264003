// The presence rules with fixed times: arrivals, moves by the window and the RSSI means,
// departures by the clock and at the run's end, and the locations they are named by.
#include "presence/presence.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

constexpr std::int64_t kStart = 1'800'000'000'000'000;  // some wall time, in µs
constexpr std::int64_t kMs = 1'000;
constexpr std::int64_t kSecond = 1'000'000;

const std::string kEpc = hexBytes("300833B2DDD9014000000001");
const std::string kOther = hexBytes("300833B2DDD9014000000002");

const std::vector<std::string> kReaders = {"dock-1", "dock-2"};

PresenceOptions twoReaders(std::vector<NamedLocation> locations = {}) {
    PresenceOptions options;
    options.locations = std::move(locations);
    return options;
}

class PresenceTest : public ::testing::Test {
  protected:
    void SetUp() override { start(twoReaders()); }

    void start(const PresenceOptions& options) {
        std::string why;
        ASSERT_TRUE(locations_.build(kReaders, options.locations, why)) << why;
        tracker_.emplace(locations_, presenceRules(options));
        ids_.clear();
    }

    // The id the run's tag table gives an EPC: dense, in the order of first reads.
    TagId idOf(const std::string& epc) {
        return ids_.try_emplace(epc, static_cast<TagId>(ids_.size())).first->second;
    }

    // One read; returns what it decided.
    std::vector<PresenceEvent> read(const std::string& epc, std::size_t reader, int antenna,
                                    std::optional<double> rssi, std::int64_t atUs,
                                    const std::string* tid = nullptr) {
        TagRead tagRead;
        tagRead.timeUs = atUs;
        tagRead.reader = reader;
        tagRead.antenna = antenna;
        tagRead.rssi = rssi;
        tagRead.report.epc = epc;
        tagRead.tag = idOf(epc);
        if (tid != nullptr) {
            tagRead.report.hasTid = true;
            tagRead.report.tid = *tid;
        }
        std::vector<PresenceEvent> events;
        tracker_->onRead(tagRead, events);
        return events;
    }

    // `count` reads 100 ms apart from `fromUs`; every event they decide, in order.
    std::vector<PresenceEvent> reads(const std::string& epc, std::size_t reader, int antenna,
                                     std::optional<double> rssi, std::int64_t fromUs, int count) {
        std::vector<PresenceEvent> all;
        for (int i = 0; i < count; ++i) {
            for (auto& event : read(epc, reader, antenna, rssi, fromUs + i * 100 * kMs)) {
                all.push_back(std::move(event));
            }
        }
        return all;
    }

    std::vector<PresenceEvent> advance(std::int64_t nowUs) {
        std::vector<PresenceEvent> events;
        tracker_->advance(nowUs, events);
        return events;
    }

    LocationMap locations_;
    std::optional<PresenceTracker> tracker_;
    std::map<std::string, TagId> ids_;  // per tracker, as per run
};

void expectEvent(const PresenceEvent& event, PresenceKind kind, std::int64_t timeUs,
                 const std::string& epc, const std::string& location, const std::string& from,
                 std::int64_t lastSeenUs, std::uint64_t reads) {
    EXPECT_EQ(event.kind, kind);
    EXPECT_EQ(event.timeUs, timeUs);
    EXPECT_EQ(event.epc, epc);
    EXPECT_EQ(event.location, location);
    EXPECT_EQ(event.from, from);
    EXPECT_EQ(event.lastSeenUs, lastSeenUs);
    EXPECT_EQ(event.reads, reads);
}

TEST_F(PresenceTest, ArrivesMovesFromAntennaOneToTwoAndLeaves) {
    auto events = read(kEpc, 0, 1, -60, kStart);
    ASSERT_EQ(events.size(), 1u);
    expectEvent(events[0], PresenceKind::Arrived, kStart, kEpc, "dock-1/1", "", kStart, 1);

    EXPECT_TRUE(reads(kEpc, 0, 1, -60, kStart + 100 * kMs, 9).empty());
    // The first read at antenna 2 is strong enough but alone; the second decides.
    EXPECT_TRUE(read(kEpc, 0, 2, -50, kStart + 1 * kSecond).empty());
    events = read(kEpc, 0, 2, -50, kStart + 1500 * kMs);
    ASSERT_EQ(events.size(), 1u);
    expectEvent(events[0], PresenceKind::Moved, kStart + 1500 * kMs, kEpc, "dock-1/2", "dock-1/1",
                kStart + 1500 * kMs, 12);

    // Read at its old place again (weaker): it stays where it moved to.
    EXPECT_TRUE(reads(kEpc, 0, 1, -60, kStart + 2 * kSecond, 3).empty());
    const std::int64_t last = kStart + 2200 * kMs;
    EXPECT_EQ(tracker_->nextDepartureUs(), last + 30 * kSecond);
    EXPECT_TRUE(advance(last + 30 * kSecond - 1).empty());
    events = advance(last + 30 * kSecond + 400 * kMs);
    ASSERT_EQ(events.size(), 1u);
    expectEvent(events[0], PresenceKind::Departed, last + 30 * kSecond + 400 * kMs, kEpc,
                "dock-1/2", "", last, 15);
    EXPECT_EQ(tracker_->present(), 0u);
}

TEST_F(PresenceTest, AntennasNamedAsOneLocationNeverMoveBetweenThemselves) {
    start(twoReaders({{"door", {{"dock-1", 1}, {"dock-2", 3}}}}));
    auto events = read(kEpc, 0, 1, -70, kStart);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].location, "door");
    EXPECT_TRUE(reads(kEpc, 1, 3, -30, kStart + 100 * kMs, 10).empty());
    EXPECT_TRUE(reads(kEpc, 0, 1, -70, kStart + 1100 * kMs, 10).empty());

    // Another antenna of the same reader is a place of its own.
    events = reads(kEpc, 0, 2, -20, kStart + 3 * kSecond, 2);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, PresenceKind::Moved);
    EXPECT_EQ(events[0].location, "dock-1/2");
    EXPECT_EQ(events[0].from, "door");
}

TEST_F(PresenceTest, ATagThatComesBackAfterDepartingArrivesAgain) {
    const std::string tid = hexBytes("E2801105200074CF");
    read(kEpc, 0, 1, -60, kStart);
    read(kEpc, 0, 1, -60, kStart + kSecond, &tid);
    ASSERT_EQ(advance(kStart + 31 * kSecond).size(), 1u);

    // Nothing of its first stay comes back with it: not its TID, nor its count.
    auto events = read(kEpc, 1, 4, -55, kStart + 40 * kSecond);
    ASSERT_EQ(events.size(), 1u);
    expectEvent(events[0], PresenceKind::Arrived, kStart + 40 * kSecond, kEpc, "dock-2/4", "",
                kStart + 40 * kSecond, 1);
    EXPECT_FALSE(events[0].hasTid);

    // Back after its time without a check in between: that read decides both.
    events = read(kEpc, 1, 4, -55, kStart + 70 * kSecond);
    ASSERT_EQ(events.size(), 2u);
    expectEvent(events[0], PresenceKind::Departed, kStart + 70 * kSecond, kEpc, "dock-2/4", "",
                kStart + 40 * kSecond, 1);
    expectEvent(events[1], PresenceKind::Arrived, kStart + 70 * kSecond, kEpc, "dock-2/4", "",
                kStart + 70 * kSecond, 1);
    EXPECT_EQ(tracker_->present(), 1u);
}

TEST_F(PresenceTest, TheEndOfARunDepartsEveryTagLeastRecentlyReadFirst) {
    read(kEpc, 0, 1, -60, kStart);
    read(kOther, 1, 2, -60, kStart + 100 * kMs);
    read(kEpc, 0, 1, -60, kStart + 200 * kMs);
    // A departure check before either is due changes nothing.
    EXPECT_TRUE(advance(kStart + 5 * kSecond).empty());

    std::vector<PresenceEvent> events;
    tracker_->endRun(kStart + 6 * kSecond, events);
    ASSERT_EQ(events.size(), 2u);
    expectEvent(events[0], PresenceKind::Departed, kStart + 6 * kSecond, kOther, "dock-2/2", "",
                kStart + 100 * kMs, 1);
    expectEvent(events[1], PresenceKind::Departed, kStart + 6 * kSecond, kEpc, "dock-1/1", "",
                kStart + 200 * kMs, 2);
    EXPECT_EQ(tracker_->present(), 0u);
    EXPECT_EQ(tracker_->nextDepartureUs(), INT64_MAX);
}

TEST_F(PresenceTest, TheMeansMustDifferByTheThreshold) {
    struct Case {
        double here, there;
        bool moves;
    } cases[] = {
        {-60, -70, false},    // weaker
        {-60, -60, false},    // as strong
        {-60, -54.1, false},  // 5.9 dB
        {-60, -54, true},     // exactly the threshold
        {-55.5, -49.5, true}, {-60, -30, true},
        {-69.6, -63.6, true},  // means whose difference rounds just below 6
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.here) + " then " + std::to_string(c.there));
        start(twoReaders());
        reads(kEpc, 0, 1, c.here, kStart, 3);
        auto events = reads(kEpc, 0, 2, c.there, kStart + kSecond, 5);
        ASSERT_EQ(events.size(), c.moves ? 1u : 0u);
        if (c.moves) {
            EXPECT_EQ(events[0].kind, PresenceKind::Moved);
            EXPECT_EQ(events[0].timeUs, kStart + 1100 * kMs);  // on the second read there
        }
    }
}

TEST_F(PresenceTest, AfterAMoveTheNewPlaceIsWhatAnotherMustBeat) {
    reads(kEpc, 0, 1, -60, kStart, 3);
    ASSERT_EQ(reads(kEpc, 0, 2, -40, kStart + kSecond, 2).size(), 1u);
    // 15 dB above where it came from, 5 dB below where it is.
    EXPECT_TRUE(reads(kEpc, 0, 3, -45, kStart + 2 * kSecond, 5).empty());
    auto events = reads(kEpc, 0, 4, -33, kStart + 3 * kSecond, 2);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].location, "dock-1/4");
    EXPECT_EQ(events[0].from, "dock-1/2");
}

TEST_F(PresenceTest, AStrongerAntennaReadOnceWithinTheWindowDoesNotMoveIt) {
    reads(kEpc, 0, 1, -60, kStart, 5);
    // Reads at antenna 2 always more than 2 s apart: never two within the window.
    EXPECT_TRUE(read(kEpc, 0, 2, -30, kStart + 1 * kSecond).empty());
    EXPECT_TRUE(read(kEpc, 0, 2, -30, kStart + 3001 * kMs).empty());
    EXPECT_TRUE(read(kEpc, 0, 1, -60, kStart + 4 * kSecond).empty());
    EXPECT_TRUE(read(kEpc, 0, 2, -30, kStart + 5002 * kMs).empty());
    // Exactly 2 s after the last one is within the window.
    auto events = read(kEpc, 0, 2, -30, kStart + 7002 * kMs);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, PresenceKind::Moved);
}

TEST_F(PresenceTest, ReadsWithoutRssiCountForTheWindowButNotForTheMeans) {
    reads(kEpc, 0, 1, -60, kStart, 5);
    EXPECT_TRUE(read(kEpc, 0, 2, std::nullopt, kStart + kSecond).empty());
    auto events = read(kEpc, 0, 2, -50, kStart + 1100 * kMs);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].location, "dock-1/2");

    // A place whose reads carry no RSSI has no mean: nothing moves towards it...
    ASSERT_EQ(reads(kOther, 1, 1, -60, kStart, 3).size(), 1u);
    EXPECT_TRUE(reads(kOther, 1, 2, std::nullopt, kStart + kSecond, 10).empty());
    // ...nor away from it.
    start(twoReaders());
    reads(kOther, 1, 1, std::nullopt, kStart, 3);
    EXPECT_TRUE(reads(kOther, 1, 2, -20, kStart + kSecond, 10).empty());
}

TEST_F(PresenceTest, TheMeansAreOverTheLastTwentyReadsAtEachPlace) {
    // Five strong reads at antenna 1, then twenty weak ones: only the weak ones count.
    reads(kEpc, 0, 1, -30, kStart, 5);
    reads(kEpc, 0, 1, -60, kStart + 500 * kMs, 20);
    auto events = reads(kEpc, 0, 2, -52, kStart + 3 * kSecond, 2);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, PresenceKind::Moved);

    // At the new place, weak reads from before the move still weigh in its mean until newer
    // ones push them out, so it takes a while to move back.
    start(twoReaders());
    reads(kOther, 0, 1, -60, kStart, 3);
    reads(kOther, 0, 2, -80, kStart + 300 * kMs, 18);  // recent, weak
    events = reads(kOther, 0, 2, -40, kStart + 2100 * kMs, 4);
    // 16 × -80 and 4 × -40 make -72: still 12 dB weaker than -60.
    EXPECT_TRUE(events.empty());
}

TEST_F(PresenceTest, APlaceNotReadForTheDepartTimeIsForgotten) {
    PresenceOptions options = twoReaders();
    options.departAfter = 5;
    start(options);
    reads(kEpc, 0, 1, -60, kStart, 2);
    reads(kEpc, 0, 2, -80, kStart + 200 * kMs, 20);  // weak bleed-over at antenna 2
    // Read only at antenna 1 for 6 s: antenna 2's weak history is dropped.
    for (int s = 1; s <= 8; ++s) read(kEpc, 0, 1, -60, kStart + 2 * kSecond + s * kSecond);
    auto events = reads(kEpc, 0, 2, -50, kStart + 11 * kSecond, 2);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, PresenceKind::Moved);
}

// Its own place is what a move must beat, so it is never the one forgotten.
TEST_F(PresenceTest, ReadsAtMorePlacesThanAreRememberedKeepTheTagsOwnPlace) {
    reads(kEpc, 0, 1, -60, kStart, 5);
    // Once each, strong, at eight other places: one more than the limit leaves room for.
    std::int64_t at = kStart + kSecond;
    for (int antenna = 2; antenna <= 8; ++antenna, at += 100 * kMs) {
        EXPECT_TRUE(read(kEpc, 0, antenna, -30, at).empty());
    }
    EXPECT_TRUE(read(kEpc, 1, 1, -30, at).empty());
    // Its own place's mean is now -62 (six reads); a lost history would be -72 alone.
    EXPECT_TRUE(read(kEpc, 0, 1, -72, at + 100 * kMs).empty());
    EXPECT_TRUE(reads(kEpc, 1, 2, -57, at + 200 * kMs, 2).empty());  // 5 dB above it

    // 8.3 dB above on the next read: a genuine move, away from where it was.
    auto events = reads(kEpc, 1, 2, -47, at + 400 * kMs, 2);
    ASSERT_EQ(events.size(), 1u);
    expectEvent(events[0], PresenceKind::Moved, at + 400 * kMs, kEpc, "dock-2/2", "dock-1/1",
                at + 400 * kMs, 17);
}

TEST_F(PresenceTest, ATagReadOnlyElsewhereForTheDepartTimeKeepsItsOwnPlace) {
    reads(kEpc, 0, 1, -60, kStart, 3);
    // Weakly at antenna 2 for 40 s: present all along, never read at antenna 1.
    for (int s = 1; s <= 40; ++s) {
        EXPECT_TRUE(read(kEpc, 0, 2, -70, kStart + s * kSecond).empty());
    }
    const std::int64_t at = kStart + 41 * kSecond;
    // 2 dB weaker than its own place (8 dB above antenna 2's): no move.
    EXPECT_TRUE(reads(kEpc, 0, 3, -62, at, 2).empty());
    auto events = read(kEpc, 0, 3, -30, at + 200 * kMs);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].location, "dock-1/3");
    EXPECT_EQ(events[0].from, "dock-1/1");
}

// Whatever a departed tag held is gone for whoever comes next, in whatever order they come.
TEST_F(PresenceTest, ManyTagsDepartAtOnceAndThoseArrivingAfterStartAfresh) {
    const std::string tid = hexBytes("E2801105200074CF");
    std::vector<std::string> before, after;
    for (int i = 0; i < 6; ++i) {
        before.push_back(hexBytes("300833B2DDD90140000001" + std::to_string(10 + i)));
        after.push_back(hexBytes("300833B2DDD90140000002" + std::to_string(10 + i)));
    }
    for (int i = 0; i < 6; ++i) {
        // Strong at its place, with a TID.
        read(before[i], 0, 1 + i, -40, kStart + i * kSecond, &tid);
        reads(before[i], 0, 1 + i, -40, kStart + i * kSecond + 10 * kMs, 19);
    }
    const auto departed = advance(kStart + 60 * kSecond);
    ASSERT_EQ(departed.size(), 6u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(departed[i].epc, before[i]) << i;
    EXPECT_EQ(tracker_->present(), 0u);

    // New tags and returning ones, interleaved and out of their first order.
    const std::vector<std::string> order = {after[3],  before[4], after[0],  before[1],
                                            after[5],  after[1],  before[0], after[4],
                                            before[5], after[2],  before[3], before[2]};
    std::int64_t at = kStart + 70 * kSecond;
    for (const std::string& epc : order) {
        SCOPED_TRACE(upperHex(epc));
        auto events = read(epc, 1, 1, -70, at);
        ASSERT_EQ(events.size(), 1u);
        expectEvent(events[0], PresenceKind::Arrived, at, epc, "dock-2/1", "", at, 1);
        EXPECT_FALSE(events[0].hasTid);
        // 8 dB above what it has at its place: a move, unless strong reads from before linger.
        events = reads(epc, 1, 2, -62, at + 100 * kMs, 2);
        ASSERT_EQ(events.size(), 1u);
        expectEvent(events[0], PresenceKind::Moved, at + 200 * kMs, epc, "dock-2/2", "dock-2/1",
                    at + 200 * kMs, 3);
        at += kSecond;
    }
    EXPECT_EQ(tracker_->present(), order.size());

    std::vector<PresenceEvent> events;
    tracker_->endRun(at, events);
    ASSERT_EQ(events.size(), order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        SCOPED_TRACE(i);
        expectEvent(events[i], PresenceKind::Departed, at, order[i], "dock-2/2", "",
                    kStart + 70 * kSecond + static_cast<std::int64_t>(i) * kSecond + 200 * kMs, 3);
    }
}

TEST_F(PresenceTest, TheTidIsTheLastOneReadSinceItArrived) {
    const std::string tid = hexBytes("E2801105200074CF");
    auto events = read(kEpc, 0, 1, -60, kStart);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(events[0].hasTid);
    read(kEpc, 0, 1, -60, kStart + 100 * kMs, &tid);
    events = reads(kEpc, 0, 2, -40, kStart + 200 * kMs, 2);  // these carry none
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].hasTid);
    EXPECT_EQ(events[0].tid, tid);

    events = read(kOther, 0, 1, -60, kStart, &tid);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].hasTid);
    EXPECT_EQ(events[0].tid, tid);
}

TEST(LocationMapTest, DefaultNamesAndNamedPlaces) {
    PresenceOptions options = twoReaders({{"door", {{"dock-1", 2}}},
                                          {"shelf", {{"dock-2", 1}, {"dock-2", 2}}},
                                          {"door", {{"dock-2", 8}}}});
    LocationMap map;
    std::string why;
    ASSERT_TRUE(map.build(kReaders, options.locations, why)) << why;
    EXPECT_EQ(map.name(map.locate(0, 1)), "dock-1/1");
    EXPECT_EQ(map.name(map.locate(0, 2)), "door");
    EXPECT_EQ(map.name(map.locate(0, 0)), "dock-1/0");
    EXPECT_EQ(map.locate(1, 1), map.locate(1, 2));
    EXPECT_EQ(map.name(map.locate(1, 2)), "shelf");
    EXPECT_EQ(map.locate(1, 8), map.locate(0, 2));  // one name given twice is one place
    EXPECT_EQ(map.name(map.locate(1, 3)), "dock-2/3");
    EXPECT_NE(map.locate(0, 3), map.locate(1, 3));
}

TEST(LocationMapTest, ContradictoryLocationsAreRefused) {
    struct Case {
        const char* what;
        std::vector<NamedLocation> locations;
        const char* mentions;
    } cases[] = {
        {"unknown reader", {{"door", {{"dock-9", 1}}}}, "dock-9"},
        {"antenna 0", {{"door", {{"dock-1", 0}}}}, "antenna 0"},
        {"antenna 9", {{"door", {{"dock-1", 9}}}}, "antenna 9"},
        {"two places", {{"door", {{"dock-1", 1}}}, {"gate", {{"dock-1", 1}}}}, "door"},
        {"another antenna's name", {{"dock-1/2", {{"dock-1", 1}}}}, "dock-1/2"},
        {"empty name", {{"", {{"dock-1", 1}}}}, "--location"},
        {"wildcard", {{"a+b", {{"dock-1", 1}}}}, "a+b"},
        {"control", {{"a\nb", {{"dock-1", 1}}}}, "--location"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LocationMap map;
        std::string why;
        EXPECT_FALSE(map.build(kReaders, c.locations, why));
        EXPECT_NE(why.find(c.mentions), std::string::npos) << why;
    }
    // An antenna named after itself is no contradiction.
    LocationMap map;
    std::string why;
    EXPECT_TRUE(map.build(kReaders, {{"dock-1/2", {{"dock-1", 2}}}}, why)) << why;
}

}  // namespace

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

// What a run keeps for presence: the locations, the tracker and the ids its tag table gives
// the EPCs; fed reads at given times.
class Tracking {
  public:
    explicit Tracking(const PresenceOptions& options) {
        std::string why;
        EXPECT_TRUE(locations_.build(kReaders, options.locations, why)) << why;
        tracker_.emplace(locations_, presenceRules(options));
    }

    PresenceTracker& tracker() { return *tracker_; }
    LocationMap& locations() { return locations_; }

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

    std::vector<PresenceEvent> endRun(std::int64_t endUs) {
        std::vector<PresenceEvent> events;
        tracker_->endRun(endUs, events);
        return events;
    }

  private:
    LocationMap locations_;
    std::optional<PresenceTracker> tracker_;
    std::map<std::string, TagId> ids_;
};

class PresenceTest : public ::testing::Test {
  protected:
    void SetUp() override { start(twoReaders()); }

    void start(const PresenceOptions& options) {
        run_.emplace(options);
        tracker_ = &run_->tracker();
    }

    std::vector<PresenceEvent> read(const std::string& epc, std::size_t reader, int antenna,
                                    std::optional<double> rssi, std::int64_t atUs,
                                    const std::string* tid = nullptr) {
        return run_->read(epc, reader, antenna, rssi, atUs, tid);
    }
    std::vector<PresenceEvent> reads(const std::string& epc, std::size_t reader, int antenna,
                                     std::optional<double> rssi, std::int64_t fromUs, int count) {
        return run_->reads(epc, reader, antenna, rssi, fromUs, count);
    }
    std::vector<PresenceEvent> advance(std::int64_t nowUs) { return run_->advance(nowUs); }

    std::optional<Tracking> run_;
    PresenceTracker* tracker_ = nullptr;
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

// The depart time is a bound that holds at its exact value, whether a check or the tag's next
// read finds it gone; a microsecond less is not gone.
TEST_F(PresenceTest, ATagDepartsExactlyTheDepartTimeAfterItsLastRead) {
    for (const bool byCheck : {true, false}) {
        for (const std::int64_t early : {std::int64_t{1}, std::int64_t{0}}) {
            SCOPED_TRACE(std::string(byCheck ? "a check" : "its next read") + ", " +
                         std::to_string(early) + " µs early");
            start(twoReaders());
            read(kEpc, 0, 1, -60, kStart);
            const std::int64_t at = kStart + 30 * kSecond - early;
            const auto events = byCheck ? advance(at) : read(kEpc, 0, 1, -60, at);
            if (early != 0) {
                EXPECT_TRUE(events.empty());
                EXPECT_EQ(tracker_->present(), 1u);
                continue;
            }
            ASSERT_EQ(events.size(), byCheck ? 1u : 2u);
            expectEvent(events[0], PresenceKind::Departed, at, kEpc, "dock-1/1", "", kStart, 1);
            if (!byCheck) {
                expectEvent(events[1], PresenceKind::Arrived, at, kEpc, "dock-1/1", "", at, 1);
            }
        }
    }
}

// A place other than its own that has not read the tag for exactly the depart time is
// forgotten at its next read elsewhere: its weak history no longer holds a move back.
TEST_F(PresenceTest, APlaceIsForgottenExactlyTheDepartTimeAfterItsLastRead) {
    PresenceOptions options = twoReaders();
    options.departAfter = 5;
    for (const std::int64_t early : {std::int64_t{1}, std::int64_t{0}}) {
        SCOPED_TRACE(std::to_string(early) + " µs early");
        start(options);
        reads(kEpc, 0, 1, -60, kStart, 5);
        reads(kEpc, 0, 2, -80, kStart + 500 * kMs, 20);  // weak bleed-over at antenna 2
        const std::int64_t lastThere = kStart + 2400 * kMs;
        EXPECT_TRUE(read(kEpc, 0, 1, -60, lastThere + 2500 * kMs).empty());
        EXPECT_TRUE(read(kEpc, 0, 1, -60, lastThere + 5 * kSecond - early).empty());
        const auto events = reads(kEpc, 0, 2, -50, lastThere + 5100 * kMs, 2);
        if (early != 0) {
            // 18 reads at -80 and two at -50 still make -77 there.
            EXPECT_TRUE(events.empty());
        } else {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].kind, PresenceKind::Moved);
            EXPECT_EQ(events[0].location, "dock-1/2");
        }
    }
}

// At most kMaxLocations places are remembered per tag, its own among them: a place more makes
// it forget the least recently read of the others, and only that one.
TEST_F(PresenceTest, AtTheLimitTheLeastRecentlyReadOtherPlaceIsForgotten) {
    static_assert(PresenceTracker::kMaxLocations == 8);
    reads(kEpc, 0, 1, -60, kStart, 5);
    std::int64_t at = kStart + kSecond;
    // Once each, strong, at the first other place and then at seven more: one too many.
    EXPECT_TRUE(read(kEpc, 0, 2, -40, at).empty());
    const std::pair<std::size_t, int> others[] = {{0, 3}, {0, 4}, {0, 5}, {0, 6},
                                                  {0, 7}, {0, 8}, {1, 1}};
    for (const auto& [reader, antenna] : others) {
        at += 100 * kMs;
        EXPECT_TRUE(read(kEpc, reader, antenna, -40, at).empty());
    }
    // The first was forgotten: this read there is its first again, and one is no move.
    at += 100 * kMs;
    EXPECT_TRUE(read(kEpc, 0, 2, -40, at).empty());
    // The most recently read is still remembered: its second read moves the tag.
    at += 100 * kMs;
    const auto events = read(kEpc, 1, 1, -40, at);
    ASSERT_EQ(events.size(), 1u);
    expectEvent(events[0], PresenceKind::Moved, at, kEpc, "dock-2/1", "dock-1/1", at, 15);
}

// The place a tag moved away from keeps its reads: a few stronger ones there do not bring it
// back at once, its mean is still over the last twenty reads it has there.
TEST_F(PresenceTest, AfterAMoveThePlaceItLeftKeepsItsReads) {
    reads(kEpc, 0, 1, -60, kStart, 20);
    ASSERT_EQ(reads(kEpc, 0, 2, -50, kStart + 2 * kSecond, 2).size(), 1u);
    // After k reads at -42 its mean there is -60 + 0.9 k: 6 dB above -50 from the 18th on.
    const auto events = reads(kEpc, 0, 1, -42, kStart + 3 * kSecond, 18);
    ASSERT_EQ(events.size(), 1u);
    const std::int64_t at = kStart + 3 * kSecond + 1700 * kMs;
    expectEvent(events[0], PresenceKind::Moved, at, kEpc, "dock-1/1", "dock-1/2", at, 40);
}

// An event as a line, everything it says: for comparing the events of two trackers.
std::string describe(const PresenceEvent& e) {
    return std::string(presenceKindName(e.kind)) + " " + upperHex(e.epc) +
           " tid=" + (e.hasTid ? upperHex(e.tid) : "-") + " at=" + e.location + " from=" + e.from +
           " time=" + std::to_string(e.timeUs) + " last=" + std::to_string(e.lastSeenUs) +
           " reads=" + std::to_string(e.reads);
}

std::vector<std::string> described(const std::vector<PresenceEvent>& events) {
    std::vector<std::string> lines;
    for (const PresenceEvent& e : events) lines.push_back(describe(e));
    return lines;
}

// Places whose names need escaping in the saved state: blanks (one at the end), '%', bytes
// that are no ASCII.
PresenceOptions awkwardPlaces() {
    return twoReaders({{"north door ", {{"dock-1", 3}}},
                       {"50%", {{"dock-2", 1}}},
                       {"caf\xC3\xA9", {{"dock-2", 2}}}});
}

// A later run restores what an earlier one saved: the same text saved again, and from then on
// every read decides in the restored tracker what it decides in the one that saved it, the
// reads of each place in their order included (a full history, wrapped round).
TEST(PresenceStateTest, ARestoredTrackerDecidesAsTheOneThatSavedIt) {
    const std::string tid = hexBytes("E2801105200074CF");
    Tracking first(awkwardPlaces());
    // A at "north door ": 15 strong reads, then 10 weak, so its history holds both.
    first.read(kEpc, 0, 3, -40, kStart, &tid);
    first.reads(kEpc, 0, 3, -40, kStart + 100 * kMs, 14);
    first.reads(kEpc, 0, 3, -70, kStart + 1500 * kMs, 10);
    first.reads(kEpc, 0, 4, -90, kStart + 2500 * kMs, 2);  // and weakly elsewhere
    first.read(kOther, 1, 2, std::nullopt, kStart + 3 * kSecond);
    std::string saved;
    first.tracker().save(saved);

    Tracking later(awkwardPlaces());
    std::string why;
    ASSERT_TRUE(later.tracker().restore(saved, later.locations(), why)) << why;
    EXPECT_EQ(later.tracker().present(), 2u);
    std::string again;
    later.tracker().save(again);
    EXPECT_EQ(again, saved);

    std::vector<PresenceEvent> expected, got;
    const auto both = [&](auto&& step) {
        for (auto& e : step(first)) expected.push_back(std::move(e));
        for (auto& e : step(later)) got.push_back(std::move(e));
    };
    const std::int64_t at = kStart + 5 * kSecond;
    // Five more weak reads push five strong ones out: -62.5 at its place, and -55 at "50%"
    // beats it.
    both([&](Tracking& t) { return t.reads(kEpc, 0, 3, -70, at, 5); });
    both([&](Tracking& t) { return t.reads(kEpc, 1, 1, -55, at + 500 * kMs, 2); });
    both([&](Tracking& t) { return t.read(kOther, 1, 2, -60, at + kSecond); });
    both([&](Tracking& t) { return t.endRun(at + 2 * kSecond); });
    EXPECT_EQ(described(got), described(expected));
    ASSERT_EQ(expected.size(), 3u);
    EXPECT_EQ(expected[0].kind, PresenceKind::Moved);
    EXPECT_EQ(expected[0].location, "50%");
    EXPECT_EQ(expected[0].from, "north door ");
    EXPECT_EQ(expected[2].location, "caf\xC3\xA9");
}

// Restored tags are present again without arriving; each departs by the last read the state
// kept, and one that departed before its first read in this run arrives afresh when it comes.
TEST(PresenceStateTest, ARestoredTagIsPresentWithoutArrivingAndDepartsByItsLastRead) {
    Tracking first(twoReaders());
    first.reads(kEpc, 0, 1, -60, kStart, 3);
    first.read(kOther, 1, 2, -60, kStart + kSecond);
    std::string saved;
    first.tracker().save(saved);

    Tracking later(twoReaders());
    std::string why;
    ASSERT_TRUE(later.tracker().restore(saved, later.locations(), why)) << why;
    EXPECT_EQ(later.tracker().present(), 2u);
    EXPECT_EQ(later.tracker().nextDepartureUs(), kStart + 200 * kMs + 30 * kSecond);
    EXPECT_TRUE(later.read(kEpc, 0, 1, -60, kStart + 10 * kSecond).empty());
    auto events = later.advance(kStart + 31 * kSecond);
    ASSERT_EQ(events.size(), 1u);
    expectEvent(events[0], PresenceKind::Departed, kStart + 31 * kSecond, kOther, "dock-2/2", "",
                kStart + kSecond, 1);
    events = later.read(kOther, 1, 2, -60, kStart + 40 * kSecond);
    ASSERT_EQ(events.size(), 1u);
    expectEvent(events[0], PresenceKind::Arrived, kStart + 40 * kSecond, kOther, "dock-2/2", "",
                kStart + 40 * kSecond, 1);
    events = later.endRun(kStart + 41 * kSecond);
    ASSERT_EQ(events.size(), 2u);
    expectEvent(events[0], PresenceKind::Departed, kStart + 41 * kSecond, kEpc, "dock-1/1", "",
                kStart + 10 * kSecond, 4);
}

// What save() writes, by hand: two tags, one with a full history of twenty reads.
std::string goodState() {
    std::string text =
        "300833B2DDD9014000000001 E2801105200074CF 1800000000000000 1800000001000000 3 2\n"
        "dock-1/1 1800000001000000 2 1800000000500000 -60 1800000001000000 -61.5\n"
        "north%20door%25 1800000000000000 1 1800000000000000 -\n"
        "300833B2DDD9014000000002 - 1800000000000000 1800000001900000 20 1\n"
        "dock-2/2 1800000001900000 20";
    for (int i = 0; i < 20; ++i) text += " " + std::to_string(kStart + i * 100 * kMs) + " -70";
    return text + "\n";
}

// A state that is not what save() writes is refused whole, saying on which line, and nothing
// of it is restored: its tags arrive at their first read.
TEST(PresenceStateTest, AStateThatIsNotWhatSaveWritesIsRefusedWhole) {
    {
        Tracking good(twoReaders());
        std::string why;
        ASSERT_TRUE(good.tracker().restore(goodState(), good.locations(), why)) << why;
        EXPECT_EQ(good.tracker().present(), 2u);
        std::string again;
        good.tracker().save(again);
        EXPECT_EQ(again, goodState());
    }
    const std::string good = goodState();
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    const std::string firstTag = good.substr(0, good.find("300833B2DDD9014000000002"));
    struct Case {
        const char* what;
        std::string text;
        const char* why;
    } cases[] = {
        {"cut in a tag's line", good + "300833B2DDD9014000000003 - 1", "cut short"},
        {"cut in its last line", good.substr(0, good.size() - 1), "a tag's places cut short"},
        {"cut after a tag's line", firstTag.substr(0, firstTag.find("dock-1/1")),
         "a tag's places cut short"},
        {"a tag twice", good + firstTag, "a tag twice"},
        {"an odd EPC", replaced("300833B2DDD9014000000001", "300833B2DDD901400000001"),
         "not a tag"},
        {"no EPC", replaced("300833B2DDD9014000000001 ", "- "), "not a tag"},
        {"lower-case hex", replaced("E2801105200074CF", "e2801105200074cf"), "not a tag"},
        {"no reads", replaced(" 3 2\n", " 0 2\n"), "not a tag"},
        {"no places", replaced(" 3 2\n", " 3 0\n"), "not a tag"},
        {"nine places", replaced(" 3 2\n", " 3 9\n"), "not a tag"},
        {"a word more", replaced(" 3 2\n", " 3 2 x\n"), "not a tag"},
        {"a time that is no number",
         replaced("1800000000000000 1800000001000000 3", "1800000000000000 18000000010000x0 3"),
         "not a tag"},
        {"21 reads at a place",
         replaced("dock-2/2 1800000001900000 20", "dock-2/2 1800000001900000 21"), "not a place"},
        {"a read more than counted",
         replaced("-60 1800000001000000 -61.5\n", "-60 1800000001000000 -61.5 1 -60\n"),
         "more than a place"},
        {"an RSSI that is no number", replaced("-61.5", "-61.5x"), "not a read"},
        {"an infinite RSSI", replaced("-61.5", "inf"), "not a read"},
        {"an escape cut short", replaced("door%25 ", "door%2 "), "not a place"},
        {"an escape that is no hex", replaced("door%25 ", "door%G5 "), "not a place"},
        {"an empty place", replaced("dock-1/1 ", " "), "not a place"},
        {"no line at all", "\n", "not a tag"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tracking run(twoReaders());
        std::string why;
        EXPECT_FALSE(run.tracker().restore(c.text, run.locations(), why));
        EXPECT_EQ(why.rfind("line ", 0), 0u) << why;
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        EXPECT_EQ(run.tracker().present(), 0u);
        const auto events = run.read(kEpc, 0, 1, -60, kStart + 2 * kSecond);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, PresenceKind::Arrived);
    }
}

// A reload's locations: every tag stays where it was, by its place's name, with the history
// of each place, though the places are numbered anew; saved then, they carry their names.
TEST(PresenceStateTest, AReloadCarriesEveryTagsPlacesOverByName) {
    Tracking run(twoReaders());
    run.reads(kEpc, 0, 5, -60, kStart, 3);
    run.reads(kEpc, 0, 2, -80, kStart + kSecond, 20);  // weak elsewhere
    // A location before them: the places behind it are numbered anew.
    const PresenceOptions reloaded = twoReaders({{"door", {{"dock-1", 1}, {"dock-1", 3}}}});
    LocationMap after;
    std::string why;
    ASSERT_TRUE(after.build(kReaders, reloaded.locations, why)) << why;
    ASSERT_NE(after.locate(0, 5), run.locations().locate(0, 5));
    run.tracker().relocate(run.locations(), after);
    run.locations() = std::move(after);

    // Antenna 2 still has its twenty weak reads: with two at -50 they make -77, far below -60.
    EXPECT_TRUE(run.reads(kEpc, 0, 2, -50, kStart + 5 * kSecond, 2).empty());
    std::string saved;
    run.tracker().save(saved);
    Tracking later(reloaded);
    ASSERT_TRUE(later.tracker().restore(saved, later.locations(), why)) << why;
    for (Tracking* t : {&run, &later}) {
        const auto events = t->endRun(kStart + 6 * kSecond);
        ASSERT_EQ(events.size(), 1u);
        expectEvent(events[0], PresenceKind::Departed, kStart + 6 * kSecond, kEpc, "dock-1/5", "",
                    kStart + 5100 * kMs, 25);
    }
}

// Two histories of one place for a tag (a state written by hand can hold them) become one at a
// reload, the most recent of them kept.
TEST(PresenceStateTest, APlaceTwiceInATagsStateKeepsItsMostRecentReadsAtAReload) {
    std::string state = upperHex(kEpc) + " - " + std::to_string(kStart) + " " +
                        std::to_string(kStart + 3 * kSecond) + " 24 3\n" + "dock-1/5 " +
                        std::to_string(kStart) + " 3";
    for (int i = 0; i < 3; ++i) state += " " + std::to_string(kStart) + " -60";
    state += "\ndock-1/2 " + std::to_string(kStart + kSecond) + " 1 " +
             std::to_string(kStart + kSecond) + " -20\n";
    state += "dock-1/2 " + std::to_string(kStart + 3 * kSecond) + " 20";
    for (int i = 0; i < 20; ++i) state += " " + std::to_string(kStart + 3 * kSecond) + " -80";
    state += "\n";
    Tracking run(twoReaders());
    std::string why;
    ASSERT_TRUE(run.tracker().restore(state, run.locations(), why)) << why;
    LocationMap after;
    ASSERT_TRUE(after.build(kReaders, {}, why)) << why;
    run.tracker().relocate(run.locations(), after);
    run.locations() = std::move(after);
    // The twenty weak reads, not the one strong read: with two at -50 they make -77.
    EXPECT_TRUE(run.reads(kEpc, 0, 2, -50, kStart + 4 * kSecond, 2).empty());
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
        {"delete", {{"del\x7F", {{"dock-1", 1}}}}, "--location"},
        {"hash", {{"a#b", {{"dock-1", 1}}}}, "a#b"},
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

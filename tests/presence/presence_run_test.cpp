// The presence rules inside a run, with the loop's times given: departures checked at least
// once a second, the end of the run, a reload's places and thresholds, readers that come
// later, and the present tags kept in the state folder (written when something changed, a
// failing folder said once and tried again, a state that is no tracker's put aside).
#include "presence/presence_run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;

const std::string kEpc = hexBytes("300833B2DDD9014000000001");

TagRead readAt(std::int64_t timeUs, std::size_t reader = 0, int antenna = 1, double rssi = -60) {
    TagRead read;
    read.timeUs = timeUs;
    read.reader = reader;
    read.antenna = antenna;
    read.rssi = rssi;
    read.report.epc = kEpc;
    read.tag = 0;
    return read;
}

// A run's presence on the reader dock-1, its events and what it says heard here.
class PresenceRunTest : public ::testing::Test {
  protected:
    std::unique_ptr<PresenceRun> make(const PresenceOptions& options) {
        LocationMap locations;
        std::string why;
        EXPECT_TRUE(locations.build({"dock-1"}, options.locations, why)) << why;
        auto run = std::make_unique<PresenceRun>(std::move(locations), presenceRules(options),
                                                 OutputFormat::Csv, nullptr);
        run->addListener([this](const PresenceEvent& event) { events_.push_back(event); });
        return run;
    }

    void keepState(PresenceRun& run) {
        run.keepState(*state_, [this](const std::string& line) { said_.push_back(line); });
    }

    // The reads the state file holds for the tag; -1 without a file or a tag in it.
    long long readsSaved() const {
        std::string payload, why;
        if (state_->read(payload, why) != StateFile::Loaded::Ok) return -1;
        std::istringstream line(payload.substr(0, payload.find('\n')));
        std::string epc, tid;
        long long arrived = 0, last = 0, reads = -1;
        line >> epc >> tid >> arrived >> last >> reads;
        return epc == upperHex(kEpc) ? reads : -1;
    }

    TempDir dir_{"presence-run"};
    std::string folder_ = dir_.file("state");
    std::optional<StateFile> state_{std::in_place, folder_, PresenceRun::kStateName,
                                    PresenceRun::kStateVersion};
    std::vector<PresenceEvent> events_;
    std::vector<std::string> said_;
};

TEST_F(PresenceRunTest, DeparturesAreCheckedAtLeastOnceASecondAndWhenOneFallsDue) {
    struct Case {
        const char* what;
        bool tag;
        double departAfter;
        std::chrono::milliseconds most;
    } cases[] = {
        {"no tag present", false, 30, 1000ms},
        {"a tag not due for long", true, 30, 1000ms},
        {"a tag due in 800 ms", true, 0.8, 800ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PresenceOptions options;
        options.departAfter = c.departAfter;
        auto run = make(options);
        if (c.tag) run->onRead(readAt(wallMicroseconds()));
        const auto now = LoopClock::now();
        run->advance(now);
        ASSERT_TRUE(run->nextDeadline());
        EXPECT_GT(*run->nextDeadline(), now);
        EXPECT_LE(*run->nextDeadline(), now + c.most);
        if (c.most == 1000ms) {
            EXPECT_EQ(*run->nextDeadline(), now + 1s);
        }
    }
}

TEST_F(PresenceRunTest, TheEndDepartsEveryTagStillPresentAndEndsTheChecks) {
    auto run = make(PresenceOptions{});
    const std::int64_t t = wallMicroseconds();
    run->onRead(readAt(t));
    run->advance(LoopClock::now());
    ASSERT_TRUE(run->nextDeadline());
    run->onRunEnd(t + 1000);
    ASSERT_EQ(events_.size(), 2u);
    EXPECT_EQ(events_[1].kind, PresenceKind::Departed);
    EXPECT_EQ(events_[1].timeUs, t + 1000);
    EXPECT_EQ(run->present(), 0u);
    EXPECT_FALSE(run->nextDeadline()) << "checks after the end";
}

// A reload's places and thresholds apply from the next read on; one that contradicts itself
// changes nothing.
TEST_F(PresenceRunTest, AReloadsPlacesAndThresholdsApplyFromTheNextRead) {
    auto run = make(PresenceOptions{});
    const std::int64_t t = wallMicroseconds();
    run->onRead(readAt(t));
    PresenceOptions reload;
    reload.departAfter = 1;
    reload.locations = {{"door", {{"dock-9", 1}}}};
    std::string why;
    EXPECT_FALSE(run->reconfigure(reload, {"dock-1"}, why));
    EXPECT_NE(why.find("dock-9"), std::string::npos) << why;
    run->onRead(readAt(t + 1500'000));
    EXPECT_EQ(events_.size(), 1u) << "the refused reload's threshold was taken";

    reload.locations = {{"door", {{"dock-1", 1}}}};
    ASSERT_TRUE(run->reconfigure(reload, {"dock-1"}, why)) << why;
    run->onRead(readAt(t + 3000'000));
    // It stayed at its place, by name, though no antenna reads there any more.
    ASSERT_EQ(events_.size(), 3u);
    EXPECT_EQ(events_[1].kind, PresenceKind::Departed);
    EXPECT_EQ(events_[1].location, "dock-1/1");
    EXPECT_EQ(events_[1].lastSeenUs, t + 1500'000);
    EXPECT_EQ(events_[2].kind, PresenceKind::Arrived);
    EXPECT_EQ(events_[2].location, "door");
}

TEST_F(PresenceRunTest, AReaderThatComesLaterHasPlacesOfItsOwn) {
    auto run = make(PresenceOptions{});
    run->onReaderAdded(0, "dock-1");  // known from the start
    run->onReaderAdded(1, "late");
    run->onRead(readAt(wallMicroseconds(), 1, 2));
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].location, "late/2");
}

// A restart with readers that announce themselves: the state names the places of a reader
// that has not come yet; when it comes, its antennas are those places, not places of the same
// name beside them (a tag read at its own place would move to itself).
TEST_F(PresenceRunTest, AReaderThatComesAfterTheStateIsRestoredTakesThePlacesItNames) {
    ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
    const std::int64_t t = wallMicroseconds();
    const std::string at = std::to_string(t);
    std::string error;
    ASSERT_TRUE(state_->write(upperHex(kEpc) + " - " + at + " " + at + " 3 1\n" + "late/1 " + at +
                                  " 3 " + at + " -70 " + at + " -70 " + at + " -70\n",
                              error))
        << error;
    auto run = make(PresenceOptions{});
    keepState(*run);
    ASSERT_EQ(run->present(), 1u);
    run->onReaderAdded(1, "late");
    run->onRead(readAt(t + 100'000, 1, 1, -40));
    run->onRead(readAt(t + 200'000, 1, 1, -40));
    EXPECT_TRUE(events_.empty()) << "moved from " << events_[0].from << " to "
                                 << events_[0].location;
    run->onRead(readAt(t + 300'000, 1, 2));
    run->onRead(readAt(t + 400'000, 1, 2));
    // Its own place's mean is -58 now: -60 at antenna 2 is no move.
    EXPECT_TRUE(events_.empty());
    run->onRunEnd(t + 500'000);
    std::string payload, why;
    ASSERT_EQ(state_->read(payload, why), StateFile::Loaded::Ok) << why;
    EXPECT_NE(payload.find("\nlate/1 " + std::to_string(t + 200'000) + " 5 "), std::string::npos)
        << payload;
}

// The state is written once something changed (a read that decides nothing too) and at most
// every kStateEvery; nothing changed, nothing is written; at the end it is written and no tag
// departs, and the next run has them present.
TEST_F(PresenceRunTest, ThePresentTagsAreWrittenWhenTheyChangedAndRestoredByTheNextRun) {
    ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
    auto run = make(PresenceOptions{});
    const auto t0 = LoopClock::now();
    keepState(*run);
    const std::int64_t t = wallMicroseconds();
    run->onRead(readAt(t));
    run->advance(t0 + 1s);
    EXPECT_EQ(readsSaved(), -1) << "written before its time";
    run->advance(t0 + 6s);
    EXPECT_EQ(readsSaved(), 1);
    run->onRead(readAt(t + 100'000));
    run->advance(t0 + 8s);
    EXPECT_EQ(readsSaved(), 1) << "written again before its time";
    run->advance(t0 + 12s);
    EXPECT_EQ(readsSaved(), 2) << "a read that decided nothing left the state as it was";
    state_->remove();
    run->advance(t0 + 18s);
    EXPECT_EQ(readsSaved(), -1) << "written although nothing changed";
    run->onRunEnd(t + 200'000);
    EXPECT_EQ(readsSaved(), 2);
    ASSERT_EQ(events_.size(), 1u) << "a stop is no departure";
    EXPECT_TRUE(said_.empty());

    auto next = make(PresenceOptions{});
    keepState(*next);
    EXPECT_EQ(next->present(), 1u);
    next->onRead(readAt(t + 300'000));
    EXPECT_EQ(events_.size(), 1u) << "a restored tag arrived again";
}

// A folder that cannot take the state is said once, not at every attempt, and the state is
// tried again until it is written.
TEST_F(PresenceRunTest, AFailingStateFolderIsSaidOnceAndTriedUntilItTakesTheState) {
    auto run = make(PresenceOptions{});
    const auto t0 = LoopClock::now();
    keepState(*run);
    run->onRead(readAt(wallMicroseconds()));
    run->advance(t0 + 6s);
    run->advance(t0 + 12s);
    ASSERT_EQ(said_.size(), 1u);
    EXPECT_EQ(said_[0].rfind("state: cannot write " + folder_ + "/presence", 0), 0u) << said_[0];
    ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
    run->advance(t0 + 18s);
    EXPECT_EQ(readsSaved(), 1) << "not tried again";
    EXPECT_EQ(said_.size(), 1u);
}

// A state file that is whole but holds no tracker's state is put aside and said in one line;
// presence starts afresh.
TEST_F(PresenceRunTest, AStateThatIsNoTrackersIsPutAsideAndPresenceStartsAfresh) {
    ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
    std::string error;
    ASSERT_TRUE(state_->write("not a state\n", error)) << error;
    auto run = make(PresenceOptions{});
    keepState(*run);
    ASSERT_EQ(said_.size(), 1u);
    const std::string aside = state_->path() + ".bad";
    EXPECT_EQ(said_[0], "state: " + state_->path() + ": line 1: not a tag; renamed to " + aside +
                            "; presence starts afresh");
    EXPECT_TRUE(std::filesystem::exists(aside));
    EXPECT_FALSE(std::filesystem::exists(state_->path()));
    EXPECT_EQ(run->present(), 0u);
    run->onRead(readAt(wallMicroseconds()));
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].kind, PresenceKind::Arrived);
}

}  // namespace

// A whole run in-process against the simulator, with fake parts in place of the sinks: what the
// parts hear and in which order, the end as phases of the one loop, and what the run asks of
// it through RunControl.
#include "gateway/run.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <csignal>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "loop/unique_fd.h"
#include "tests/harness/loopback_port.h"
#include "tests/harness/scripted_reader.h"
#include "tests/harness/sim_process.h"
#include "tests/protocol/test_bytes.h"
#include "tests/support/record_parsers.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;

// What a part heard, as one shared list, so that the order across parts shows.
struct Journal {
    std::vector<std::string> entries;
};

class FakePart : public RunObserver, public LoopParticipant {
  public:
    FakePart(std::string name, Journal& journal) : name_(std::move(name)), journal_(journal) {}
    ~FakePart() override { note("destroyed"); }

    // What it does on a read or at the run's end; the time it needs to drain after the end.
    std::function<void(const TagRead&, std::size_t reads)> onEachRead;
    std::function<void()> onEnd;
    std::function<void(std::size_t, ReaderState)> onState;
    std::chrono::milliseconds drainTime{0};
    bool neverDrains = false;

    void onRead(const TagRead& read) override {
        EXPECT_FALSE(ended_) << name_ << ": a read after the run's end";
        reads_.push_back(read.tag);
        readers_.insert(read.reader);
        epcOf_.emplace(read.tag, std::string(read.report.epc));
        if (reads_.size() == 1) note("first read");
        if (onEachRead) onEachRead(read, reads_.size());
    }
    void onReaderAdded(std::size_t reader, std::string_view name) override {
        note("added " + std::to_string(reader) + " " + std::string(name));
    }
    void onReaderState(std::size_t reader, ReaderState state, std::string_view) override {
        note("reader " + std::to_string(reader) + " " + std::to_string(static_cast<int>(state)));
        if (onState) onState(reader, state);
    }
    void onRunEnding() override { note("ending"); }
    void onRunEnd(std::int64_t endUs) override {
        EXPECT_GT(endUs, 0);
        endUs_ = endUs;
        toldAtUs_ = wallMicroseconds();
        ended_ = true;
        endedAt_ = LoopClock::now();
        drainedAt_ = endedAt_ + drainTime;
        note("end");
        if (onEnd) onEnd();
    }
    void appendStatus(std::string& line) const override { line += "  " + name_; }
    void appendSummary(std::string& text) const override { text += name_ + ": summed up\n"; }

    std::optional<LoopClock::time_point> nextDeadline() const override {
        if (ended_ && !drained()) return drainedAt_;
        return std::nullopt;
    }
    void advance(LoopClock::time_point now) override {
        if (ended_ && !drainNoted_ && now >= drainedAt_ && !neverDrains) {
            drainNoted_ = true;
            note("drained");
        }
    }
    bool drained() const override { return ended_ && !neverDrains && drainNoted_; }
    void abandon() override { note("abandoned"); }
    void onLoopEnd() override { note("loop end"); }

    const std::vector<TagId>& reads() const { return reads_; }
    const std::set<std::size_t>& readers() const { return readers_; }
    const std::map<TagId, std::string>& epcOf() const { return epcOf_; }
    LoopClock::time_point endedAt() const { return endedAt_; }
    // The run's end as told, and the wall clock when it was told.
    std::int64_t endUs() const { return endUs_; }
    std::int64_t toldAtUs() const { return toldAtUs_; }

  private:
    void note(const std::string& what) { journal_.entries.push_back(name_ + ": " + what); }

    std::string name_;
    Journal& journal_;
    std::vector<TagId> reads_;
    std::set<std::size_t> readers_;
    std::map<TagId, std::string> epcOf_;
    bool ended_ = false;
    bool drainNoted_ = false;
    LoopClock::time_point endedAt_{}, drainedAt_{};
    std::int64_t endUs_ = 0, toldAtUs_ = 0;
};

RunOptions oneReader(double seconds) {
    RunOptions options;
    options.readers = {{"r", "127.0.0.1", 9600}};
    options.durationSeconds = seconds;
    options.quiet = false;
    return options;
}

std::size_t indexOf(const Journal& journal, const std::string& entry) {
    for (std::size_t i = 0; i < journal.entries.size(); ++i) {
        if (journal.entries[i] == entry) return i;
    }
    ADD_FAILURE() << "no '" << entry << "' in the journal";
    return journal.entries.size();
}

// What a part heard of one reader's states, in order.
std::vector<std::string> statesOf(const Journal& journal, const std::string& part,
                                  std::size_t reader) {
    const std::string prefix = part + ": reader " + std::to_string(reader) + " ";
    std::vector<std::string> states;
    for (const auto& entry : journal.entries) {
        if (entry.rfind(prefix, 0) == 0) states.push_back(entry.substr(prefix.size()));
    }
    return states;
}

std::size_t csvRecords(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    const CsvRows rows = parseCsv(text.str());
    return rows.empty() ? 0 : rows.size() - 1;  // the header
}

TEST(RunTest, PartsHearEveryReadNumberedThenTheEndInPhasesAndInTheirOrder) {
    SimProcess sim({"--no-announce", "--rate", "300", "--tags", "5"});
    ASSERT_TRUE(sim.listening());
    TempDir dir;
    RecordOptions records;
    records.output = dir.file("reads.csv");
    std::ostringstream err;
    Journal journal;
    ::Run run(oneReader(2.0), records, FilterOptions{}, err);
    FakePart& a = run.add(std::make_unique<FakePart>("a", journal));
    FakePart& b = run.add(std::make_unique<FakePart>("b", journal));
    b.drainTime = 300ms;

    EXPECT_EQ(run.run(), 0) << err.str();

    // Both heard the same reads, each EPC under one dense number, the first one read 0.
    ASSERT_GT(a.reads().size(), 100u);
    EXPECT_EQ(a.reads(), b.reads());
    EXPECT_EQ(a.reads().front(), 0u);
    ASSERT_EQ(a.epcOf().size(), 5u);
    std::set<std::string> epcs;
    for (const auto& [id, epc] : a.epcOf()) {
        EXPECT_LT(id, 5u);
        epcs.insert(epc);
    }
    EXPECT_EQ(epcs.size(), 5u);
    EXPECT_EQ(run.tags().size(), 5u);
    EXPECT_EQ(csvRecords(records.output), a.reads().size());

    // Online before the first read; the stop, the end, the drain and the loop's end in phases,
    // each phase heard by a before b.
    const std::size_t online = indexOf(journal, "a: reader 0 1");
    EXPECT_LT(online, indexOf(journal, "a: first read"));
    EXPECT_LT(indexOf(journal, "a: first read"), indexOf(journal, "a: ending"));
    EXPECT_LT(indexOf(journal, "a: ending"), indexOf(journal, "b: ending"));
    EXPECT_LT(indexOf(journal, "b: ending"), indexOf(journal, "a: end"));
    EXPECT_LT(indexOf(journal, "a: end"), indexOf(journal, "b: end"));
    EXPECT_LT(indexOf(journal, "b: drained"), indexOf(journal, "a: loop end"));
    EXPECT_LT(indexOf(journal, "a: loop end"), indexOf(journal, "b: loop end"));
    EXPECT_EQ(std::count(journal.entries.begin(), journal.entries.end(), "b: abandoned"), 0);
    // Each change of the reader's state heard once: online, then done.
    EXPECT_EQ(statesOf(journal, "a", 0), (std::vector<std::string>{"1", "3"}));

    // The parts' own figures close the summary, in their order.
    const std::string text = err.str();
    const auto summary = text.find("summary: ");
    ASSERT_NE(summary, std::string::npos) << text;
    EXPECT_NE(text.find(std::to_string(a.reads().size()) + " logged", summary), std::string::npos)
        << text;
    const std::string last = "a: summed up\nb: summed up\n";
    ASSERT_GT(text.size(), last.size());
    EXPECT_EQ(text.substr(text.size() - last.size()), last) << text;
}

// --unique thins the read records only: every other part still hears every read.
TEST(RunTest, UniqueThinsTheRecordsNotWhatThePartsHear) {
    SimProcess sim({"--no-announce", "--rate", "300", "--tags", "5"});
    ASSERT_TRUE(sim.listening());
    TempDir dir;
    RecordOptions records;
    records.output = dir.file("reads.csv");
    records.unique = true;
    std::ostringstream err;
    Journal journal;
    // Half a second of reads after the opening's pause.
    ::Run run(oneReader(1.5), records, FilterOptions{}, err);
    FakePart& part = run.add(std::make_unique<FakePart>("p", journal));
    EXPECT_EQ(run.run(), 0) << err.str();

    ASSERT_TRUE(sim.waitForSummaries("run", 1));
    const long long sent = sim.summaries("run")[0].number("total");
    EXPECT_GT(sent, 50);
    EXPECT_EQ(static_cast<long long>(part.reads().size()), sent);
    EXPECT_EQ(part.epcOf().size(), 5u);
    EXPECT_EQ(csvRecords(records.output), 5u);
    EXPECT_NE(err.str().find(std::to_string(sent) + " reads, 5 logged, 5 distinct"),
              std::string::npos)
        << err.str();
}

TEST(RunTest, TheLoopGoesOnUntilEveryPartIsDrained) {
    SimProcess sim({"--no-announce", "--rate", "100"});
    ASSERT_TRUE(sim.listening());
    RecordOptions records;
    records.outputNone = true;
    std::ostringstream err;
    Journal journal;
    ::Run run(oneReader(0.3), records, FilterOptions{}, err);
    FakePart& slow = run.add(std::make_unique<FakePart>("slow", journal));
    slow.drainTime = 700ms;
    run.add(std::make_unique<FakePart>("quick", journal));

    EXPECT_EQ(run.run(), 0) << err.str();
    const auto after = LoopClock::now() - slow.endedAt();
    // Served to its deadline, not given up on, and the loop ended soon after.
    EXPECT_GE(after, 700ms);
    EXPECT_LT(after, 1500ms);
    EXPECT_LT(indexOf(journal, "slow: drained"), indexOf(journal, "slow: loop end"));
    EXPECT_LT(indexOf(journal, "quick: end"), indexOf(journal, "slow: drained"));
}

TEST(RunTest, APartThatAsksForTheStopEndsTheRunAsASignalDoes) {
    SimProcess sim({"--no-announce", "--rate", "200"});
    ASSERT_TRUE(sim.listening());
    RecordOptions records;
    records.outputNone = true;
    std::ostringstream err;
    Journal journal;
    ::Run run(oneReader(30), records, FilterOptions{}, err);
    FakePart& part = run.add(std::make_unique<FakePart>("p", journal));
    RunControl& control = run.control();
    part.onEachRead = [&control](const TagRead&, std::size_t reads) {
        if (reads == 20) control.requestStop();
    };
    const auto start = LoopClock::now();
    EXPECT_EQ(run.run(), 0) << err.str();
    EXPECT_LT(LoopClock::now() - start, 10s);
    // Stopped and drained: the reader got the stop, and what it sent until then still came.
    ASSERT_TRUE(sim.waitForSummaries("run", 1));
    EXPECT_EQ(sim.summaries("run")[0].text("end"), "stop");
    EXPECT_GE(part.reads().size(), 20u);
    EXPECT_EQ(static_cast<long long>(part.reads().size()), sim.summaries("run")[0].number("total"));
}

TEST(RunTest, TheCountEndsTheReadsOfEveryPartAtOnce) {
    SimProcess sim({"--no-announce", "--rate", "0"});
    ASSERT_TRUE(sim.listening());
    TempDir dir;
    RecordOptions records;
    records.output = dir.file("reads.csv");
    records.count = 37;
    std::ostringstream err;
    Journal journal;
    ::Run run(oneReader(30), records, FilterOptions{}, err);
    FakePart& part = run.add(std::make_unique<FakePart>("p", journal));
    EXPECT_EQ(run.run(), 0) << err.str();
    EXPECT_EQ(csvRecords(records.output), 37u);
    EXPECT_EQ(part.reads().size(), 37u);
}

TEST(RunTest, ASecondSignalAbandonsWhatThePartsStillHold) {
    SimProcess sim({"--no-announce", "--rate", "100"});
    ASSERT_TRUE(sim.listening());
    RecordOptions records;
    records.outputNone = true;
    std::ostringstream err;
    Journal journal;
    ::Run run(oneReader(0.3), records, FilterOptions{}, err);
    FakePart& stuck = run.add(std::make_unique<FakePart>("stuck", journal));
    stuck.neverDrains = true;
    // A person's second Ctrl-C once the readers are done and the part keeps waiting.
    stuck.onEnd = [] {
        std::raise(SIGINT);
        std::raise(SIGINT);
    };
    const auto start = LoopClock::now();
    EXPECT_EQ(run.run(), 0) << err.str();
    EXPECT_LT(LoopClock::now() - start, 5s);
    EXPECT_LT(indexOf(journal, "stuck: end"), indexOf(journal, "stuck: abandoned"));
    EXPECT_LT(indexOf(journal, "stuck: abandoned"), indexOf(journal, "stuck: loop end"));
}

TEST(RunTest, AReaderAddedWhileTheRunGoesOnIsHeardOfFirstAndOneRemovedIsStopped) {
    SimProcess first({"--no-announce", "--rate", "100"});
    SimProcess second({"--no-announce", "--rate", "100", "--port", "9601", "--serial", "SIM-2"});
    ASSERT_TRUE(first.listening() && second.listening());
    RecordOptions records;
    records.outputNone = true;
    std::ostringstream err;
    Journal journal;
    ::Run run(oneReader(30), records, FilterOptions{}, err);
    FakePart& part = run.add(std::make_unique<FakePart>("p", journal));
    Gateway& gateway = run.gateway();
    bool added = false, removed = false, firstDone = false;
    part.onState = [&](std::size_t reader, ReaderState state) {
        if (reader == 0 && state == ReaderState::Done) firstDone = true;
    };
    part.onEachRead = [&](const TagRead& read, std::size_t) {
        if (!added) {
            added = true;
            EXPECT_EQ(gateway.addReader({"later", "127.0.0.1", 9601}), 1u);
        } else if (read.reader == 1 && !removed) {
            removed = true;
            gateway.removeReader(0);
        } else if (read.reader == 1 && firstDone) {
            run.control().requestStop();
        }
    };
    EXPECT_EQ(run.run(), 0) << err.str();
    EXPECT_EQ(part.readers(), (std::set<std::size_t>{0, 1}));
    EXPECT_LT(indexOf(journal, "p: added 0 r"), indexOf(journal, "p: first read"));
    EXPECT_LT(indexOf(journal, "p: added 1 later"), indexOf(journal, "p: reader 1 1"));
    // The removed reader was stopped as at a run's end; the other went on until the end.
    ASSERT_TRUE(first.waitForSummaries("run", 1));
    EXPECT_EQ(first.summaries("run")[0].text("end"), "stop");
    EXPECT_LT(indexOf(journal, "p: reader 0 3"), indexOf(journal, "p: ending"));
    EXPECT_NE(err.str().find("reader later (rfid-sim SIM-2): "), std::string::npos) << err.str();
}

// A part whose descriptors are more than the process may have open: poll() fails (EINVAL).
class CrowdedPart : public LoopParticipant {
  public:
    void addPollFds(std::vector<pollfd>& fds) override {
        if (!crowd_) return;
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        fds.insert(fds.end(), static_cast<std::size_t>(limit.rlim_cur) + 1, pollfd{-1, 0, 0});
    }
    void crowd() { crowd_ = true; }

  private:
    bool crowd_ = false;
};

TEST(RunTest, AFailedPollEndsTheRunAsAFailureWithTheReadersStopped) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > (1u << 22)) {
        GTEST_SKIP() << "no descriptor limit to exceed";
    }
    SimProcess sim({"--no-announce", "--rate", "200"});
    ASSERT_TRUE(sim.listening());
    RecordOptions records;
    records.outputNone = true;
    std::ostringstream err;
    Journal journal;
    ::Run run(oneReader(30), records, FilterOptions{}, err);
    CrowdedPart& crowded = run.add(std::make_unique<CrowdedPart>());
    FakePart& part = run.add(std::make_unique<FakePart>("p", journal));
    part.onEachRead = [&crowded](const TagRead&, std::size_t reads) {
        if (reads == 10) crowded.crowd();
    };
    EXPECT_EQ(run.run(), 1);
    const std::string text = err.str();
    EXPECT_NE(text.find("rfid-log: poll: Invalid argument\n"), std::string::npos) << text;
    EXPECT_NE(text.find("summary: "), std::string::npos) << text;
    // The stop went out, and the parts heard the end.
    ASSERT_TRUE(sim.waitForSummaries("run", 1));
    EXPECT_EQ(sim.summaries("run")[0].text("end"), "stop");
    EXPECT_LT(indexOf(journal, "p: ending"), indexOf(journal, "p: end"));
    EXPECT_LT(indexOf(journal, "p: end"), indexOf(journal, "p: loop end"));
}

// A part may use those added before it (the view, the broker's queue): it goes first.
TEST(RunTest, PartsAreDestroyedInTheReverseOrderOfTheirAdding) {
    Journal journal;
    {
        std::ostringstream err;
        ::Run run(oneReader(1), RecordOptions{}, FilterOptions{}, err);
        for (const char* name : {"a", "b", "c"}) run.add(std::make_unique<FakePart>(name, journal));
    }
    EXPECT_EQ(journal.entries,
              (std::vector<std::string>{"c: destroyed", "b: destroyed", "a: destroyed"}));
}

// Under --quiet the readers' troubles are still told, and nothing else is.
TEST(RunTest, UnderQuietOnlyTheReadersTroublesAreTold) {
    const std::uint16_t port = freeLoopbackPort();  // nothing listens there
    for (const bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "quiet" : "not quiet");
        RunOptions options;
        options.readers = {{"r", "127.0.0.1", port}};
        options.durationSeconds = 0.3;
        options.quiet = quiet;
        RecordOptions records;
        records.outputNone = true;
        std::ostringstream err;
        ::Run run(options, records, FilterOptions{}, err);
        EXPECT_EQ(run.run(), 0) << err.str();
        const std::string text = err.str();
        EXPECT_NE(text.find("reader r: cannot connect (Connection refused); retrying in 1 s\n"),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("reader r: done (0 reads)\n") != std::string::npos, !quiet) << text;
        EXPECT_EQ(text.find("summary: ") != std::string::npos, !quiet) << text;
    }
}

// A reader whose restart waits for its drain and that is removed meanwhile stays removed: it
// is done once drained and never connects again.
TEST(RunTest, AReaderRemovedWhileItsRestartWaitsForTheDrainStaysDone) {
    SimProcess sim({"--no-announce", "--rate", "100"});
    ASSERT_TRUE(sim.listening());
    RecordOptions records;
    records.outputNone = true;
    std::ostringstream err;
    Journal journal;
    // Reads come a second after the start; the run goes on well past the drain.
    ::Run run(oneReader(2.5), records, FilterOptions{}, err);
    FakePart& part = run.add(std::make_unique<FakePart>("p", journal));
    Gateway& gateway = run.gateway();
    gateway.setOpenEnded(true);  // the run goes on without readers, until its duration
    const std::uint16_t elsewhere = freeLoopbackPort();
    part.onEachRead = [&](const TagRead&, std::size_t reads) {
        if (reads != 1) return;
        gateway.restartReader(0, {"r", "127.0.0.1", elsewhere});
        gateway.removeReader(0);
    };
    EXPECT_EQ(run.run(), 0) << err.str();
    EXPECT_EQ(statesOf(journal, "p", 0), (std::vector<std::string>{"1", "3"})) << err.str();
    EXPECT_LT(indexOf(journal, "p: reader 0 3"), indexOf(journal, "p: ending"));
    ASSERT_TRUE(sim.waitForSummaries("run", 1));
    EXPECT_EQ(sim.summaries("run")[0].text("end"), "stop");
}

// The parts hear the moment the run ended (here its duration), not when the readers' drain was
// over: a reader that never falls quiet after the stop holds the drain for its whole limit.
TEST(RunTest, TheEndTheyHearIsWhenTheRunEndedNotWhenTheDrainWasOver) {
    const std::uint16_t port = freeLoopbackPort();
    std::string reports;
    for (int i = 0; i < 100; ++i) reports += TagFields().message();
    ScriptedReader reader(port);
    // The opening, and the information request after it.
    reader.expect(openingBytes())
        .send(hexBytes("7E 52 64") + "scripted\r\n")
        .expect(hexBytes("7E 61 66"))
        .sendInPieces(reports, {TagFields().message().size()}, 50ms);  // five seconds of reads
    reader.start();
    RunOptions options = oneReader(1.5);
    options.readers = {{"r", "127.0.0.1", port}};
    RecordOptions records;
    records.outputNone = true;
    std::ostringstream err;
    Journal journal;
    ::Run run(options, records, FilterOptions{}, err);
    FakePart& part = run.add(std::make_unique<FakePart>("p", journal));
    const std::int64_t startUs = wallMicroseconds();
    EXPECT_EQ(run.run(), 0) << err.str();
    ASSERT_GT(part.reads().size(), 0u) << err.str();
    // The end told lies before the drain, at the duration; any drain lasts its quiet time.
    EXPECT_GE(part.toldAtUs() - part.endUs(),
              std::chrono::microseconds(ReaderLink::kDrainQuiet).count())
        << err.str();
    EXPECT_GE(part.endUs() - startUs, 1'500'000);
}

// Each reader costs a descriptor: a run of more readers than the soft limit allows raises the
// limit (up to the hard one) rather than failing their sockets.
TEST(RunTest, MoreReadersThanTheSoftDescriptorLimitRaiseIt) {
    constexpr std::size_t kReaders = 100;
    constexpr rlim_t kLow = 64;
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 4 * kReaders) {
        GTEST_SKIP() << "a hard limit of " << saved.rlim_max << " descriptors";
    }
    // A peer that takes every connection into its backlog and never answers: each reader
    // holds its socket for the whole run.
    UniqueFd peer(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(peer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(peer.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(::listen(peer.get(), 2 * kReaders), 0);
    ASSERT_EQ(::getsockname(peer.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
    RunOptions options = oneReader(0.5);
    options.readers.clear();
    for (std::size_t i = 0; i < kReaders; ++i) {
        options.readers.push_back({"r" + std::to_string(i), "127.0.0.1", ntohs(address.sin_port)});
    }
    RecordOptions records;
    records.outputNone = true;
    std::ostringstream err;
    rlimit low = saved;
    low.rlim_cur = kLow;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    int status = -1;
    {
        ::Run run(options, records, FilterOptions{}, err);
        status = run.run();
    }
    rlimit during{};
    ::getrlimit(RLIMIT_NOFILE, &during);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(status, 0) << err.str();
    EXPECT_EQ(err.str().find("Too many open files"), std::string::npos) << err.str();
    EXPECT_GT(during.rlim_cur, kLow);
}

// A reader restarted at another address (a reload changed it) connects there, not to where it
// was before.
TEST(RunTest, AReaderRestartedAtAnotherAddressConnectsThere) {
    SimProcess first({"--no-announce", "--rate", "100"});
    SimProcess second({"--no-announce", "--rate", "100", "--port", "9601", "--serial", "SIM-2"});
    ASSERT_TRUE(first.listening() && second.listening());
    RecordOptions records;
    records.outputNone = true;
    std::ostringstream err;
    Journal journal;
    ::Run run(oneReader(30), records, FilterOptions{}, err);
    FakePart& part = run.add(std::make_unique<FakePart>("p", journal));
    Gateway& gateway = run.gateway();
    RunControl& control = run.control();
    int online = 0;
    part.onState = [&](std::size_t, ReaderState state) {
        if (state == ReaderState::Online && ++online == 2) control.requestStop();
    };
    part.onEachRead = [&](const TagRead&, std::size_t reads) {
        if (reads == 1) gateway.restartReader(0, {"r", "127.0.0.1", 9601});
    };
    EXPECT_EQ(run.run(), 0) << err.str();
    EXPECT_EQ(online, 2) << err.str();
    ASSERT_NE(err.str().find("reader r: connected (rfid-sim SIM-2)\n"), std::string::npos)
        << err.str();
    ASSERT_TRUE(second.waitForSummaries("run", 1));
    EXPECT_EQ(second.summaries("run")[0].text("end"), "stop");
}

}  // namespace

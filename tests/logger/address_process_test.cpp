// rfid-log finding its readers as a process: by host name (through a hosts file of the test's
// own, changed mid-run), on IPv6 loopback, by the MAC or serial rfid-sim announces (moved to
// another address and followed), every reader that announces itself, and a reader retried
// as soon as it announces itself again. Each test process has its own network namespace and
// its own /etc/hosts.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/broker_process.h"
#include "tests/harness/log_run.h"
#include "tests/harness/sim_process.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

// Zero-based columns of a CSV row. The second applies to the rows written with --events.
constexpr std::size_t kReader = 1;
constexpr std::size_t kEventLocation = 4;

// Rewritten in place: the file mounted over /etc/hosts is this inode.
void setHosts(const std::string& text) {
    // ASSERT needs a function returning void and leaves only this helper: the calling test records
    // the failure but carries on.
    const char* path = std::getenv("RFID_TEST_HOSTS");
    ASSERT_NE(path, nullptr) << "the test main gives no hosts file";
    std::ofstream file(path, std::ios::trunc);
    file << text;
    // The text may still sit in the stream's buffer until here; flushing brings out a write error
    // and makes the new hosts visible to other processes before the test goes on.
    ASSERT_TRUE(file.flush());
}

// Without announcements a logger can reach this simulator only through the address or name it was
// given, so a connection proves that path and no other. The extra arguments go last.
std::vector<std::string> quietSim(const std::string& address, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--no-announce", "--address", address, "--rate", "200"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

std::vector<std::string> announcingSim(const std::string& address, const std::string& serial,
                                       const std::string& mac) {
    return {"--address",           address, "--serial", serial, "--mac", mac,
            "--announce-interval", "200",   "--rate",   "200"};
}

// The rows of the records without their header, by reader name.
std::map<std::string, long long> rowsPerReader(const std::string& csv) {
    // A cut record fails the test through EXPECT, but counting goes on so that later messages
    // still show the numbers. Row 0 is the header; output with no further rows gives an empty map,
    // and a row too short to hold the reader column throws from at().
    std::map<std::string, long long> count;
    bool complete = false;
    const auto rows = parseCsvRows(csv, &complete);
    EXPECT_TRUE(complete) << "records cut or not CSV";
    for (std::size_t i = 1; i < rows.size(); ++i) ++count[rows[i].at(kReader)];
    return count;
}

// Adds up the summaries of all connections printed so far. Call it once the connection has ended,
// after terminate() or waitForSummaries(), or the reads of a connection still open are missing
// from the total.
long long sentTotal(const SimProcess& sim) {
    long long total = 0;
    for (const auto& line : sim.summaries("connection")) total += line.number("total");
    return total;
}

// Polls standard error until `text` is in it `times` times; false after the time-out.
bool waitForTimes(const LogProcess& log, const std::string& text, int times,
                  std::chrono::milliseconds timeout) {
    // The text is searched before the clock is looked at, so even a zero time-out gets one full
    // look. The whole of standard error is counted afresh in each round, which means lines from
    // before the call count too.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const std::string err = log.error();
        int found = 0;
        for (auto at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) {
            ++found;
        }
        if (found >= times) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

// Ends the logger as Ctrl-C does; its exit status.
int interrupt(LogProcess& log) {
    ::kill(log.pid(), SIGINT);
    // The tests expect 0 here: an interrupt is an orderly end. Output and error text are compared
    // after this returns, when the logger can add nothing more.
    return log.wait(15s);
}

// The logger is given a name only. It connects to the first simulator, loses it, and must reach
// the second one through a fresh lookup; an address remembered from the first attempt would lead
// nowhere.
TEST(Addresses, AHostNameIsLookedUpAtEveryAttemptAndAChangeIsFollowed) {
    setHosts("127.0.0.2 reader.test\n");
    auto first = std::make_unique<SimProcess>(quietSim("127.0.0.2"));
    ASSERT_TRUE(first->listening()) << first->error();
    SimProcess second(quietSim("127.0.0.3"));
    ASSERT_TRUE(second.listening()) << second.error();

    LogProcess log({"dock=reader.test"});
    ASSERT_TRUE(log.waitForError("reader dock: connected to 127.0.0.2:9600 (", 10s)) << log.error();
    // The name now means another reader; the first goes away, and the next attempt finds
    // the second.
    setHosts("127.0.0.3 reader.test\n");
    // The hosts file has to change before this: otherwise the first retry could still look up the
    // old address and fail.
    ASSERT_EQ(first->terminate(), 0);
    ASSERT_TRUE(log.waitForError("reader dock: connected to 127.0.0.3:9600 (", 10s)) << log.error();
    // Reads flow only after this command, so interrupting earlier could leave the second simulator
    // with nothing sent and the last check failing.
    ASSERT_TRUE(second.waitForError("start-inventory command", 5s));
    ASSERT_EQ(interrupt(log), 0) << log.error();
    ASSERT_TRUE(second.waitForSummaries("connection", 1));

    // Every read of both, each under the name given.
    const auto rows = rowsPerReader(log.output());
    EXPECT_EQ(rows.size(), 1u);
    // The two totals add up under one name because the rows carry the name given, not the address.
    // The -1 stands for a missing reader: no total is negative, so the comparison fails with a
    // readable message where at() would throw.
    EXPECT_EQ(rows.count("dock") ? rows.at("dock") : -1, sentTotal(*first) + sentTotal(second));
    EXPECT_GT(sentTotal(second), 0);
}

TEST(Addresses, EveryAddressOfANameIsTriedInTurn) {
    // localhost is both ::1 and 127.0.0.1; only the latter has a reader.
    setHosts("::1 localhost\n127.0.0.1 localhost\n");
    SimProcess sim(quietSim("127.0.0.1"));
    ASSERT_TRUE(sim.listening()) << sim.error();
    // The time limit ends the run by itself with status 0, so no interrupt is needed.
    LogProcess log({"localhost", "-t", "1.5"});
    ASSERT_EQ(log.wait(15s), 0) << log.error();
    EXPECT_NE(log.error().find("reader localhost:9600: connected to 127.0.0.1:9600 (rfid-sim "),
              std::string::npos)
        << log.error();
    // A refusal at one address of a name is not reported when another address of it answers in the
    // same attempt.
    EXPECT_EQ(log.error().find("cannot connect"), std::string::npos) << log.error();
    ASSERT_TRUE(sim.waitForSummaries("connection", 1));
    EXPECT_EQ(rowsPerReader(log.output())["localhost:9600"], sentTotal(sim));

    // Neither has one: the attempt names both faults.
    ASSERT_EQ(sim.terminate(), 0);
    // With --no-reconnect the single failed attempt ends the run, and status 1 tells that apart
    // from a run ended by its time limit. The message lists the addresses in the order they were
    // tried.
    LogProcess none({"localhost", "--no-reconnect"});
    ASSERT_EQ(none.wait(15s), 1);
    EXPECT_NE(none.error().find("reader localhost:9600: cannot connect ([::1]:9600: Connection "
                                "refused, 127.0.0.1:9600: Connection refused); giving up\n"),
              std::string::npos)
        << none.error();
}

// The first lookup fails at once and the second about 1 s later. The third would come 2 s after
// that, at about 3 s, but the run ends at 1.6 s, so these two lines are what the time allows. The
// exit status is still 0, as an unresolved name is retried and is not a usage error.
TEST(Addresses, ANameThatDoesNotResolveIsALostAttempt) {
    setHosts("127.0.0.1 localhost\n");
    LogProcess log({"dock-1=reader.test", "-t", "1.6"});
    ASSERT_EQ(log.wait(15s), 0) << log.error();
    EXPECT_NE(log.error().find("reader dock-1: cannot resolve reader.test (Name or service not "
                               "known); retrying in 1 s\n"
                               "reader dock-1: cannot resolve reader.test (Name or service not "
                               "known); retrying in 2 s\n"),
              std::string::npos)
        << log.error();
}

TEST(Addresses, AReaderOnIpv6Loopback) {
    SimProcess sim(quietSim("::1"));
    ASSERT_TRUE(sim.listening()) << sim.error();
    LogProcess log({"[::1]", "-a", "1-2", "-t", "1.5"});
    ASSERT_EQ(log.wait(15s), 0) << log.error();
    ASSERT_TRUE(sim.waitForSummaries("connection", 1));
    EXPECT_NE(sim.error().find("connection 1 from [::1]:"), std::string::npos) << sim.error();
    const auto rows = rowsPerReader(log.output());
    ASSERT_EQ(rows.size(), 1u) << log.output();
    // With no name given, the reader is called by its address and port; the brackets stay, so that
    // the port can be told from the groups of the IPv6 address.
    EXPECT_EQ(rows.begin()->first, "[::1]:9600");
    EXPECT_EQ(rows.begin()->second, sentTotal(sim));
    EXPECT_GT(sentTotal(sim), 0);
}

TEST(Addresses, ReadersFoundByTheirAnnouncementsAndFollowedWhenTheyMove) {
    auto a = std::make_unique<SimProcess>(announcingSim("127.0.0.1", "SIM-A", "02:00:00:52:46:0a"));
    SimProcess b(announcingSim("127.0.0.3", "SIM-B", "02:00:00:52:46:0b"));
    ASSERT_TRUE(a->listening() && b.listening()) << a->error() << b.error();

    // Two loggers on one host hear the same announcements.
    LogProcess first({"a=serial:SIM-A", "never=serial:SIM-NEVER"});
    // Written with dashes and a capital B, while the simulator was given colons and small letters:
    // the two forms must match as the same MAC.
    LogProcess second({"b=mac:02-00-00-52-46-0B"});
    ASSERT_TRUE(first.waitForError("reader a: connected to 127.0.0.1:9600 (rfid-sim SIM-A)", 10s))
        << first.error();
    ASSERT_TRUE(second.waitForError("reader b: connected to 127.0.0.3:9600 (rfid-sim SIM-B)", 10s))
        << second.error();
    EXPECT_NE(first.error().find("reader never: waiting for its announcement\n"), std::string::npos)
        << first.error();

    // The reader comes back on another address: the logger goes there.
    ASSERT_EQ(a->terminate(), 0);
    // Taken before the reset, since the summaries are read through the object that the reset
    // destroys.
    const long long sentBefore = sentTotal(*a);
    a.reset();
    // Same serial and MAC on a new address: the identity is all that links this simulator to the
    // reader the logger lost.
    SimProcess moved(announcingSim("127.0.0.2", "SIM-A", "02:00:00:52:46:0a"));
    ASSERT_TRUE(moved.listening()) << moved.error();
    ASSERT_TRUE(first.waitForError("reader a: connected to 127.0.0.2:9600 (rfid-sim SIM-A)", 10s))
        << first.error();
    ASSERT_TRUE(moved.waitForError("start-inventory command", 5s));
    ASSERT_EQ(interrupt(first), 0) << first.error();
    ASSERT_EQ(interrupt(second), 0) << second.error();
    ASSERT_TRUE(moved.waitForSummaries("connection", 1));
    ASSERT_TRUE(b.waitForSummaries("connection", 1));

    const auto rows = rowsPerReader(first.output());
    EXPECT_EQ(rows.count("never"), 0u);
    // Reads from before and after the move are counted together under the one name, and none may
    // be missing or doubled.
    EXPECT_EQ(rows.count("a") ? rows.at("a") : -1, sentBefore + sentTotal(moved));
    EXPECT_GT(sentTotal(moved), 0);
    EXPECT_EQ(rowsPerReader(second.output())["b"], sentTotal(b));
    EXPECT_EQ(parseLogSummary(first.error()).readerReads["never"], 0);
}

TEST(Addresses, EveryReaderThatAnnouncesItselfIsLoggedAsItComes) {
    std::vector<std::unique_ptr<SimProcess>> sims;
    // The number serves as the last digit of the address, the serial and the MAC, which keeps the
    // three in step; it must stay a single digit for the MAC to be valid.
    for (int i = 1; i <= 2; ++i) {
        const std::string n = std::to_string(i);
        sims.push_back(std::make_unique<SimProcess>(
            announcingSim("127.0.0." + n, "SIM-" + n, "02:00:00:52:46:0" + n)));
        ASSERT_TRUE(sims.back()->listening()) << sims.back()->error();
    }
    LogProcess log({"--announced"});
    for (const char* line : {"reader SIM-1: connected to 127.0.0.1:9600 (rfid-sim SIM-1)",
                             "reader SIM-2: connected to 127.0.0.2:9600 (rfid-sim SIM-2)"}) {
        ASSERT_TRUE(log.waitForError(line, 10s)) << log.error();
    }
    // Started while the logger is already running with two readers, so it can only be picked up
    // during the run.
    sims.push_back(
        std::make_unique<SimProcess>(announcingSim("127.0.0.3", "SIM-3", "02:00:00:52:46:03")));
    ASSERT_TRUE(sims.back()->listening()) << sims.back()->error();
    ASSERT_TRUE(log.waitForError("reader SIM-3: connected to 127.0.0.3:9600 (rfid-sim SIM-3)", 10s))
        << log.error();
    // The third simulator has had the least time; waiting for its inventory to start makes sure
    // that it has reads to compare.
    ASSERT_TRUE(sims.back()->waitForError("start-inventory command", 5s));
    ASSERT_EQ(interrupt(log), 0) << log.error();

    EXPECT_NE(log.error().find("reader SIM-3: announced at 127.0.0.3:9600\n"), std::string::npos)
        << log.error();
    const auto rows = rowsPerReader(log.output());
    EXPECT_EQ(rows.size(), 3u);
    for (std::size_t i = 0; i < sims.size(); ++i) {
        // The simulators were added in order, so index 0 is SIM-1 and index 2 is SIM-3.
        const std::string name = "SIM-" + std::to_string(i + 1);
        SCOPED_TRACE(name);
        ASSERT_TRUE(sims[i]->waitForSummaries("connection", 1));
        EXPECT_EQ(rows.count(name) ? rows.at(name) : -1, sentTotal(*sims[i]));
        EXPECT_GT(sentTotal(*sims[i]), 0);
    }
}

// An announced reader whose name (its serial made a name) a given reader already has is that
// reader, not one more of the same name; another announced reader still comes.
TEST(Addresses, AnAnnouncedReaderOfAGivenReadersNameIsNotAddedTwice) {
    SimProcess given(quietSim("127.0.0.2"));
    // The space and the slash of this serial each become an underscore, which gives SIM_7_a, the
    // very name of the given reader.
    SimProcess same(announcingSim("127.0.0.1", "SIM 7/a", "02:00:00:52:46:07"));
    ASSERT_TRUE(given.listening() && same.listening()) << given.error() << same.error();
    LogProcess log({"SIM_7_a=127.0.0.2", "--announced"});
    // The serial shown is that of the simulator at the given address, so the name belongs to that
    // one and not to the announcing simulator.
    ASSERT_TRUE(log.waitForError("reader SIM_7_a: connected (rfid-sim SIM-0001)", 10s))
        << log.error();
    // Announced after the first: once it is logged, the first one's announcements were heard.
    SimProcess other(announcingSim("127.0.0.3", "SIM-3", "02:00:00:52:46:03"));
    ASSERT_TRUE(other.listening()) << other.error();
    ASSERT_TRUE(log.waitForError("reader SIM-3: connected to 127.0.0.3:9600", 10s)) << log.error();
    ASSERT_EQ(interrupt(log), 0) << log.error();
    EXPECT_EQ(log.error().find("reader SIM_7_a: announced"), std::string::npos) << log.error();
    const auto rows = rowsPerReader(log.output());
    EXPECT_EQ(rows.size(), 2u);
    ASSERT_TRUE(given.waitForSummaries("connection", 1));
    // Rows from the other simulator under the same name would push the count above what this one
    // sent.
    EXPECT_EQ(rows.count("SIM_7_a") ? rows.at("SIM_7_a") : -1, sentTotal(given));
}

TEST(Addresses, AnAnnouncedReaderTakesTheLocationNamedForIt) {
    SimProcess sim(announcingSim("127.0.0.1", "SIM-1", "02:00:00:52:46:01"));
    ASSERT_TRUE(sim.listening()) << sim.error();
    LogProcess log({"--announced", "--events", "-a", "1-2", "--location", "door=SIM-1/1"});
    ASSERT_TRUE(log.waitForError("reader SIM-1: connected", 10s)) << log.error();
    // The interrupt waits for an event at the named place, as a connection alone does not mean
    // that any row has been written.
    ASSERT_TRUE(log.waitForOutput(",door,", 5s)) << log.output();
    ASSERT_EQ(interrupt(log), 0) << log.error();

    const auto rows = parseCsvRows(log.output());
    ASSERT_GT(rows.size(), 1u);
    std::set<std::string> places;
    for (std::size_t i = 1; i < rows.size(); ++i) places.insert(rows[i].at(kEventLocation));
    // The name replaces SIM-1/1 in the location column, while SIM-1/2, which was given none,
    // appears as reader and number. The set ignores how many events each place had.
    EXPECT_EQ(places, (std::set<std::string>{"door", "SIM-1/2"})) << log.output();
}

TEST(Addresses, AReaderBackIsRetriedAsSoonAsItAnnouncesItself) {
    std::vector<std::string> simArgs = {"--address", "127.0.0.1", "--serial",
                                        "SIM-R",     "--rate",    "200"};
    auto sim = std::make_unique<SimProcess>(simArgs);
    ASSERT_TRUE(sim->listening()) << sim->error();
    // The ceiling of 30 leaves room for the wait to grow to 8 s and, if that attempt failed as
    // well, to 16 s.
    LogProcess log({"r=127.0.0.1", "--retry-max", "30"});
    ASSERT_TRUE(log.waitForError("reader r: connected (rfid-sim SIM-R)", 10s)) << log.error();
    ASSERT_EQ(sim->terminate(), 0);
    sim.reset();
    // Away long enough for the backoff to grow: the next retry is 8 s off.
    ASSERT_TRUE(
        log.waitForError("reader r: cannot connect (Connection refused); retrying in 8 s", 15s))
        << log.error();

    // Its first announcement goes out as it starts; the logger connects within a second.
    SimProcess back(simArgs);
    ASSERT_TRUE(back.listening()) << back.error();
    // The clock starts once the simulator listens. With a wait of 8 s just begun, a connection
    // within 1 s cannot come from the ordinary retry, so the announcement must have cut the wait
    // short.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(back.waitForError("rfid-sim: connection 1 from 127.0.0.1:", 5s)) << log.error();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    // The same line was printed for the first connection, so a plain waitForError() would return
    // at once; the second occurrence is the one that counts.
    ASSERT_TRUE(waitForTimes(log, "reader r: connected (rfid-sim SIM-R)\n", 2, 5s)) << log.error();
    ASSERT_EQ(interrupt(log), 0) << log.error();
    // The next wait after 8 s would be 16 s. Its absence shows that no further attempt failed
    // before the reader was back.
    EXPECT_EQ(log.error().find("retrying in 16 s"), std::string::npos) << log.error();
}

}  // namespace

namespace {

// A reload beside --announced: the readers that announced themselves are no reader of the
// file, so that a reload neither stops them nor takes another reader for one of them.
TEST(Addresses, AReloadLeavesAnnouncedReadersAloneAndAddsTheFilesOnce) {
    TempDir dir("rfid-announced");
    const std::string config = dir.file("rfid-log.toml");
    // The temporary stream is closed at the end of its statement, so the text is complete before
    // the rename. Renaming over the old file swaps it in one step, and a reload never reads half a
    // configuration.
    const auto write = [&](const std::string& readers) {
        std::ofstream(config + ".new") << "announced = true\n" << readers;
        std::rename((config + ".new").c_str(), config.c_str());
    };
    const auto reader = [](const std::string& name, const std::string& address) {
        return "[[reader]]\nname = \"" + name + "\"\naddress = \"" + address + "\"\n";
    };
    SimProcess a(quietSim("127.0.0.1"));
    SimProcess b(announcingSim("127.0.0.2", "SIM-B", "02:00:00:52:46:0b"));
    SimProcess c(quietSim("127.0.0.3"));
    ASSERT_TRUE(a.listening() && b.listening() && c.listening());
    write(reader("a", "127.0.0.1"));
    LogProcess log({"--config", config});
    // The announced reader must be running before the first reload, or the test would not show
    // that a reload leaves it alone.
    ASSERT_TRUE(log.waitForError("reader SIM-B: connected", 10s)) << log.error();

    write(reader("a", "127.0.0.1") + reader("c", "127.0.0.3"));
    ::kill(log.pid(), SIGHUP);
    ASSERT_TRUE(waitForTimes(log, "reloaded ", 1, 10s)) << log.error();
    ASSERT_TRUE(log.waitForError("reader c: connected", 10s)) << log.error();
    ::kill(log.pid(), SIGHUP);
    // The file has not changed since the last reload. Two occurrences are needed, because the
    // first reload's line is still in the text.
    ASSERT_TRUE(waitForTimes(log, "reloaded ", 2, 10s)) << log.error();
    // Gives a reader wrongly stopped or added by the second reload time to show before the logger
    // ends.
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(interrupt(log), 0) << log.error();

    const std::string err = log.error();
    // The counts cover the file's readers only: a is unchanged and c is new, which makes 2
    // although three readers are running. After the second reload both are unchanged.
    EXPECT_NE(err.find("2 readers (1 added, 0 removed, 0 restarted, 1 unchanged)"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("2 readers (0 added, 0 removed, 0 restarted, 2 unchanged)"),
              std::string::npos)
        << err;
    // The first and last positions are equal only if the text does not occur twice; a reader
    // stopped by a reload and started again would be done more than once.
    EXPECT_EQ(err.find("reader SIM-B: done"), err.rfind("reader SIM-B: done")) << err;
    ASSERT_TRUE(b.waitForSummaries("connection", 1));
    // Seen from the simulator: a stop and a new start would have left two connection summaries.
    EXPECT_EQ(b.summaries("connection").size(), 1u) << "the announced reader was stopped";
    // One reader c in the summary.
    EXPECT_EQ(err.find("\nreader c ("), err.rfind("\nreader c (")) << err;
}

// Anyone can announce: a serial that names what the broker's topics keep is not logged.
TEST(Addresses, AnAnnouncedReaderMayNotTakeANameTheBrokerKeeps) {
    BrokerProcess broker;
    // This serial is a valid reader name in itself; it is refused because the logger publishes to
    // a broker here and the name is already in use among the topics.
    SimProcess taken(announcingSim("127.0.0.1", "events", "02:00:00:52:46:0e"));
    SimProcess fine(announcingSim("127.0.0.2", "SIM-2", "02:00:00:52:46:02"));
    ASSERT_TRUE(taken.listening() && fine.listening());
    LogProcess log({"--announced", "-o", "none", "--mqtt",
                    "mqtt://127.0.0.1:" + std::to_string(broker.port())});
    // A reader with an ordinary serial is still taken, so the refusal concerns the one name and
    // does not switch off announced readers.
    ASSERT_TRUE(log.waitForError("reader SIM-2: connected", 10s)) << log.error();
    ASSERT_TRUE(
        log.waitForError("reader events: announced at 127.0.0.1:9600; not logged (the "
                         "name is taken)",
                         5s))
        << log.error();
    ASSERT_EQ(interrupt(log), 0) << log.error();
    // Checked after the logger has ended, when its error text is final: the refused reader was
    // never connected at any point of the run.
    EXPECT_EQ(log.error().find("reader events: connected"), std::string::npos) << log.error();
}

}  // namespace

// rfid-log as a service, as a process against rfid-sim readers on loopback: reloads that add,
// remove and change readers while the others read on, a rotation, a refused reload, restarts
// with a state folder, and what the service manager hears on its notify socket. Every read a
// simulator counts as sent is logged exactly once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/broker_process.h"
#include "tests/harness/log_run.h"
#include "tests/harness/sim_process.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;

const std::string kHeader = "time,reader,antenna,pc,epc,tid,rssi,phase,frequency";

// The extra arguments follow the common ones. A simulator that does not listen is recorded as a
// failure, but the caller still gets the object and goes on, since a function that returns a value
// cannot use a fatal assertion.
std::unique_ptr<SimProcess> startSim(const std::string& address,
                                     std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--no-announce", "--address", address, "--rate",
                                     "300",           "--tags",    "4"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto sim = std::make_unique<SimProcess>(args);
    EXPECT_TRUE(sim->listening());
    return sim;
}

// What a simulator sent over all its connections, and how many it served.
long long sent(SimProcess& sim) {
    long long total = 0;
    // The sum covers the connections that have a summary so far, so callers first wait for the
    // number of summaries they expect; otherwise the total could fall short of what was logged.
    for (const auto& line : sim.summaries("connection")) total += line.number("total");
    return total;
}

// One TOML table. Lines in `more` land inside it, so they set options of this reader and not of
// the whole file; values are inserted without escaping. Top-level keys have to be written before
// the first such table.
std::string reader(const std::string& name, const std::string& address,
                   const std::string& more = "") {
    return "[[reader]]\nname = \"" + name + "\"\naddress = \"" + address + "\"\n" + more + "\n";
}

// Records of one CSV file: the header first, then rows by reader name.
std::map<std::string, long long> rowsByReader(const std::string& csv) {
    bool complete = false;
    const auto rows = parseCsvRows(csv, &complete);
    EXPECT_TRUE(complete) << "records cut or not CSV";
    std::map<std::string, long long> counts;
    // front() on an empty vector is undefined, so a file without even a header is reported and
    // left here.
    if (rows.empty()) {
        ADD_FAILURE() << "no header";
        return counts;
    }
    EXPECT_EQ(rows.front(), parseCsvRows(kHeader + "\n").front());
    for (std::size_t i = 1; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].size(), 9u);
        // Field 1 is the reader's name. A reader without rows gets no entry, so at() on the result
        // throws for it and the test fails.
        ++counts[rows[i][1]];
    }
    return counts;
}

class ServiceTest : public ::testing::Test {
  protected:
    void writeConfig(const std::string& text) {
        // Written aside and renamed, as an editor does, so the reload never reads half a file.
        std::ofstream(config_ + ".new") << text;
        // The temporary stream is destroyed at the end of its statement, which flushes and closes
        // the file before the rename puts it in place.
        std::filesystem::rename(config_ + ".new", config_);
    }

    // `count` is the number of matching lines since the process started, not since this signal: a
    // second reload in a test passes 2. Passing 1 again would be met by the old line, and the test
    // would go on before the reload was done.
    void reload(LogProcess& log, int count, const std::string& expect = "reloaded ") {
        // A fatal assertion here leaves this helper alone; the calling test continues with its
        // next statement.
        ASSERT_EQ(::kill(log.pid(), SIGHUP), 0);
        ASSERT_TRUE(pollUntil(
            [&] {
                std::size_t seen = 0, at = 0;
                const std::string err = log.error();
                while ((at = err.find(expect, at)) != std::string::npos) ++seen, ++at;
                return static_cast<int>(seen) >= count;
            },
            10s))
            << log.error();
    }

    int stop(LogProcess& log) {
        ::kill(log.pid(), SIGTERM);
        return log.wait(20s);
    }

    // The two paths below are built from dir_, and members are initialized in the order they are
    // declared, so dir_ has to stay first.
    TempDir dir_{"rfid-service"};
    std::string config_ = dir_.file("rfid-log.toml");
    std::string output_ = dir_.file("reads.csv");
};

TEST_F(ServiceTest, ReloadsAddRemoveAndChangeReadersWhileTheOthersReadOn) {
    // All three simulators run from the start, though the first configuration leaves c out, so c
    // can be reached as soon as the reload adds it.
    auto a = startSim("127.0.0.1"), b = startSim("127.0.0.2"), c = startSim("127.0.0.3");
    const std::string top = "output = \"" + output_ + "\"\nflush-ms = 20\n";
    writeConfig(top + reader("a", "127.0.0.1") + reader("b", "127.0.0.2"));
    LogProcess log({"--config", config_});
    ASSERT_TRUE(log.waitForError("reader b: connected", 10s)) << log.error();

    // c comes, b reads two antennas now: restarted; a untouched.
    writeConfig(top + reader("a", "127.0.0.1") + reader("b", "127.0.0.2", "antennas = \"1-2\"") +
                reader("c", "127.0.0.3"));
    reload(log, 1);
    // The parts add up to the new set: c added, b restarted for its antennas, a unchanged, which
    // makes 3.
    EXPECT_NE(log.error().find("3 readers (1 added, 0 removed, 1 restarted, 1 unchanged)"),
              std::string::npos)
        << log.error();
    ASSERT_TRUE(log.waitForError("reader c: connected", 10s)) << log.error();
    // b's second connection reads before it goes: its antennas are what the reload changed.
    const auto occurrences = [&log](const std::string& text) {
        // One copy of the text serves the whole count; standard error may grow between two calls.
        const std::string err = log.error();
        std::size_t count = 0;
        for (auto at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) {
            ++count;
        }
        return count;
    };
    // The line of b's first connection is still in the text, so waiting for its mere presence
    // would succeed at once. Two occurrences prove the second connection.
    ASSERT_TRUE(pollUntil([&] { return occurrences("reader b: connected") >= 2; }, 10s))
        << log.error();
    // Time for b to be read on both antennas; the check on ant2 at the end depends on reads made
    // in this pause.
    std::this_thread::sleep_for(500ms);

    // b goes.
    writeConfig(top + reader("a", "127.0.0.1") + reader("c", "127.0.0.3"));
    reload(log, 2);
    // One connection was ended by the restart and one by the removal. Both summaries must be there
    // before they are counted, summed and indexed below.
    ASSERT_TRUE(b->waitForSummaries("connection", 2, 10s)) << b->output();
    std::this_thread::sleep_for(500ms);
    // The logger has to end before its file is compared with the simulators' totals: a and c are
    // still sending until then.
    ASSERT_EQ(stop(log), 0) << log.error();

    for (auto* sim : {a.get(), c.get()}) ASSERT_TRUE(sim->waitForSummaries("connection", 1, 10s));
    const auto rows = rowsByReader(readFile(output_));
    EXPECT_EQ(a->summaries("connection").size(), 1u) << "an unchanged reader kept its connection";
    EXPECT_EQ(b->summaries("connection").size(), 2u) << "a changed reader connected again";
    EXPECT_GT(sent(*a), 0);
    // Equality works both ways: a lost read makes the left side smaller, a read written twice
    // makes it larger.
    EXPECT_EQ(rows.at("a"), sent(*a));
    EXPECT_EQ(rows.at("b"), sent(*b));
    EXPECT_EQ(rows.at("c"), sent(*c));
    // The second connection of b read two antennas, the first only one.
    const auto connections = b->summaries("connection");
    // The summaries are taken in the order of the connections: [0] from before the reload, [1]
    // from after it.
    EXPECT_EQ(connections[0].number("ant2"), 0);
    EXPECT_GT(connections[1].number("ant2"), 0);
}

TEST_F(ServiceTest, ARotationByMoveAndReloadLeavesEveryReadInOneOfTheTwoFiles) {
    auto a = startSim("127.0.0.1");
    writeConfig("output = \"" + output_ + "\"\n" + reader("a", "127.0.0.1"));
    LogProcess log({"--config", config_});
    ASSERT_TRUE(log.waitForError("reader a: connected", 10s)) << log.error();
    std::this_thread::sleep_for(500ms);
    // A rename does not disturb an open descriptor: the logger goes on writing to the same file
    // under its new name until the reload makes it open the old path again.
    std::filesystem::rename(output_, output_ + ".1");
    std::this_thread::sleep_for(200ms);  // the old file still takes records meanwhile
    reload(log, 1);
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(stop(log), 0) << log.error();
    ASSERT_TRUE(a->waitForSummaries("connection", 1, 10s));

    const auto before = rowsByReader(readFile(output_ + ".1"));
    const auto after = rowsByReader(readFile(output_));
    // count() on a map is 0 or 1, so a sum above 1 means both files have rows of a, and the at()
    // calls below cannot throw.
    ASSERT_GT(before.count("a") + after.count("a"), 1u);
    EXPECT_GT(before.at("a"), 0);
    EXPECT_GT(after.at("a"), 0);
    // The sum shows that the switch between the files neither dropped a read nor wrote one to
    // both.
    EXPECT_EQ(before.at("a") + after.at("a"), sent(*a));
    // One connection in all: reopening the output did not make the reader reconnect.
    EXPECT_EQ(a->summaries("connection").size(), 1u);
}

TEST_F(ServiceTest, ABadFileIsRefusedInOneLineAndTheRunGoesOnUntouched) {
    auto a = startSim("127.0.0.1");
    writeConfig("output = \"" + output_ + "\"\n" + reader("a", "127.0.0.1"));
    LogProcess log({"--config", config_});
    ASSERT_TRUE(log.waitForError("reader a: connected", 10s)) << log.error();
    // The wrong type stands beside a valid change, reader b in place of a. A refused file must
    // have no effect in part either, so b may not appear and a must read on.
    writeConfig("output = \"" + output_ + "\"\nflush-ms = \"soon\"\n" + reader("b", "127.0.0.2"));
    // A rotation's reload: the file moved away is let go of even when the reload is refused.
    std::this_thread::sleep_for(300ms);
    std::filesystem::rename(output_, output_ + ".1");
    reload(log, 1, "reload refused");
    const std::string line = "rfid-log: reload refused: " + config_ +
                             ":2:12: flush-ms: a number is wanted, not a string; the running "
                             "configuration goes on\n";
    EXPECT_NE(log.error().find(line), std::string::npos) << log.error();
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(stop(log), 0) << log.error();
    ASSERT_TRUE(a->waitForSummaries("connection", 1, 10s));
    const auto before = rowsByReader(readFile(output_ + ".1"));
    const auto after = rowsByReader(readFile(output_));
    // The conditional keeps at() from throwing when the new file has no row of a, so that case
    // fails with this message.
    EXPECT_GT(after.count("a") ? after.at("a") : 0, 0) << "the records stayed in the moved file";
    EXPECT_EQ(before.at("a") + (after.count("a") ? after.at("a") : 0), sent(*a));
    EXPECT_EQ(a->summaries("connection").size(), 1u);
    EXPECT_EQ(log.error().find("reader b"), std::string::npos) << log.error();
}

TEST_F(ServiceTest, WithoutAConfigurationSighupStillEndsTheRun) {
    auto a = startSim("127.0.0.1");
    LogProcess log({"-q", "-o", output_, "127.0.0.1"});
    // More than the header and its newline means that a record has begun to arrive, so the signal
    // meets a run already at work. The file is watched instead of standard error, because -q is
    // given.
    ASSERT_TRUE(pollUntil([&] { return readFile(output_).size() > kHeader.size() + 1; }, 10s));
    ::kill(log.pid(), SIGHUP);
    // Status 0 shows that the process ended in its own orderly way on SIGHUP.
    EXPECT_EQ(log.wait(10s), 0);
}

// The events of one run's output, as (event, epc) pairs.
std::vector<std::pair<std::string, std::string>> events(const std::string& jsonl) {
    std::vector<std::pair<std::string, std::string>> found;
    std::istringstream lines(jsonl);
    std::string line;
    while (std::getline(lines, line)) {
        // A line cut short, or one without these keys, throws and so fails the test.
        const auto event = nlohmann::json::parse(line);
        found.emplace_back(event.at("event").get<std::string>(),
                           event.at("epc").get<std::string>());
    }
    return found;
}

std::size_t countOf(const std::vector<std::pair<std::string, std::string>>& found,
                    const std::string& kind) {
    std::size_t n = 0;
    for (const auto& event : found) n += event.first == kind;
    // The comparison counts as 0 or 1.
    return n;
}

// The runs of one test share a state folder, which is how a later run learns of the tags of an
// earlier one, while each run has a simulator and an output file of its own.
class StateTest : public ServiceTest {
  protected:
    // One run of presence events from a simulator with the tags of `seed`, ended by SIGTERM.
    std::vector<std::pair<std::string, std::string>> run(const std::string& seed,
                                                         const std::string& departAfter,
                                                         std::string* err = nullptr) {
        // The seed decides which tags are simulated: the tests use the same seed for tags that
        // stay and another for tags that have been replaced.
        auto sim = startSim("127.0.0.1", {"--seed", seed});
        // A new name for each run, events-1.jsonl, then events-2.jsonl, so the events returned are
        // of this run alone.
        const std::string out = dir_.file("events-" + std::to_string(++runs_) + ".jsonl");
        LogProcess log({"--events", "-f", "jsonl", "-o", out, "--depart-after", departAfter,
                        "--state-dir", state_, "127.0.0.1"});
        EXPECT_TRUE(log.waitForError("connected", 10s)) << log.error();
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(stop(log), 0) << log.error();
        // Taken after the stop, so messages written while the logger shuts down are included.
        if (err != nullptr) *err = log.error();
        return events(readFile(out));
    }

    std::string state_ = dir_.file("state");
    int runs_ = 0;
};

TEST_F(StateTest, ARestartNeitherDepartsNorArrivesThePresentTagsAndDepartsThoseGoneMeanwhile) {
    // With a limit of 30 and a run of about a second and a half, no tag can depart for want of
    // reads; a departure here could come from the stop alone.
    const auto first = run("1", "30");
    EXPECT_EQ(countOf(first, "arrived"), 4u);
    EXPECT_EQ(countOf(first, "departed"), 0u) << "a stop is no departure";
    // The second run proves something only if the first left its state behind; fatal for that
    // reason.
    ASSERT_TRUE(std::filesystem::exists(state_ + "/presence"));

    const auto second = run("1", "30");
    EXPECT_EQ(countOf(second, "arrived"), 0u) << "still present: no second arrival";
    EXPECT_EQ(countOf(second, "departed"), 0u);

    // Other tags now, and the old ones unread for longer than they may be: they depart at
    // the first check, with the last read the state kept.
    std::this_thread::sleep_for(1200ms);
    // The limit of 1 is shorter than the pause just made, so the tags of the first seed are
    // overdue as soon as this run looks at them.
    const auto third = run("2", "1");
    EXPECT_EQ(countOf(third, "arrived"), 4u);
    // A lower bound, because the check by name below is the one that says which tags must have
    // departed.
    EXPECT_GE(countOf(third, "departed"), 4u);
    std::set<std::string> departed, firstTags;
    for (const auto& e : third) {
        if (e.first == "departed") departed.insert(e.second);
    }
    for (const auto& e : first) firstTags.insert(e.second);
    // count() on a set is 0 or 1, so this asks that each tag of the first run departed, whatever
    // the number of its departures.
    for (const auto& epc : firstTags) EXPECT_EQ(departed.count(epc), 1u) << epc;
}

TEST_F(StateTest, ACorruptOrCutStateFileIsPutAsideAndTheRunStartsAfresh) {
    run("1", "30");
    const std::string file = state_ + "/presence";
    const std::string good = readFile(file);
    // The damages cut up to 7 bytes off the end; a file of more than 40 keeps those positions
    // valid and leaves real content before them.
    ASSERT_GT(good.size(), 40u);
    // Four ways for a file to be unusable. The second keeps the length: all but the last 5 bytes,
    // 4 replaced, then the original last byte. The third changes nothing but the number in the
    // first line.
    const std::vector<std::pair<std::string, std::string>> damages = {
        {"cut short", good.substr(0, good.size() - 7)},
        {"damaged", good.substr(0, good.size() - 5) + "XXXX" + good.substr(good.size() - 1)},
        {"another version", std::regex_replace(good, std::regex("^rfid-log-state presence 1 "),
                                               "rfid-log-state presence 9 ")},
        {"no state at all", "\x01\x02garbage\n"},
    };
    for (const auto& [what, text] : damages) {
        SCOPED_TRACE(what);
        // The file put aside in the previous round would otherwise satisfy this round's check. In
        // the first round there is none, which remove() accepts.
        std::filesystem::remove(file + ".bad");
        // The run before has saved a good state at its end; this overwrites it, so each round
        // starts from its own damage.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        std::string err;
        const auto events = run("1", "30", &err);
        EXPECT_NE(err.find("renamed to " + file + ".bad"), std::string::npos) << err;
        // The same bytes as written above: the file was moved aside and not altered.
        EXPECT_EQ(readFile(file + ".bad"), text);
        // The seed is that of the good state, so if the state had been used there would be 0
        // arrivals, as in a plain restart.
        EXPECT_EQ(countOf(events, "arrived"), 4u) << "a fresh start";
    }
}

// The service manager's end of NOTIFY_SOCKET: a datagram socket of the test's own.
class NotifySocket {
  public:
    explicit NotifySocket(const std::string& path) : path_(path) {
        // Datagrams keep their borders: one recv gives one notification, even when it has several
        // lines.
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // One byte less than the array holds, so the zero from the initialization still ends the
        // path; a longer path would be cut.
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        // 50 ms: recv returns without data after that, so take() can look at its deadline even
        // when nobody sends.
        timeval timeout{0, 50000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~NotifySocket() { ::close(fd_); }
    bool bound() const { return bound_; }

    struct Message {
        // The moment the test received it, on the steady clock, which is what the gaps between
        // pings are measured with.
        std::chrono::steady_clock::time_point at;
        std::string text;
    };
    // Every message that comes within `time`.
    std::vector<Message> take(std::chrono::milliseconds time) {
        // The whole time is used even when messages come early, and the last recv may run some 50
        // ms over. Messages already waiting in the socket are taken first, so a call can also
        // serve to empty it.
        std::vector<Message> got;
        const auto end = std::chrono::steady_clock::now() + time;
        while (std::chrono::steady_clock::now() < end) {
            char buffer[4096];
            const auto size = ::recv(fd_, buffer, sizeof buffer, 0);
            if (size > 0)
                got.push_back({std::chrono::steady_clock::now(), std::string(buffer, size)});
        }
        return got;
    }

  private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

bool has(const std::vector<NotifySocket::Message>& messages, const std::string& text) {
    for (const auto& message : messages) {
        // Found anywhere in the message, so a line in the middle of a notification counts too.
        if (message.text.find(text) != std::string::npos) return true;
    }
    return false;
}

TEST_F(ServiceTest, TheServiceManagerHearsReadyStatusTheWatchdogReloadsAndTheStop) {
    auto a = startSim("127.0.0.1");
    writeConfig("output = \"" + output_ + "\"\n" + reader("a", "127.0.0.1"));
    // Bound before the logger starts; a notification sent to a path without a socket would be
    // lost.
    NotifySocket manager(dir_.file("notify"));
    ASSERT_TRUE(manager.bound());
    // The child takes them along; the test's own process needs them no more after.
    ::setenv("NOTIFY_SOCKET", dir_.file("notify").c_str(), 1);
    ::setenv("WATCHDOG_USEC", "600000", 1);
    LogProcess log({"--config", config_});
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");

    const auto start = manager.take(2500ms);
    ASSERT_FALSE(start.empty()) << log.error();
    // The size of the vector stands for "not found", as no index can reach it.
    std::size_t ready = start.size(), firstStatus = start.size();
    for (std::size_t i = 0; i < start.size(); ++i) {
        if (ready == start.size() && start[i].text.rfind("READY=1\nSTATUS=", 0) == 0) ready = i;
        // While READY=1 has not been found, ready equals the size and i > ready is false, so a
        // status sent before it is passed over.
        if (firstStatus == start.size() && i > ready && start[i].text.rfind("STATUS=", 0) == 0) {
            firstStatus = i;
        }
    }
    ASSERT_LT(ready, start.size()) << "no READY=1";
    // If no separate status came in time, the one carried in the READY=1 message itself is looked
    // at.
    EXPECT_NE(
        start[firstStatus < start.size() ? firstStatus : ready].text.find("readers connected"),
        std::string::npos);
    // The pings come at half the interval: never a gap as long as the interval.
    std::vector<std::chrono::steady_clock::time_point> pings;
    for (const auto& message : start) {
        if (message.text == "WATCHDOG=1") pings.push_back(message.at);
    }
    // Three pings give two gaps, so the loop below has something to compare. At half of 600 ms,
    // some eight are due in the 2.5 seconds.
    ASSERT_GE(pings.size(), 3u);
    for (std::size_t i = 1; i < pings.size(); ++i) EXPECT_LT(pings[i] - pings[i - 1], 600ms);
    // At most one status a second.
    std::size_t statuses = 0;
    // The prefix test leaves out the status inside READY=1. In 2.5 seconds, statuses a second
    // apart can number three; the limit allows one more.
    for (const auto& message : start) statuses += message.text.rfind("STATUS=", 0) == 0;
    EXPECT_LE(statuses, 4u);

    // A stopped loop pings no more; it does again once it goes on.
    ASSERT_EQ(::kill(log.pid(), SIGSTOP), 0);
    // Pings sent before the stop may still wait in the socket; they are thrown away so that the
    // next check sees the stopped process alone.
    manager.take(200ms);
    // 1200 ms is two whole watchdog intervals, in which a running loop would have sent about four
    // pings.
    EXPECT_FALSE(has(manager.take(1200ms), "WATCHDOG=1"));
    ASSERT_EQ(::kill(log.pid(), SIGCONT), 0);
    EXPECT_TRUE(has(manager.take(1000ms), "WATCHDOG=1"));

    ASSERT_EQ(::kill(log.pid(), SIGHUP), 0);
    const auto reloadMessages = manager.take(1000ms);
    std::size_t reloading = reloadMessages.size(), readyAgain = reloadMessages.size();
    for (std::size_t i = 0; i < reloadMessages.size(); ++i) {
        if (reloadMessages[i].text.rfind("RELOADING=1", 0) == 0) reloading = i;
        if (reloadMessages[i].text.rfind("READY=1\nSTATUS=reloaded ", 0) == 0) readyAgain = i;
    }
    ASSERT_LT(reloading, reloadMessages.size());
    ASSERT_LT(readyAgain, reloadMessages.size());
    // Both were found in the same list, so their positions give the order of sending: the reload
    // is announced before it is reported done.
    EXPECT_LT(reloading, readyAgain);

    ::kill(log.pid(), SIGTERM);
    const auto end = manager.take(1000ms);
    EXPECT_TRUE(has(end, "STOPPING=1"));
    EXPECT_EQ(log.wait(10s), 0) << log.error();
}

TEST_F(ServiceTest, WithoutNotifySocketNothingIsSentAndTheJournalGetsPriorities) {
    auto a = startSim("127.0.0.1");
    // No simulator is started at the second address, so its failed connection supplies a message
    // of another priority than a's success.
    writeConfig("output = \"" + output_ + "\"\n" + reader("a", "127.0.0.1") +
                reader("gone", "127.0.0.9"));
    // The journal is told by JOURNAL_STREAM naming standard error: a shell says which that is.
    ConsoleProcess log("/bin/sh", {"-c",
                                   "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec \"$0\" "
                                   "--config \"$1\" -t 1.5",
                                   logPath(), config_});
    // The shell replaces itself by the logger with exec, so this status and the standard error
    // read below are the logger's own. The first argument after the script is $0, the program, and
    // the next is $1, its configuration.
    ASSERT_EQ(log.wait(20s), 0) << log.error();
    const std::string err = log.error();
    // The number in brackets is the syslog priority the journal reads from the start of a line: 6
    // is information, 4 a warning, 3 an error.
    EXPECT_NE(err.find("<6>reader a: connected"), std::string::npos) << err;
    EXPECT_NE(err.find("<4>reader gone: cannot connect"), std::string::npos) << err;
    std::istringstream lines(err);
    std::string line;
    while (std::getline(lines, line)) {
        EXPECT_TRUE(line.rfind("<3>", 0) == 0 || line.rfind("<4>", 0) == 0 ||
                    line.rfind("<6>", 0) == 0)
            << line;
    }
}

// The reads of a JSON Lines file, or of the broker's messages (arrays or single objects), as
// "time epc antenna" in their order; the broker's repeats (QoS 1 after a loss) dropped.
std::vector<std::string> readKeys(const std::vector<nlohmann::json>& reads) {
    std::vector<std::string> keys;
    std::set<std::string> seen;
    for (const auto& read : reads) {
        const std::string key = read.at("time").get<std::string>() + " " +
                                read.at("epc").get<std::string>() + " " +
                                std::to_string(read.at("antenna").get<int>());
        // insert() reports whether the key was new, so the first occurrence sets the place: A, B,
        // A, C becomes A, B, C. A repeat does not disturb the order, but a read that first arrives
        // late does.
        if (seen.insert(key).second) keys.push_back(key);
    }
    return keys;
}

// A cut line makes parse throw, so this is for files whose logger has ended.
std::vector<nlohmann::json> fileReads(const std::string& path) {
    std::vector<nlohmann::json> reads;
    std::istringstream lines(readFile(path));
    std::string line;
    while (std::getline(lines, line)) reads.push_back(nlohmann::json::parse(line));
    return reads;
}

TEST_F(ServiceTest, ReadsHeldForABrokerDownAtTheEndGoOutFirstAtTheNextStartInOrder) {
    BrokerSetup setup;
    setup.persistence = true;
    BrokerProcess broker(setup);
    // The plus sign matches one topic level, here whatever stands for the reader. The subscription
    // must exist before the logger starts, or the first reads would be published with nobody to
    // receive them.
    MqttSubscriber subscriber(broker.port(), "rfid/+/reads", 1, {}, {}, "state-subscriber");
    ASSERT_TRUE(subscriber.subscribed());
    auto a = startSim("127.0.0.1");
    const std::string state = dir_.file("state");
    // The runs differ in their output and the extra arguments alone. The state folder and the
    // client id have to be the same for a later run to take up what an earlier one kept.
    const auto args = [&](const std::string& out, std::vector<std::string> more) {
        std::vector<std::string> all = {"a=127.0.0.1",
                                        "-f",
                                        "jsonl",
                                        "-o",
                                        out,
                                        "--mqtt",
                                        "mqtt://127.0.0.1:" + std::to_string(broker.port()),
                                        "--mqtt-batch-ms",
                                        "100",
                                        "--mqtt-client-id",
                                        "gw",
                                        "--state-dir",
                                        state};
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };

    LogProcess first(args(dir_.file("first.jsonl"), {}));
    ASSERT_TRUE(first.waitForError("reader a: connected", 10s)) << first.error();
    std::this_thread::sleep_for(500ms);
    broker.stop();
    // The broker's loss must have been noticed before the pause that follows, so that the reads in
    // it are held and not sent.
    ASSERT_TRUE(first.waitForError("mqtt: lost the broker", 5s)) << first.error();
    std::this_thread::sleep_for(800ms);  // reads go on, held for the broker
    ::kill(first.pid(), SIGTERM);
    ASSERT_EQ(first.wait(20s), 0) << first.error();
    EXPECT_NE(first.error().find(" held reads and events kept in " + state + "/mqtt-held"),
              std::string::npos)
        << first.error();
    EXPECT_NE(first.error().find("mqtt: 0 dropped"), std::string::npos) << first.error();

    ASSERT_TRUE(broker.start());
    // A run that never starts (its output cannot be opened) must not lose what is kept.
    LogProcess failed(args(dir_.file("no-such-folder/x.jsonl"), {"-t", "1"}));
    // The folder of its output does not exist, so this run fails at its start, between the one
    // that kept the reads and the one that is to send them.
    EXPECT_EQ(failed.wait(20s), 1) << failed.error();
    EXPECT_TRUE(std::filesystem::exists(state + "/mqtt-held")) << failed.error();
    LogProcess second(args(dir_.file("second.jsonl"), {"-t", "1.5"}));
    ASSERT_EQ(second.wait(20s), 0) << second.error();
    EXPECT_NE(second.error().find("of the last run from " + state + "/mqtt-held go out first"),
              std::string::npos)
        << second.error();
    EXPECT_NE(second.error().find("mqtt: 0 dropped"), std::string::npos) << second.error();
    // Once the held reads are delivered the file has to be gone, or a further start would send
    // them again.
    EXPECT_FALSE(std::filesystem::exists(state + "/mqtt-held"));

    std::vector<nlohmann::json> logged = fileReads(dir_.file("first.jsonl"));
    // First run, then second: this order is what the broker's messages are compared with.
    for (auto& read : fileReads(dir_.file("second.jsonl"))) logged.push_back(read);
    const std::vector<std::string> expected = readKeys(logged);
    // Guards against a comparison of two nearly empty lists, which would prove little.
    ASSERT_GT(expected.size(), 100u);
    const auto received = [](const std::vector<ReceivedMessage>& messages) {
        std::vector<nlohmann::json> reads;
        for (const auto& message : messages) {
            const auto payload = nlohmann::json::parse(message.payload);
            // A batch comes as an array and a single read as an object; both are flattened into
            // one list in the order of arrival.
            if (payload.is_array()) {
                for (const auto& read : payload) reads.push_back(read);
            } else {
                reads.push_back(payload);
            }
        }
        return readKeys(reads);
    };
    // The result is not looked at: when the time runs out, the comparison below fails and shows
    // both lists.
    subscriber.waitUntil(
        [&](const auto& messages) { return received(messages).size() >= expected.size(); }, 10s);
    // Vectors are equal only with the same keys in the same order, so a held read arriving after
    // those of the second run fails here just as a missing one does.
    EXPECT_EQ(received(subscriber.messages()), expected);
}

}  // namespace

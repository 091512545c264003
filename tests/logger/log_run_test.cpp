// rfid-log as a process against rfid-sim on loopback: every read the simulator counts as sent
// is logged exactly once, whatever the stream looks like, however many readers, across
// reconnects, and the run ends as its options say.
#include "tests/harness/log_run.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "tests/harness/scripted_reader.h"
#include "tests/harness/sim_process.h"
#include "tests/protocol/test_bytes.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;

// Column order is part of what is tested: records() compares the parsed header with this, and the
// refused-reader test expects this exact line as the whole output.
const std::string kHeader = "time,reader,antenna,pc,epc,tid,rssi,phase,frequency";
// Zero-based positions in a row laid out like kHeader, so they have to move with it. The time is
// column 0 and is read as row[0] directly.
constexpr std::size_t kAntenna = 2, kEpc = 4, kTid = 5, kRssi = 6, kReader = 1;

// An empty address or a port of 0 leaves that option out, so the simulator's own default applies.
// The test's extra options come last.
std::vector<std::string> simArgs(std::vector<std::string> extra, const std::string& address = "",
                                 int port = 0) {
    std::vector<std::string> args = {"--no-announce"};
    if (!address.empty()) args.insert(args.end(), {"--address", address});
    if (port != 0) args.insert(args.end(), {"--port", std::to_string(port)});
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// The reads of every connection the simulator ended, summed.
struct SimTotals {
    long long total = 0;
    long long garbage = 0;
    std::map<int, long long> perAntenna;
    std::vector<std::string> ends;
};

// Covers only the summaries printed so far, so a test first waits with
// waitForSummaries("connection", n). Without that wait the logger may have ended while the
// simulator has yet to report, and the sums would come out short.
SimTotals connectionTotals(const SimProcess& sim) {
    SimTotals totals;
    for (const auto& line : sim.summaries("connection")) {
        totals.total += line.number("total");
        totals.garbage += line.number("garbage");
        // Indexing creates an entry for each of the antennas 1 to 8, so an antenna without reads
        // is present with 0.
        for (int a = 1; a <= 8; ++a) totals.perAntenna[a] += line.number("ant" + std::to_string(a));
        totals.ends.push_back(line.text("end"));
    }
    return totals;
}

// Comparing the result with a one-element {"stop"} checks two things at once: there was exactly
// one run, and it ended by the stop command rather than by a lost connection.
std::vector<std::string> runEnds(const SimProcess& sim) {
    std::vector<std::string> ends;
    for (const auto& line : sim.summaries("run")) ends.push_back(line.text("end"));
    return ends;
}

// Records without the header line; fails the test when the header is not first.
std::vector<CsvRow> records(const std::string& csv) {
    bool complete = false;
    auto rows = parseCsvRows(csv, &complete);
    EXPECT_TRUE(complete) << "records cut or not CSV";
    // Without this return, rows.front() and the erase below would be undefined on an empty output.
    if (rows.empty()) {
        ADD_FAILURE() << "no header";
        return rows;
    }
    EXPECT_EQ(rows.front(), parseCsvRows(kHeader + "\n").front());
    // The first row goes even if it was not the expected header. A second header further down
    // stays in and counts as a record, which is how a repeated header shows up in the row counts.
    rows.erase(rows.begin());
    for (const auto& row : rows) EXPECT_EQ(row.size(), 9u);
    return rows;
}

// The whole run: logger to its end, then the simulator's last words.
struct LogRun {
    int status = -1;
    std::string out, err;
    double seconds = 0;
};

// The time measured runs from before the process is started until it has ended, so it includes
// start-up and is never shorter than the logger's own run. The output is fetched only after the
// wait, when nothing more can be added to it.
LogRun runLog(std::vector<std::string> args, std::chrono::milliseconds timeout = 20s) {
    const auto start = std::chrono::steady_clock::now();
    LogProcess log(std::move(args));
    LogRun run;
    run.status = log.wait(timeout);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.out = log.output();
    run.err = log.error();
    return run;
}

TEST(LogRun, EveryReadOfOneReaderIsLoggedOncePerAntennaWithTid) {
    SimProcess sim(simArgs({"--rate", "1500", "--tags", "20"}));
    ASSERT_TRUE(sim.listening());
    const LogRun run = runLog({"dock-1=127.0.0.1", "-a", "1-4", "--tid", "-t", "1.6"});
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_TRUE(sim.waitForSummaries("connection", 1));
    SimTotals sent = connectionTotals(sim);

    const auto rows = records(run.out);
    // A floor well below what the rate should give. It keeps the equalities that follow from
    // passing on an empty run, where 0 equals 0.
    ASSERT_GT(sent.total, 200);
    EXPECT_EQ(static_cast<long long>(rows.size()), sent.total);
    std::map<int, long long> perAntenna;
    for (const auto& row : rows) {
        ++perAntenna[std::stoi(row[kAntenna])];
        EXPECT_EQ(row[kReader], "dock-1");
        EXPECT_FALSE(row[kTid].empty());
        EXPECT_EQ(row[0].size(), 27u) << row[0];
    }
    // The total alone would not notice reads logged under the wrong antenna, since two such errors
    // could cancel out; the comparison per antenna does.
    for (int a = 1; a <= 4; ++a) EXPECT_EQ(perAntenna[a], sent.perAntenna[a]) << "antenna " << a;

    LogSummary summary = parseLogSummary(run.err);
    EXPECT_EQ(summary.reads, sent.total);
    // Indexing a name that is missing from the summary gives 0, so the test fails with a plain
    // mismatch instead of stopping.
    EXPECT_EQ(summary.readerReads["dock-1"], sent.total);
    for (int a = 1; a <= 4; ++a) EXPECT_EQ(summary.antennaReads[a], sent.perAntenna[a]);
    EXPECT_EQ(summary.malformed, 0);
    EXPECT_EQ(summary.nonFrameBytes, 0);
    EXPECT_NE(run.err.find("reader dock-1: connected (rfid-sim SIM-0001)\n"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("reader dock-1: done ("), std::string::npos) << run.err;
}

// One way of disturbing the stream: options added to the simulator's, and whether the logger is
// asked for the TID.
struct StreamCase {
    std::vector<std::string> sim;
    bool tid;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter of a
// failing case, so it has to stay in the namespace of StreamCase.
void PrintTo(const StreamCase& c, std::ostream* out) {
    *out << testing::PrintToString(c.sim) << (c.tid ? " with TID" : " without TID");
}

class Stream : public testing::TestWithParam<StreamCase> {};

TEST_P(Stream, CutWritesGarbageAndTidOnOrOffLoseNoRead) {
    const StreamCase& c = GetParam();
    std::vector<std::string> simExtra = {"--rate", "800"};
    simExtra.insert(simExtra.end(), c.sim.begin(), c.sim.end());
    SimProcess sim(simArgs(simExtra));
    ASSERT_TRUE(sim.listening());
    std::vector<std::string> args = {"127.0.0.1", "-a", "1,3", "-t", "1.4", "-f", "jsonl"};
    if (c.tid) args.push_back("--tid");
    const LogRun run = runLog(args);
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_TRUE(sim.waitForSummaries("connection", 1));
    SimTotals sent = connectionTotals(sim);

    std::istringstream lines(run.out);
    std::string line;
    long long count = 0;
    // JSON Lines holds one object per line, so each line is parsed by itself. A cut record makes
    // parse throw, which GoogleTest reports as a failure of the test.
    while (std::getline(lines, line)) {
        const auto record = nlohmann::json::parse(line);
        ++count;
        // No name was given on the command line, so the reader goes by its address and port.
        EXPECT_EQ(record.at("reader"), "127.0.0.1:9600");
        // Without --tid the key has to be absent altogether, not present with an empty value.
        EXPECT_EQ(record.contains("tid"), c.tid) << line;
        const int antenna = record.at("antenna");
        EXPECT_TRUE(antenna == 1 || antenna == 3) << line;
    }
    EXPECT_GT(count, 50);
    EXPECT_EQ(count, sent.total);
    LogSummary summary = parseLogSummary(run.err);
    // The logger must have skipped exactly as many bytes as the simulator put in as garbage. A
    // larger number would mean that parts of real frames were thrown away, a smaller one that
    // garbage was taken for a frame.
    EXPECT_EQ(summary.nonFrameBytes, sent.garbage);
    EXPECT_EQ(summary.malformed, 0);
}

INSTANTIATE_TEST_SUITE_P(
    LogRun, Stream,
    testing::Values(
        StreamCase{{"--split-writes", "7"}, true}, StreamCase{{"--garbage-every", "3"}, false},
        StreamCase{{"--split-writes", "13", "--garbage-every", "2", "--epc-words", "1-31"}, true}),
    [](const testing::TestParamInfo<StreamCase>& info) {
        // The names follow the order of the values above, and every index past 1 becomes "Both". A
        // fourth case needs a name of its own here, because GoogleTest rejects duplicate test
        // names.
        return std::string(info.index == 0 ? "CutWrites" : info.index == 1 ? "Garbage" : "Both");
    });

TEST(LogRun, EightReadersAtOnceEachLoggedCompletely) {
    // Held by pointer, so that a growing vector moves only the pointers and leaves each running
    // SimProcess where it is.
    std::vector<std::unique_ptr<SimProcess>> sims;
    std::vector<std::string> args = {"-t", "1.5", "-a", "1-8"};
    for (int i = 1; i <= 8; ++i) {
        const std::string address = "127.0.0." + std::to_string(i);
        sims.push_back(std::make_unique<SimProcess>(simArgs(
            {"--rate", "700", "--seed", std::to_string(i), "--serial", "S" + std::to_string(i)},
            address)));
        ASSERT_TRUE(sims.back()->listening());
        args.push_back("r" + std::to_string(i) + "=" + address);
    }
    const LogRun run = runLog(args);
    ASSERT_EQ(run.status, 0) << run.err;
    std::map<std::string, long long> logged;
    for (const auto& row : records(run.out)) ++logged[row[kReader]];
    for (int i = 1; i <= 8; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(sims[i - 1]->waitForSummaries("connection", 1));
        SimTotals sent = connectionTotals(*sims[i - 1]);
        EXPECT_GT(sent.total, 100);
        EXPECT_EQ(logged["r" + std::to_string(i)], sent.total);
        EXPECT_NE(run.err.find("reader r" + std::to_string(i) + ": connected (rfid-sim S" +
                               std::to_string(i) + ")"),
                  std::string::npos);
    }
}

// One way of losing a connection: the simulator options that cause it, the logger options needed
// to notice it, and the state line expected on stderr, without its line end.
struct FaultCase {
    std::vector<std::string> fault;
    std::vector<std::string> log;
    std::string line;
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.line; }

class Reconnect : public testing::TestWithParam<FaultCase> {};

TEST_P(Reconnect, AfterTheFaultTheReadsOfBothConnectionsAddUpAndTheStateLinesSaySo) {
    const FaultCase& c = GetParam();
    std::vector<std::string> simExtra = {"--rate", "600"};
    simExtra.insert(simExtra.end(), c.fault.begin(), c.fault.end());
    SimProcess sim(simArgs(simExtra));
    ASSERT_TRUE(sim.listening());
    // Lost after a second and a bit, a second's wait, a second's opening, then reading again.
    std::vector<std::string> args = {"r=127.0.0.1", "-t", "4", "-a", "1-2"};
    // The four seconds have to leave the second connection time to read. With about 1 s of
    // opening, a short stretch of reports, 1 s of waiting and 1 s of opening again, its first
    // reads come a little after 3 s.
    args.insert(args.end(), c.log.begin(), c.log.end());
    const LogRun run = runLog(args);
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_TRUE(sim.waitForSummaries("connection", 2));
    SimTotals sent = connectionTotals(sim);
    // The fault comes after 60 reports, so more than 60 in total means that the second connection
    // delivered reads as well.
    EXPECT_GT(sent.total, 60);
    EXPECT_EQ(static_cast<long long>(records(run.out).size()), sent.total);
    EXPECT_EQ(parseLogSummary(run.err).reads, sent.total);
    EXPECT_NE(run.err.find(c.line + "\n"), std::string::npos) << run.err;
    // The second connection was opened and identified again.
    const auto first = run.err.find("reader r: connected (rfid-sim SIM-0001)");
    // Has to stop the test when nothing is found: npos + 1 wraps round to 0, and the search below
    // would then start from the beginning instead of after the first match.
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(run.err.find("reader r: connected (rfid-sim SIM-0001)", first + 1), std::string::npos)
        << run.err;
    // The comma right after the singular word rules out "reconnects", the form a higher count
    // would take.
    EXPECT_NE(run.err.find("1 reconnect,"), std::string::npos) << run.err;
}

// A close and a reset reach the logger as events on the socket, but a silent reader leaves the
// connection open with nothing to see. That case therefore also passes --probe, so that the
// missing answer shows the loss.
INSTANTIATE_TEST_SUITE_P(
    LogRun, Reconnect,
    testing::Values(FaultCase{{"--close-after-reports", "60"},
                              {},
                              "reader r: closed (closed by the reader); retrying in 1 s"},
                    FaultCase{{"--reset-after-reports", "60"},
                              {},
                              "reader r: lost (connection reset); retrying in 1 s"},
                    FaultCase{{"--silent-after-reports", "60"},
                              {"--probe", "0.2"},
                              "reader r: lost (probe unanswered); retrying in 1 s"}),
    [](const testing::TestParamInfo<FaultCase>& info) {
        return std::string(info.index == 0 ? "Close" : info.index == 1 ? "Reset" : "Silence");
    });

TEST(LogRun, CountGivesExactlyThatManyRecords) {
    SimProcess sim(simArgs({"--rate", "5000"}));
    ASSERT_TRUE(sim.listening());
    // The simulator goes on sending far beyond 25 reads, so the logger has to cut the stream
    // itself, both in what it writes and by sending the stop.
    const LogRun run = runLog({"127.0.0.1", "-n", "25", "--flush-ms", "0"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(records(run.out).size(), 25u);
    ASSERT_TRUE(sim.waitForSummaries("run", 1));
    EXPECT_EQ(runEnds(sim), std::vector<std::string>{"stop"});
    EXPECT_LT(run.seconds, 4.0);
}

TEST(LogRun, DurationEndsOnTimeWithTheTimeLeftInTheCommand) {
    SimProcess sim(simArgs({"--rate", "100"}));
    ASSERT_TRUE(sim.listening());
    // Records held for the flush interval are written at the end, not after it.
    const LogRun run = runLog({"127.0.0.1", "-t", "2.5", "--flush-ms", "5000"});
    ASSERT_EQ(run.status, 0) << run.err;
    // A firm lower bound, because the clock was started before the process was. The upper bound
    // leaves one second for start-up and for draining.
    EXPECT_GE(run.seconds, 2.5);
    EXPECT_LT(run.seconds, 3.5) << "a quiet reader is drained in 200 ms";
    EXPECT_GT(records(run.out).size(), 0u);
    // Started a second after connecting (and the reply), with less than 1.5 s left: rounded
    // up, two whole seconds, or one when connecting took long.
    ASSERT_TRUE(sim.waitForError(", run time ")) << sim.error();
    const std::string err = sim.error();
    // The 11 is the length of ", run time ", so atoi starts at the first digit and stops at the
    // first character that is not one. Text without a number gives 0, which the lower bound below
    // rejects.
    const int runTime = std::atoi(err.c_str() + err.find(", run time ") + 11);
    EXPECT_GE(runTime, 1) << err;
    EXPECT_LE(runTime, 2) << err;
}

// The signal that ends the run: SIGTERM, a hang-up, Ctrl-\.
class EndingSignal : public testing::TestWithParam<int> {};

TEST_P(EndingSignal, StopsTheReaderAndLosesNothing) {
    SimProcess sim(simArgs({"--rate", "2000"}));
    ASSERT_TRUE(sim.listening());
    LogProcess log({"127.0.0.1", "-a", "1-2"});
    ASSERT_TRUE(log.waitForError("connected (", 5s));
    // Waits for some 20000 bytes of records, so that the signal arrives in the middle of a running
    // stream and not before the first read.
    ASSERT_TRUE(pollUntil([&] { return log.output().size() > 20000; }, 5s));
    ::kill(log.pid(), GetParam());
    ASSERT_EQ(log.wait(10s), 0) << log.error();
    ASSERT_TRUE(sim.waitForSummaries("connection", 1));
    EXPECT_EQ(runEnds(sim), std::vector<std::string>{"stop"});
    // The simulator also counts reads it sent between the signal and the stop taking effect. Equal
    // counts mean that those were still received and written before the logger ended.
    EXPECT_EQ(static_cast<long long>(records(log.output()).size()), connectionTotals(sim).total);
    EXPECT_NE(log.error().find("summary: "), std::string::npos) << log.error();
}

INSTANTIATE_TEST_SUITE_P(Signals, EndingSignal, testing::Values(SIGTERM, SIGHUP, SIGQUIT),
                         [](const testing::TestParamInfo<int>& info) {
                             // Gives the name without its prefix, such as TERM for SIGTERM, which
                             // is valid in a test name. It is a GNU extension and returns null for
                             // an unknown signal, so only real signal numbers may be listed above.
                             return std::string(sigabbrev_np(info.param));
                         });

// The empty trap sets SIGHUP to ignored, and an ignored signal stays ignored across exec. Because
// exec replaces the shell with the logger, whose path is passed as $0, log.pid() is the logger
// itself and the signals below reach it directly.
TEST(LogRun, AHangUpThatWasIgnoredBeforeStartStaysIgnored) {
    SimProcess sim(simArgs({"--rate", "2000"}));
    ASSERT_TRUE(sim.listening());
    // As nohup starts it: SIGHUP ignored by whoever started the logger.
    ConsoleProcess log("/bin/sh", {"-c", "trap '' HUP; exec \"$0\" 127.0.0.1", logPath()});
    ASSERT_TRUE(log.waitForError("connected (", 5s));
    ASSERT_TRUE(pollUntil([&] { return log.output().size() > 20000; }, 5s));
    ::kill(log.pid(), SIGHUP);
    // Measured after the hang-up was sent. Requiring another 20000 bytes from here shows that the
    // run goes on, not merely that the process had not ended yet.
    const std::size_t afterHangUp = log.output().size();
    EXPECT_TRUE(pollUntil([&] { return log.output().size() > afterHangUp + 20000; }, 5s))
        << "the run ended on the hang-up: " << log.error();
    ::kill(log.pid(), SIGTERM);
    ASSERT_EQ(log.wait(10s), 0) << log.error();
    ASSERT_TRUE(sim.waitForSummaries("connection", 1));
    EXPECT_EQ(runEnds(sim), std::vector<std::string>{"stop"});
    EXPECT_EQ(static_cast<long long>(records(log.output()).size()), connectionTotals(sim).total);
}

TEST(LogRun, AFileIsAppendedToWithOneHeader) {
    TempDir dir("rfid-log-test");
    const std::string path = dir.file("reads.csv");
    SimProcess sim(simArgs({"--rate", "5000"}));
    ASSERT_TRUE(sim.listening());
    // Both runs write to the same path: the first creates the file with its header, the second
    // finds it there and must add its records only.
    for (int i = 0; i < 2; ++i) {
        const LogRun run = runLog({"127.0.0.1", "-n", "7", "-o", path, "-q"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "") << "quiet, and nothing went wrong";
    }
    // Standard output appended to by the shell is a file too.
    ConsoleProcess shell("/bin/bash", {"-c", "'" + logPath() + "' 127.0.0.1 -n 7 -q >> " + path});
    ASSERT_EQ(shell.wait(15s), 0) << shell.error();
    // Three runs of 7 records make 21. Had one of the later runs written its own header, records()
    // would have kept it as a row and the count would be 22.
    EXPECT_EQ(records(readFile(path)).size(), 21u);
}

// Two simulators with one seed send the same reports; one logger filters, one does not.
TEST(LogRun, FiltersKeepExactlyTheMatchingReadsOfTheSameStream) {
    // The number of reports is fixed, so the stream does not depend on timing: each logger gets
    // the same 400 reads, in the same order, from its own simulator.
    const std::vector<std::string> same = {"--rate", "0",  "--reports", "400",
                                           "--tags", "30", "--seed",    "7"};
    SimProcess plain(simArgs(same, "127.0.0.1"));
    SimProcess filtered(simArgs(same, "127.0.0.2"));
    ASSERT_TRUE(plain.listening() && filtered.listening());
    const LogRun all = runLog({"x=127.0.0.1", "-a", "1-4", "-t", "1.4"});
    ASSERT_EQ(all.status, 0) << all.err;
    const auto allRows = records(all.out);
    ASSERT_EQ(allRows.size(), 400u);

    // An odd-length prefix (half a byte) in lower case, and a middle RSSI.
    std::string prefix = allRows[0][kEpc].substr(0, 3);
    // Only the option is in lower case. The expected rows below are chosen with the EPC as it was
    // logged, so the test passes only if the logger ignores case.
    for (auto& ch : prefix) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const std::string other = allRows[5][kEpc].substr(0, 4);
    std::vector<double> rssis;
    for (const auto& row : allRows) rssis.push_back(std::stod(row[kRssi]));
    std::sort(rssis.begin(), rssis.end());
    // With 400 values this is the one at index 200 of the sorted list. A threshold from the middle
    // of the data keeps some rows and, unless the lower half all has the same value, drops others.
    const double minRssi = rssis[rssis.size() / 2];

    const LogRun some = runLog({"x=127.0.0.2", "-a", "1-4", "-t", "1.4", "--epc", prefix, "--epc",
                                other, "--min-rssi", std::to_string(minRssi)});
    ASSERT_EQ(some.status, 0) << some.err;
    std::vector<CsvRow> expected;
    for (const auto& row : allRows) {
        // The rule expected of the logger: an EPC may match either prefix, but the RSSI threshold
        // applies to both. The first prefix is three hex digits, the second four.
        const bool epc = row[kEpc].compare(0, 3, allRows[0][kEpc], 0, 3) == 0 ||
                         row[kEpc].compare(0, 4, other) == 0;
        if (epc && std::stod(row[kRssi]) >= minRssi) expected.push_back(row);
    }
    auto got = records(some.out);
    // Everything but the time must be the same.
    for (auto* rows : {&expected, &got}) {
        for (auto& row : *rows) row[0].clear();
    }
    // These two bounds show that the filters did something. If they kept every row, or none, the
    // comparison below would prove little.
    EXPECT_GT(expected.size(), 0u);
    EXPECT_LT(expected.size(), allRows.size());
    // Compares whole rows in sequence, so a changed order fails as much as a missing, additional
    // or altered record.
    EXPECT_EQ(got, expected);
    EXPECT_EQ(parseLogSummary(some.err).reads, 400) << "the summary counts every read";
}

TEST(LogRun, UniqueLogsTheFirstReadOfEachEpcAndTheTagListCountsThemAll) {
    TempDir dir("rfid-log-test");
    SimProcess sim(simArgs({"--rate", "0", "--reports", "300", "--tags", "12"}));
    ASSERT_TRUE(sim.listening());
    const LogRun run =
        runLog({"127.0.0.1", "--unique", "-t", "1.4", "--tags", dir.file("tags.csv")});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto rows = records(run.out);
    std::set<std::string> epcs;
    // insert() reports false in .second for an EPC that is already in the set, so a tag logged
    // twice fails here and is named.
    for (const auto& row : rows) EXPECT_TRUE(epcs.insert(row[kEpc]).second) << row[kEpc];
    EXPECT_EQ(rows.size(), 12u);
    LogSummary summary = parseLogSummary(run.err);
    EXPECT_EQ(summary.reads, 300);
    EXPECT_EQ(summary.logged, 12);

    bool complete = false;
    auto tags = parseCsvRows(readFile(dir.file("tags.csv")), &complete);
    ASSERT_TRUE(complete);
    // The header and one row for each of the 12 tags.
    ASSERT_EQ(tags.size(), 13u);
    long long reads = 0;
    // Starts at 1 to step over the header. Column 0 is the EPC and column 1 its number of reads,
    // and these must add up to all 300 although only 12 were logged.
    for (std::size_t i = 1; i < tags.size(); ++i) {
        EXPECT_EQ(epcs.count(tags[i][0]), 1u);
        reads += std::stoll(tags[i][1]);
    }
    EXPECT_EQ(reads, 300);
}

TEST(LogRun, WithoutReconnectingARefusedReaderFailsTheRun) {
    // Relies on nothing listening on port 9700, so that the kernel refuses the connection at once.
    const LogRun run = runLog({"127.0.0.1:9700", "--no-reconnect"});
    EXPECT_EQ(run.status, 1);
    // The header is written even though no reader ever connected, so the output is still valid CSV
    // with no records.
    EXPECT_EQ(run.out, kHeader + "\n");
    EXPECT_NE(
        run.err.find("reader 127.0.0.1:9700: cannot connect (Connection refused); giving up\n"),
        std::string::npos)
        << run.err;
}

TEST(LogRun, AClosedOutputPipeStopsTheReaderQuietly) {
    SimProcess sim(simArgs({"--rate", "2000"}));
    ASSERT_TRUE(sim.listening());
    // Bash is needed for PIPESTATUS: the pipeline's own status would be that of head, while
    // element 0 is the logger's. It is echoed to stderr because stdout carries what head let
    // through. A logger killed by SIGPIPE would show as 141, which is 128 + 13.
    ConsoleProcess shell(
        "/bin/bash",
        {"-c", "'" + logPath() + "' 127.0.0.1 | head -n 3; echo \"status=${PIPESTATUS[0]}\" >&2"});
    ASSERT_EQ(shell.wait(15s), 0);
    // The header and two records, the three lines head takes before it exits and so closes the
    // pipe.
    EXPECT_EQ(parseCsvRows(shell.output()).size(), 3u);
    const std::string err = shell.error();
    EXPECT_NE(err.find("status=0\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("rfid-log:"), std::string::npos) << err;
    EXPECT_EQ(err.find("summary:"), std::string::npos) << err;
    ASSERT_TRUE(sim.waitForSummaries("run", 1));
    EXPECT_EQ(runEnds(sim), std::vector<std::string>{"stop"});
}

// A pipe that is closed before the first byte, or while nothing is to be written (a reader
// that sends nothing, retried for ever): the run ends at once, quietly, with status 0.
TEST(LogRun, AClosedPipeEndsTheRunQuietlyEvenWhenNothingIsWritten) {
    // In the first pipeline the sleep gives true time to exit, so the pipe has no reader before
    // the logger starts. In the second, head leaves after five bytes of the header, and since port
    // 9700 refuses connections no record follows whose failed write could reveal the closed pipe.
    for (const std::string& pipeline :
         {"{ sleep 0.3; exec '" + logPath() + "' 127.0.0.1:9700; } | true",
          "'" + logPath() + "' 127.0.0.1:9700 | head -c 5 > /dev/null"}) {
        ConsoleProcess shell("/bin/bash",
                             {"-c", pipeline + "; echo \"status=${PIPESTATUS[0]}\" >&2"});
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(shell.wait(15s), 0) << pipeline;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << pipeline;
        const std::string err = shell.error();
        EXPECT_NE(err.find("status=0\n"), std::string::npos) << pipeline << "\n" << err;
        EXPECT_EQ(err.find("rfid-log:"), std::string::npos) << pipeline << "\n" << err;
        EXPECT_EQ(err.find("summary:"), std::string::npos) << pipeline << "\n" << err;
    }
}

}  // namespace

namespace {

TEST(LogRun, OutputThatCannotBeWrittenStopsTheReaderAndFails) {
    SimProcess sim(simArgs({"--rate", "2000"}));
    ASSERT_TRUE(sim.listening());
    // Writes to /dev/full fail with "no space left on device", which stands in for a full disk.
    const LogRun run = runLog({"127.0.0.1", "-o", "/dev/full", "-f", "jsonl", "-q"});
    EXPECT_EQ(run.status, 1);
    // The whole of stderr is compared: -q silences the state lines and the summary, but not the
    // reason for a failure, which appears once.
    EXPECT_EQ(run.err, "rfid-log: cannot write the records: No space left on device\n");
    ASSERT_TRUE(sim.waitForSummaries("run", 1));
    EXPECT_EQ(runEnds(sim), std::vector<std::string>{"stop"});
}

TEST(LogRun, ASecondSigintEndsAtOnceWithTheRecordsFlushed) {
    // A reader that goes on sending after the stop is drained for the whole two seconds
    // after one signal; only the second ends the run at once.
    std::atomic<int> sent{0};
    ScriptedReader reader;
    reader.expect(openingBytes())
        .send(hexBytes("7E 52 64") + "scripted\r\n")
        .expect(hexBytes("7E 61 66"))
        .run([&](int fd) {
            // Eight seconds is well beyond the two seconds of draining, so the stream cannot run
            // dry by itself and make the logger's quick end look like an effect of the second
            // signal.
            const auto until = std::chrono::steady_clock::now() + 8s;
            for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
                TagFields fields;
                // Five EPCs in rotation, padded to 12 bytes. With --unique they become five
                // records, which the long flush interval holds back until the run ends.
                fields.epc = "tag-" + std::to_string(i % 5) + "-......";
                const std::string message = fields.message();
                // Fails once the logger has closed the connection, which ends the script.
                // MSG_NOSIGNAL turns that into an error return; otherwise SIGPIPE would kill the
                // test process.
                if (::send(fd, message.data(), message.size(), MSG_NOSIGNAL) <= 0) return;
                ++sent;
                std::this_thread::sleep_for(1ms);  // the reader's pace, not a wait for the test
            }
        });
    reader.start();
    LogProcess log({"127.0.0.1", "--unique", "--flush-ms", "5000"});
    ASSERT_TRUE(log.waitForError("connected (scripted)", 5s)) << log.error();
    ASSERT_TRUE(pollUntil([&] { return sent.load() >= 50; }, 5s));
    const auto first = std::chrono::steady_clock::now();
    ::kill(log.pid(), SIGINT);
    const std::string stop = hexBytes("7E 61 73 0D 0A");
    // The second signal must not be sent before the first has been handled: ordinary signals do
    // not queue, so two pending SIGINTs would be delivered as one.
    ASSERT_TRUE(pollUntil([&] { return reader.received().find(stop) != std::string::npos; }, 5s))
        << "the first signal sends the stop";
    ::kill(log.pid(), SIGINT);
    EXPECT_EQ(log.wait(10s), 0) << log.error();
    EXPECT_LT(std::chrono::steady_clock::now() - first, 1s) << "not drained for two seconds";
    EXPECT_EQ(records(log.output()).size(), 5u) << "held records are written before the end";
}

// What the process is blocked in, as /proc shows it ("" once it is gone).
std::string waitChannel(pid_t pid) { return readFile("/proc/" + std::to_string(pid) + "/wchan"); }

TEST(LogRun, AFifoWithoutAReaderStillEndsOnASignal) {
    TempDir dir("rfid-log-test");
    const std::string fifo = dir.file("reads.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    LogProcess log({"127.0.0.1:9700", "-o", fifo});
    // Opening a FIFO for writing blocks until someone opens it for reading, and the kernel waits
    // for that in wait_for_partner. Seeing this name proves that the logger is inside open() when
    // the signal arrives, not still starting up.
    ASSERT_TRUE(pollUntil([&] { return waitChannel(log.pid()) == "wait_for_partner"; }, 5s))
        << waitChannel(log.pid());
    ::kill(log.pid(), SIGINT);
    // 130, the usual status for an end by SIGINT.
    EXPECT_EQ(log.wait(3s), 128 + SIGINT);
}

// The records go into a FIFO whose reader never reads: the signals must still work, and the
// second ends the run at once, saying how much could not be written.
TEST(LogRun, AStalledOutputStopsOnSigtermThenSigint) {
    TempDir dir("rfid-log-test");
    const std::string fifo = dir.file("reads.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // O_NONBLOCK lets the read end open although there is no writer yet, and once it is open the
    // logger's own open does not block. It has to stay open to the end: closing it would turn the
    // stalled output into a broken pipe. O_CLOEXEC keeps it out of the processes started below.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    SimProcess sim(simArgs({"--rate", "20000"}));
    ASSERT_TRUE(sim.listening());
    LogProcess log({"127.0.0.1", "-o", fifo});
    ASSERT_TRUE(log.waitForError("connected (", 5s));
    // The FIFO is full: the logger's writes would block now.
    ASSERT_TRUE(pollUntil(
        [&] {
            int size = 0;
            // FIONREAD gives the bytes waiting in the FIFO. A Linux pipe holds 64 KiB by default,
            // but in pages that need not be filled completely, so the test settles for 48 KiB
            // instead of waiting for a total that may never be reached.
            return ::ioctl(reader, FIONREAD, &size) == 0 && size >= 48 * 1024;
        },
        5s));
    ::kill(log.pid(), SIGTERM);
    // The simulator can only report this end if the first signal was acted on while the records
    // were stuck.
    ASSERT_TRUE(sim.waitForSummaries("run", 1)) << "the stop was sent";
    EXPECT_EQ(runEnds(sim), std::vector<std::string>{"stop"});
    const auto second = std::chrono::steady_clock::now();
    ::kill(log.pid(), SIGINT);
    EXPECT_EQ(log.wait(5s), 1) << log.error();
    EXPECT_LT(std::chrono::steady_clock::now() - second, 1s);
    EXPECT_NE(log.error().find("rfid-log: cannot write the records: the output took no more ("),
              std::string::npos)
        << log.error();
    ::close(reader);
}

// The reader sends its reports and resets the connection while the logger is stopped; the
// logger then sends the stop first (the signal is taken before the socket) and fails: the
// reports still in the socket must be logged all the same.
TEST(LogRun, ASendThatFailsLosesNoReadTheSocketStillHolds) {
    constexpr int kReports = 50;
    std::string reports;
    for (int i = 0; i < kReports; ++i) {
        TagFields fields;
        // Numbers from 1000 to 1049 keep each EPC different and exactly 12 bytes long.
        fields.epc = "epc-" + std::to_string(1000 + i) + "....";
        reports += fields.message();
    }
    // Holds the script back until the logger has been stopped. If the reports went out earlier,
    // the logger would read them in the normal way and the case would not arise.
    std::atomic<bool> frozen{false};
    ScriptedReader reader;
    reader.expect(openingBytes())
        .send(hexBytes("7E 52 64") + "scripted\r\n")
        .expect(hexBytes("7E 61 66"))
        .run([&](int) { pollUntil([&] { return frozen.load(); }, 10s); })
        .send(reports)
        .reset();
    reader.start();
    LogProcess log({"127.0.0.1", "--flush-ms", "0"});
    ASSERT_TRUE(log.waitForError("connected (scripted)", 5s)) << log.error();
    ::kill(log.pid(), SIGSTOP);
    frozen = true;
    // By now both the reports and the reset have been sent. The SIGINT that follows stays pending
    // until SIGCONT, so the logger wakes up with the signal and the socket waiting at the same
    // time.
    ASSERT_TRUE(reader.finished()) << reader.failure();
    ::kill(log.pid(), SIGINT);
    ::kill(log.pid(), SIGCONT);
    ASSERT_EQ(log.wait(10s), 0) << log.error();
    EXPECT_EQ(records(log.output()).size(), static_cast<std::size_t>(kReports)) << log.error();
    EXPECT_NE(log.error().find("done (50 reads; connection reset while stopping)"),
              std::string::npos)
        << log.error();
}

// stderr on a terminal: the status line is redrawn in place, at most four times a second.
TEST(LogRun, OnATerminalTheStatusLineIsRedrawnAtMostFourTimesASecond) {
    SimProcess sim(simArgs({"--rate", "200"}));
    ASSERT_TRUE(sim.listening());
    // script runs the command on a pseudo-terminal, so the logger sees a terminal on stderr. The
    // options pass on the command's exit status and flush the output, and the typescript file
    // itself is discarded.
    ConsoleProcess script(
        "/usr/bin/script",
        {"-qefc", "'" + logPath() + "' 127.0.0.1 -t 2 -o /dev/null", "/dev/null"});
    ASSERT_EQ(script.wait(15s), 0) << script.output();
    const std::string screen = script.output();
    std::size_t redraws = 0;
    for (auto at = screen.find("\r"); at != std::string::npos; at = screen.find("\r", at + 1)) {
        // A carriage return directly before a newline is only the terminal's line end. Any other
        // one counts as a redraw if " readers " comes before the next newline. Since npos is the
        // largest value, a last status line with no newline after it is counted too.
        if (screen.compare(at + 1, 1, "\n") != 0 &&
            screen.find(" readers ", at) < screen.find('\n', at)) {
            ++redraws;
        }
    }
    EXPECT_GE(redraws, 4u) << screen;
    // Two seconds at four redraws each make 8, and three more are allowed for the start and the
    // end of the run.
    EXPECT_LE(redraws, 2 * 4 + 3u) << screen;
    EXPECT_NE(screen.find("reads/s\r\n"), std::string::npos) << "the summary still comes";
    // The escape sequence erases the rest of the line, so a shorter status line leaves nothing of
    // a longer one behind.
    EXPECT_NE(screen.find("readers 1/1\x1b[K"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("time,reader"), std::string::npos) << "the records went to the file";
}

// Records on the terminal: no status line is drawn into them, the summary still comes.
TEST(LogRun, WithTheRecordsOnTheTerminalThereIsNoStatusLine) {
    SimProcess sim(simArgs({"--rate", "200"}));
    ASSERT_TRUE(sim.listening());
    ConsoleProcess script("/usr/bin/script",
                          {"-qefc", "'" + logPath() + "' 127.0.0.1 -t 1.5", "/dev/null"});
    ASSERT_EQ(script.wait(15s), 0) << script.output();
    const std::string screen = script.output();
    EXPECT_NE(screen.find("time,reader"), std::string::npos) << screen;
    EXPECT_NE(screen.find(",127.0.0.1:9600,1,"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("readers 1/1"), std::string::npos) << screen;
    // Without this sequence nothing was redrawn in place, so the records on the screen stay whole.
    EXPECT_EQ(screen.find("\x1b[K"), std::string::npos) << screen;
    EXPECT_NE(screen.find("summary: "), std::string::npos) << screen;
}

}  // namespace

namespace {

// Many small readers on one thread of the test, each on a port of its own: they answer the
// device information request, send their reports when the inventory starts, and the stop's
// reply when it stops.
class ManyReaders {
  public:
    // listeners_ and ports grow together, so index i means the same reader in both. The thread
    // starts only after the last listener is ready, which is why it can read listeners_ without a
    // lock. If a listener fails, no thread is started and ports stays short, which the test
    // checks.
    ManyReaders(int count, int reportsEach) : reports_(reportsEach) {
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // The port was left at 0, so bind picks a free one and getsockname() below writes it
            // back into address.
            socklen_t size = sizeof address;
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
                ::listen(fd, 4) != 0 ||
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
                ADD_FAILURE() << "listener " << i << ": " << std::strerror(errno);
                return;
            }
            listeners_.push_back(fd);
            ports.push_back(ntohs(address.sin_port));
        }
        thread_ = std::thread([this] { loop(); });
    }
    ~ManyReaders() {
        // The loop looks at the flag at least every 50 ms, when its poll times out. The
        // descriptors are closed only after the join, because the loop uses them until then.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (int fd : listeners_) ::close(fd);
        for (auto& c : conns_) ::close(c.fd);
    }

    std::vector<int> ports;

  private:
    struct Conn {
        int fd;
        int reader;
        // Bytes received but not yet answered. TCP may deliver a command in pieces, so they are
        // collected here until answer() recognises one.
        std::string in;
    };

    void answer(Conn& c) {
        const std::string info = hexBytes("7E 72 64 0D 0A");
        const std::string stop = hexBytes("7E 61 73 0D 0A");
        const std::string start = hexBytes("7E 61 66");
        std::string out;
        if (c.in.find(info) != std::string::npos) {
            out += hexBytes("7E 52 64") + "many-" + std::to_string(c.reader) + "\r\n";
        }
        const auto at = c.in.find(start);
        // The start command is answered only when 12 bytes from its first byte on have arrived.
        // Until then the buffer is kept, and the next recv() completes it.
        if (at != std::string::npos && c.in.size() >= at + 12) {
            for (int r = 0; r < reports_; ++r) {
                TagFields fields;
                // Printable EPC bytes: a CR LF inside a report would cut it in two.
                std::string epc =
                    "m" + std::to_string(1000 + c.reader) + "r" + std::to_string(100 + r) + "...";
                // One m, four digits, an r, three digits and three dots make 12 bytes: report 19
                // of reader 255 is "m1255r119...". Each reader and report number gives a different
                // EPC, which the test needs to tell the reads apart.
                fields.epc = epc.substr(0, 12);
                out += fields.message();
            }
        }
        if (c.in.find(stop) != std::string::npos) out += hexBytes("7E 52 73 0D 0A");
        // Cleared after an answer so that the same command is not found and answered again.
        // Anything unrecognised is dropped beyond 64 bytes, which keeps the buffer small.
        if (!out.empty() || c.in.size() > 64) c.in.clear();
        // The result is not needed: if the logger has gone, the next recv() on this connection
        // says so and the loop closes it.
        if (!out.empty()) [[maybe_unused]]
            auto sent = ::send(c.fd, out.data(), out.size(), MSG_NOSIGNAL);
    }

    void loop() {
        while (!stop_) {
            // Rebuilt in every round with the listeners first and the connections after them, so
            // conns_[k] belongs to fds[listeners_.size() + k]. conns_ may not change size until
            // both loops below are done.
            std::vector<pollfd> fds;
            for (int fd : listeners_) fds.push_back({fd, POLLIN, 0});
            for (auto& c : conns_) fds.push_back({c.fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            // New connections are kept aside because they have no entry in fds yet. Added to
            // conns_ at once, they would make the second loop read past the end of fds.
            std::vector<Conn> added;
            for (std::size_t i = 0; i < listeners_.size(); ++i) {
                if (fds[i].revents & POLLIN) {
                    const int fd = ::accept4(listeners_[i], nullptr, nullptr, SOCK_CLOEXEC);
                    if (fd >= 0) added.push_back({fd, static_cast<int>(i), {}});
                }
            }
            for (std::size_t k = 0; k < conns_.size(); ++k) {
                Conn& c = conns_[k];
                // poll reports hang-ups and errors without being asked for them. They go to recv()
                // as well, which then returns 0 or an error and leads to the close.
                if ((fds[listeners_.size() + k].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                    continue;
                char buffer[256];
                const auto got = ::recv(c.fd, buffer, sizeof buffer, 0);
                if (got <= 0) {
                    ::close(c.fd);
                    // Only marks the entry. Erasing it here would shift the later connections
                    // against their places in fds.
                    c.fd = -1;
                    continue;
                }
                c.in.append(buffer, static_cast<std::size_t>(got));
                answer(c);
            }
            conns_.erase(std::remove_if(conns_.begin(), conns_.end(),
                                        [](const Conn& c) { return c.fd < 0; }),
                         conns_.end());
            conns_.insert(conns_.end(), added.begin(), added.end());
        }
    }

    int reports_;
    std::vector<int> listeners_;
    std::vector<Conn> conns_;
    // The one member both threads use while the loop runs, apart from those fixed before the
    // thread starts.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(LogRun, TwoHundredFiftySixReadersAtOnce) {
    constexpr int kReaders = 256, kReports = 20;
    ManyReaders readers(kReaders, kReports);
    ASSERT_EQ(readers.ports.size(), static_cast<std::size_t>(kReaders));
    // 256 times 20 is 5120, all the reads there are, so the run ends by itself once the last one
    // has been logged.
    std::vector<std::string> args = {"-n", std::to_string(kReaders * kReports), "-q"};
    for (int i = 0; i < kReaders; ++i) {
        args.push_back("m" + std::to_string(i) + "=127.0.0.1:" + std::to_string(readers.ports[i]));
    }
    const LogRun run = runLog(args);
    ASSERT_EQ(run.status, 0) << run.err;
    std::map<std::string, std::set<std::string>> epcs;
    for (const auto& row : records(run.out)) epcs[row[kReader]].insert(row[kEpc]);
    ASSERT_EQ(epcs.size(), static_cast<std::size_t>(kReaders));
    // The sets would hide a read logged twice, but the run stops at 5120 records, so a duplicate
    // would take the place of another read and leave some set with fewer than 20.
    for (const auto& [name, seen] : epcs) EXPECT_EQ(seen.size(), kReports + 0u) << name;
    EXPECT_LT(run.seconds, 5.0);
}

}  // namespace

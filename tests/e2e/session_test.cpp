// Whole sessions of the console against the simulated reader, as an operator would run
// them: discovery, connection, inventory runs, and the reader going away mid-run. What the
// console counted is compared with what the simulator says it sent.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/console/transcript.h"
#include "tests/e2e/e2e_support.h"
#include "tests/harness/console_process.h"
#include "tests/harness/sim_process.h"

using namespace std::chrono_literals;

namespace {

using e2e::kExitLine;
using e2e::kStopEcho;

// The closing line feed makes the count exact: without it, waiting for 30 would already be
// satisfied by 300.
std::string totalLine(long long total) { return e2e::kTotalLabel + std::to_string(total) + "\n"; }

// Reports per antenna as the console printed them, in the simulator's ant1..ant8 form.
std::map<std::string, long long> perAntenna(const std::vector<int>& antennas) {
    std::map<std::string, long long> counts;
    // All eight keys start at 0, so an antenna without reports still compares equal to the
    // simulator's 0. A number outside 1 to 8 would add a ninth key, such as ant9, and make the
    // comparison fail.
    for (int k = 1; k <= 8; ++k) counts["ant" + std::to_string(k)] = 0;
    for (int antenna : antennas) ++counts["ant" + std::to_string(antenna)];
    return counts;
}

// Takes just the eight antenna figures out of the summary, giving a map with the same keys as the
// overload above, so that the two can be compared directly.
std::map<std::string, long long> perAntenna(const SimSummary& run) {
    std::map<std::string, long long> counts;
    for (int k = 1; k <= 8; ++k) {
        const std::string key = "ant" + std::to_string(k);
        counts[key] = run.number(key);
    }
    return counts;
}

TEST(Session, DiscoveryConnectionTwoRunsAndDisconnectCountWhatWasSent) {
    SimProcess sim({"--announce-interval", "200", "--rate", "100", "--tags", "5"});
    ASSERT_TRUE(sim.listening()) << sim.error();
    ConsoleProcess console(consolePath());

    console.write("y\n");
    ASSERT_TRUE(console.waitForOutput(e2e::simListing(), 20s)) << console.output();
    console.write("127.0.0.1\n");
    ASSERT_TRUE(console.waitForOutput(transcript::menu(), 10s)) << console.output();

    // Run 1: antennas 1 to 4, a limit of 2 s that the watchdog enforces.
    const std::string firstEcho = "7E,61,66,C0,00,0f,00,02,00,00,0D,0A";
    // One line answers four prompts: code 1, TID off, antennas, seconds. Antenna 1 is the lowest
    // bit, so 11110000 becomes 0f in the echo, and the limit of 2 becomes 00,02.
    console.write("1 n 11110000 2\n");
    // This line has to appear before any s is typed, which shows that the run was ended by the
    // time limit and not by the operator.
    ASSERT_TRUE(console.waitForOutput(kExitLine, 10s));
    ASSERT_TRUE(sim.waitForSummaries("run", 1));
    const SimSummary first = sim.summaries("run")[0];
    // The simulator's total is known before the console has necessarily printed its last report.
    // The s waits for that count, because s resets the counter and late reports would then be
    // numbered from 1 again.
    ASSERT_TRUE(console.waitForOutput(totalLine(first.number("total")), 5s));
    console.write("s\n");

    // Run 2: TID on, antennas 1 and 8, no limit; ended by s after some reports.
    const std::string secondEcho = "7E,61,66,B0,00,81,00,00,00,00,0D,0A";
    // Taken before the run is started, so that the wait for a count of 30 cannot be met by a line
    // of run 1.
    const std::size_t secondFrom = console.output().size();
    console.write("1 y 10000001 0\n");
    ASSERT_TRUE(console.waitForOutput(totalLine(30), 10s, secondFrom));
    console.write("s\n");
    // The run must be over at the simulator before 9 is typed; otherwise the disconnect could be
    // what ends it, and the end would not be "stop".
    ASSERT_TRUE(sim.waitForSummaries("run", 2));
    const SimSummary second = sim.summaries("run")[1];
    console.write("9\n");
    EXPECT_EQ(console.wait(), 0);
    EXPECT_EQ(sim.terminate(), 0);

    // Nothing was reported incomplete, and the console's own text is exactly the dialogue.
    EXPECT_EQ(console.error(), "");
    const std::string output = console.output();
    // Exactly two pieces means the echo was printed once. The second piece is split again at the
    // other echo, which leaves three stretches: before the runs, run 1 and run 2.
    const auto pieces = e2e::splitAt(output, firstEcho + "\n");
    ASSERT_EQ(pieces.size(), 2u);
    const auto runs = e2e::splitAt(pieces[1], secondEcho + "\n");
    ASSERT_EQ(runs.size(), 2u);

    e2e::PrinterOutput before;
    e2e::PrinterOutput inFirst;
    e2e::PrinterOutput inSecond;
    std::vector<double> elapsed;
    // The printer's lines are gathered into a separate record for each stretch, and what remains
    // is the dialogue. Elapsed times are collected for run 1 alone, the one with a limit.
    const std::string own = e2e::consoleOwnText(pieces[0], before) +
                            e2e::consoleOwnText(runs[0], inFirst, &elapsed) +
                            e2e::consoleOwnText(runs[1], inSecond);
    using namespace transcript;
    // The stop echo stands twice in run 1: once for the stop sent at the time limit, once for the
    // operator's s. Run 2 has it once. Empty lines are left out of the comparison.
    EXPECT_EQ(own, e2e::withoutEmptyLines(question() + e2e::discoveryShown() + addressPrompt() +
                                          opening() + menu() + e2e::runStart(firstEcho) +
                                          "<elapsed> # " + kStopEcho + kExitLine + kStopEcho +
                                          menu() + e2e::runStart(secondEcho) + kStopEcho + menu() +
                                          "Disconnected\n"));
    ASSERT_EQ(elapsed.size(), 1u);
    // The measured time varies from run to run, so it is checked as a range: past the 2 s limit,
    // with up to 1.5 s of slack for a slow machine.
    EXPECT_GT(elapsed[0], 2.0);
    EXPECT_LT(elapsed[0], 3.5);
    EXPECT_TRUE(before.totals.empty());

    // Run 1 ended before the operator's s: its last count is all that was sent.
    ASSERT_FALSE(inFirst.totals.empty());
    // The last count and the sum over the run agree only if the counter never restarted. Run 2 may
    // restart after s, so there just the sum is compared.
    EXPECT_EQ(inFirst.totals.back(), first.number("total"));
    EXPECT_EQ(e2e::countedInRun(inFirst.totals), first.number("total"));
    EXPECT_EQ(perAntenna(inFirst.antennas), perAntenna(first));
    EXPECT_EQ(inFirst.tagLinesWithTid, 0u);
    // The limit travels in the command and the console also sends a stop, so the simulator may end
    // the run for either reason, whichever comes first.
    EXPECT_TRUE(first.text("end") == "time" || first.text("end") == "stop") << first.text("end");

    // Run 2 ended with s: reports already on their way count again from 1 after the reset.
    EXPECT_EQ(second.text("end"), "stop");
    EXPECT_GE(second.number("total"), 30);
    EXPECT_EQ(e2e::countedInRun(inSecond.totals), second.number("total"));
    EXPECT_EQ(perAntenna(inSecond.antennas), perAntenna(second));
    // With TID on, the tag lines carrying a TID must be as many as the antenna entries; run 1,
    // with TID off, must have none.
    EXPECT_EQ(inSecond.tagLinesWithTid, inSecond.antennas.size());
    // Antennas 2 and 7 are the neighbours of the two that are on, where a mask shifted by one bit
    // would show up.
    EXPECT_EQ(second.number("ant2") + second.number("ant7"), 0);

    const auto connections = sim.summaries("connection");
    // Both runs must have shared a single connection: the s between them stops the inventory
    // without dropping the link.
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].number("runs"), 2);
    EXPECT_EQ(connections[0].text("end"), "peer-closed");
    EXPECT_EQ(connections[0].number("garbage"), 0);
}

TEST(Session, LargeBurstInRandomWritesIsCountedWhole) {
    constexpr long long kReports = 50000;
    // Rate 0 sends without pacing, and the small random writes together with EPCs of varying
    // length make reports straddle the console's reads, so its reassembly of partial data is put
    // to work.
    SimProcess sim({"--no-announce", "--rate", "0", "--reports", std::to_string(kReports),
                    "--split-writes", "97", "--epc-words", "0-31", "--tags", "64"});
    ASSERT_TRUE(sim.listening()) << sim.error();
    ConsoleProcess console(consolePath());
    // All answers are written ahead in one go: no discovery, the address, then code 1 with TID,
    // all eight antennas and no time limit. The report limit is what ends this run.
    console.write("n 127.0.0.1 1 y 11111111 0\n");
    ASSERT_TRUE(sim.waitForSummaries("run", 1, 60s));
    const SimSummary run = sim.summaries("run")[0];
    EXPECT_EQ(run.text("end"), "limit");
    EXPECT_EQ(run.number("total"), kReports);
    // The simulator finishing its writes does not mean that the console has read them. Typing s
    // before the last count is printed would reset the counter in mid-stream.
    ASSERT_TRUE(console.waitForOutput(totalLine(kReports), 60s));
    console.write("s 9\n");
    EXPECT_EQ(console.wait(), 0);

    EXPECT_EQ(console.error(), "");
    e2e::PrinterOutput printed;
    const std::string own = e2e::consoleOwnText(console.output(), printed);
    const std::string echo = "7E,61,66,B0,00,ff,00,00,00,00,0D,0A";
    EXPECT_EQ(own, e2e::withoutEmptyLines(transcript::untilFirstMenu() + e2e::runStart(echo) +
                                          kStopEcho + transcript::menu() + "Disconnected\n"));
    ASSERT_EQ(printed.totals.size(), static_cast<std::size_t>(kReports));
    // Together with the size check this proves the counts are exactly 1 to 50000, with no gap and
    // no repeat. The loop stops at the first mismatch, since one slip could otherwise report
    // thousands of failures.
    for (std::size_t i = 0; i < printed.totals.size(); ++i) {
        if (printed.totals[i] != static_cast<long long>(i + 1)) {
            ADD_FAILURE() << "report " << i + 1 << " printed the count " << printed.totals[i];
            break;
        }
    }
    EXPECT_EQ(perAntenna(printed.antennas), perAntenna(run));
    EXPECT_EQ(printed.tagLinesWithTid, printed.antennas.size());
}

// The reader going away or falling silent in the middle of a run.
struct MidRunCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    std::vector<std::string> simArgs;
    // Standard error, in order, up to the operator's s.
    std::string errorBeforeS;
    // The link still stands afterwards, so the stop and later commands are sent.
    bool linkUp;
    const char* simEnd;  // the connection's end as the simulator reports it
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in messages
// instead of the raw bytes of the struct.
void PrintTo(const MidRunCase& c, std::ostream* os) { *os << c.name; }

class ReaderLeavesMidRun : public testing::TestWithParam<MidRunCase> {};

TEST_P(ReaderLeavesMidRun, ConsoleSaysSoAndKeepsServingTheMenu) {
    const MidRunCase& c = GetParam();
    std::vector<std::string> args = {"--no-announce", "--rate", "200"};
    args.insert(args.end(), c.simArgs.begin(), c.simArgs.end());
    SimProcess sim(args);
    ASSERT_TRUE(sim.listening()) << sim.error();
    ConsoleProcess console(consolePath());
    const std::string echo = "7E,61,66,C0,00,03,00,00,00,00,0D,0A";
    // No time limit is given, so the console's watchdog cannot end the run before the reader
    // closes or falls silent.
    console.write("n 127.0.0.1 1 n 11000000 0\n");
    ASSERT_TRUE(sim.waitForSummaries("run", 1));
    const SimSummary run = sim.summaries("run")[0];
    ASSERT_TRUE(console.waitForOutput(totalLine(run.number("total")), 5s)) << console.output();
    // A silent reader leaves nothing on standard error to wait for, so that case goes straight on.
    if (!c.errorBeforeS.empty()) {
        ASSERT_TRUE(console.waitForError(c.errorBeforeS));
    }
    // Still answering: s ends the run, code 3 sends a command, code 9 ends the console.
    console.write("s\n");
    // The menu was already shown once before the run, so the search begins behind the run's echo
    // to find the one that s brings back.
    ASSERT_TRUE(
        console.waitForOutput(transcript::menu(), 5s, console.output().find(echo) + echo.size()));
    console.write("3 7E,72,64,0D,0A\n");
    ASSERT_TRUE(console.waitForOutput(transcript::codeThreePrompt()));
    console.write("9\n");
    EXPECT_EQ(console.wait(), 0);

    const std::string notRunning = "Client is not running!\n";
    // With the link down, the stop and the code 3 command each fail with this message, hence
    // twice. With the link up both are sent and nothing is added.
    EXPECT_EQ(console.error(), c.errorBeforeS + (c.linkUp ? "" : notRunning + notRunning));
    e2e::PrinterOutput printed;
    const std::string own = e2e::consoleOwnText(console.output(), printed);
    using namespace transcript;
    // A command is echoed only when it could be sent, so with the link down the expected dialogue
    // lacks both echoes while the prompts and menus stay the same.
    const std::string sent = c.linkUp ? kStopEcho : "";
    EXPECT_EQ(own, e2e::withoutEmptyLines(untilFirstMenu() + e2e::runStart(echo) + sent + menu() +
                                          clear() + codeThreePrompt() +
                                          (c.linkUp ? "7E,72,64,0D,0A\n" : "") + menu() +
                                          "Disconnected\n"));
    // Every report that was sent whole was counted, none twice.
    EXPECT_EQ(printed.totals.back(), run.number("total"));
    EXPECT_EQ(e2e::countedInRun(printed.totals), run.number("total"));
    EXPECT_EQ(perAntenna(printed.antennas), perAntenna(run));
    // Neither reader answers the stop: one has closed the connection, the other ignores commands.
    EXPECT_EQ(printed.stopReplies, 0u);

    EXPECT_EQ(sim.terminate(), 0);
    const auto connections = sim.summaries("connection");
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].text("end"), c.simEnd);
    if (c.linkUp) {
        // A silent reader still reads: the commands arrived and were ignored.
        EXPECT_NE(sim.error().find("stop-inventory command 7e 61 73 0d 0a, ignored: silent"),
                  std::string::npos)
            << sim.error();
        EXPECT_NE(sim.error().find("device information request 7e 72 64 0d 0a, ignored: silent"),
                  std::string::npos)
            << sim.error();
    }
}

// The first case ends the connection from the simulator's side ("close"). In the second the link
// outlives the silence until the console disconnects, so the simulator reports "peer-closed".
INSTANTIATE_TEST_SUITE_P(Session, ReaderLeavesMidRun,
                         testing::Values(MidRunCase{"ClosesAfter40Reports",
                                                    {"--close-after-reports", "40"},
                                                    "Server disconnected!\n",
                                                    false,
                                                    "close"},
                                         MidRunCase{"FallsSilentAfter30Reports",
                                                    {"--silent-after-reports", "30"},
                                                    "",
                                                    true,
                                                    "peer-closed"}),
                         [](const testing::TestParamInfo<MidRunCase>& info) {
                             // Names the instances after their case, where the default would be
                             // the indexes 0 and 1.
                             return std::string(info.param.name);
                         });

}  // namespace

// A whole simulated session with the console under valgrind's memcheck: discovery, two
// inventory runs (one stopped by the watchdog), raw commands, a command that does not
// convert, disconnect. Any memory error, or any block of the program's own that is
// definitely or indirectly lost, fails it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/e2e/e2e_support.h"
#include "tests/harness/console_process.h"
#include "tests/harness/sim_process.h"

using namespace std::chrono_literals;

namespace {

std::string readFile(const std::string& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(Memcheck, WholeSimulatedSessionHasNoErrorsAndNoLeaks) {
    const std::string valgrind = RFID_VALGRIND;
    // A missing or non-executable valgrind skips the test instead of failing it, so machines
    // without the tool can still run the suite.
    if (valgrind.empty() || ::access(valgrind.c_str(), X_OK) != 0) {
        GTEST_SKIP() << "valgrind is not installed";
    }
    const TempDir dir("rfid-memcheck");
    ASSERT_TRUE(dir.made());
    const std::string log = dir.file("memcheck.log");

    SimProcess sim({"--announce-interval", "200", "--rate", "100", "--tid-bytes", "24"});
    ASSERT_TRUE(sim.listening()) << sim.error();
    // With --error-exitcode=1 valgrind exits 1 once it has counted an error and otherwise passes
    // on the console's own status, so the one status checked below covers both. The log file keeps
    // valgrind's report out of standard error, which is compared word for word further down.
    ConsoleProcess console(valgrind, {"--error-exitcode=1", "--leak-check=full",
                                      "--errors-for-leak-kinds=definite,indirect",
                                      "--log-file=" + log, consolePath()});
    console.write("y\n");
    ASSERT_TRUE(console.waitForOutput(e2e::simListing(), 60s)) << console.output();
    console.write("127.0.0.1\n");
    ASSERT_TRUE(console.waitForOutput(transcript::menu(), 30s));
    console.write("1 y 11111111 2\n");
    ASSERT_TRUE(console.waitForOutput(e2e::kExitLine, 30s));
    ASSERT_TRUE(sim.waitForSummaries("run", 1, 30s));
    console.write("s\n3 7E,72,64,0D,0A\n3 G1\n2\n1 n 10000000 0\n");
    // The antenna digits are read left to right from the lowest bit: 10000000 switches on antenna
    // 1 alone and becomes 01.
    const std::string secondRun = "7E,61,66,C0,00,01,00,00,00,00,0D,0A\n";
    ASSERT_TRUE(console.waitForOutput(secondRun, 60s));
    // The search starts at the second run's echo because the first run may have printed a count of
    // 20 as well.
    ASSERT_TRUE(console.waitForOutput("Total： 20\n", 60s, console.output().find(secondRun)));
    console.write("s 9\n");
    const int status = console.wait(120s);
    // The leak summary is written when the process exits, so the log is read after wait().
    const std::string report = readFile(log);

    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) {
        for (const char* figure : {"ERROR SUMMARY", "definitely lost", "indirectly lost",
                                   "possibly lost", "still reachable", "All heap blocks"}) {
            if (line.find(figure) != std::string::npos) std::printf("%s\n", line.c_str());
        }
    }
    EXPECT_EQ(status, 0) << report;
    EXPECT_NE(report.find("ERROR SUMMARY: 0 errors from 0 contexts"), std::string::npos) << report;
    // When nothing is left on the heap, valgrind prints this sentence in place of the "lost"
    // figures, so either form has to pass.
    const bool allFreed = report.find("All heap blocks were freed") != std::string::npos;
    EXPECT_TRUE(allFreed || (report.find("definitely lost: 0 bytes") != std::string::npos &&
                             report.find("indirectly lost: 0 bytes") != std::string::npos))
        << report;
    // G1 is the one input here expected to reach standard error.
    EXPECT_EQ(console.error(), "Not a hex string, nothing sent!\n");
    EXPECT_EQ(sim.terminate(), 0);
    EXPECT_EQ(sim.summaries("run").size(), 2u);
    EXPECT_NE(console.output().find("Disconnected\n"), std::string::npos);
}

}  // namespace

// rfid-log as a process: usage errors as a script sees them, and --discover against two
// simulated readers announcing on loopback in the test's own network namespace.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/harness/console_process.h"
#include "tests/harness/sim_process.h"
#include "tests/support/record_parsers.h"

using namespace std::chrono_literals;

namespace {

TEST(LogProcess, UsageErrorsEndWithStatusTwoAndNothingOnStandardOutput) {
    // Each entry is one whole command line, from no arguments at all to a bracket left open or one
    // name given to two addresses. A further kind of usage error needs just another entry here.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"127.0.0.1", "-a", "9"},
        {"dock=127.0.0.1", "dock=127.0.0.2"},
        {"127.0.0.1", "--mqtt", "ftp://127.0.0.1"},
        {"127.0.0.1", "--no-such-option"},
        {"[fd00::1"},
        {"dock-1=mac:ZZ"},
        {"dock-1=serial:"},
        {"=127.0.0.1"},
        {"reader..local"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        ConsoleProcess log(logPath(), args);
        log.closeInput();
        EXPECT_EQ(log.wait(10s), 2);
        EXPECT_EQ(log.output(), "");
        const std::string err = log.error();
        // With a start position of 0, rfind can match at the very beginning alone, so this is a
        // prefix test.
        EXPECT_EQ(err.rfind("rfid-log: ", 0), 0u) << err;
        // The first newline is also the last character: exactly one line. An empty text would pass
        // too, since find gives npos and 0 - 1 wraps to the same value; the prefix check before it
        // rules that out.
        EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
        EXPECT_NE(err.find("--help"), std::string::npos) << err;
    }
}

TEST(LogProcess, HelpAndVersionGoToStandardOutput) {
    ConsoleProcess version(logPath(), {"--version"});
    EXPECT_EQ(version.wait(10s), 0);
    EXPECT_EQ(version.output().rfind("rfid-log ", 0), 0u);
    EXPECT_EQ(version.output().find('\n'), version.output().size() - 1);
    EXPECT_EQ(version.error(), "");
    ConsoleProcess help(logPath(), {"--help"});
    EXPECT_EQ(help.wait(10s), 0);
    EXPECT_NE(help.output().find("--antennas"), std::string::npos);
    EXPECT_EQ(help.error(), "");
}

class Discover : public ::testing::Test {
  protected:
    void SetUp() override {
        for (int i = 0; i < 2; ++i) {
            sims_.push_back(std::make_unique<SimProcess>(
                std::vector<std::string>{"--address", addresses_[i], "--serial", serials_[i],
                                         "--mac", macs_[i], "--announce-interval", "200"}));
            // A fatal failure in SetUp makes the framework skip the test body, so no test runs
            // against a missing reader.
            ASSERT_TRUE(sims_.back()->listening()) << sims_.back()->error();
        }
    }

    // Index i describes one reader across the three arrays. The higher address starts first, so
    // the sorted output the tests want cannot come from the order of starting.
    const std::string addresses_[2] = {"127.0.0.3", "127.0.0.2"};
    const std::string serials_[2] = {"SIM-B", "SIM-A"};
    const std::string macs_[2] = {"02:00:00:52:46:0b", "02:00:00:52:46:0a"};
    std::vector<std::unique_ptr<SimProcess>> sims_;
};

TEST_F(Discover, EachReaderOnceSortedByAddressInCsv) {
    ConsoleProcess log(logPath(), {"--discover", "--duration", "1.5"});
    EXPECT_EQ(log.wait(15s), 0) << log.error();
    const CsvRows rows = parseCsv(log.output());
    // The header and one row for each reader. A reader listed again for a repeated announcement
    // would give a fourth row. Fatal, because the rows are indexed below.
    ASSERT_EQ(rows.size(), 3u) << log.output();
    EXPECT_EQ(rows[0], (std::vector<std::string>{"ip", "port", "mac", "serial", "from"}));
    EXPECT_EQ(rows[1], (std::vector<std::string>{"127.0.0.2", "9600", "02:00:00:52:46:0a", "SIM-A",
                                                 "127.0.0.2"}));
    EXPECT_EQ(rows[2], (std::vector<std::string>{"127.0.0.3", "9600", "02:00:00:52:46:0b", "SIM-B",
                                                 "127.0.0.3"}));
}

TEST_F(Discover, JsonLinesWithThePortAsANumber) {
    ConsoleProcess log(logPath(), {"--discover", "-t", "1", "--format", "jsonl"});
    EXPECT_EQ(log.wait(15s), 0) << log.error();
    const std::string out = log.output();
    const std::size_t cut = out.find('\n');
    ASSERT_NE(cut, std::string::npos) << out;
    // The second newline must end the text, so there are exactly two lines and both substr calls
    // below get a whole one.
    ASSERT_EQ(out.find('\n', cut + 1), out.size() - 1) << out;
    const auto first = nlohmann::json::parse(out.substr(0, cut));
    const auto second = nlohmann::json::parse(out.substr(cut + 1));
    // Parsed objects are compared, so key order does not matter, but an extra key or a port given
    // as the string "9600" fails.
    EXPECT_EQ(first, nlohmann::json::parse(R"({"ip":"127.0.0.2","port":9600,
        "mac":"02:00:00:52:46:0a","serial":"SIM-A","from":"127.0.0.2"})"));
    EXPECT_EQ(second["serial"], "SIM-B");
    EXPECT_EQ(second["port"], 9600);
}

TEST(LogProcess, DiscoverHearingNobodyFailsWithOneLine) {
    // Without the fixture no simulator runs here. Status 1 sets this failure apart from the usage
    // errors, which end with 2.
    ConsoleProcess log(logPath(), {"--discover", "--duration", "0.3"});
    EXPECT_EQ(log.wait(10s), 1);
    EXPECT_EQ(log.output(), "");
    EXPECT_EQ(log.error().find('\n'), log.error().size() - 1) << log.error();
    EXPECT_NE(log.error().find("no reader"), std::string::npos) << log.error();
}

}  // namespace

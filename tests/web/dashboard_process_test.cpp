// The dashboard in a real browser (tests/web/dashboard_browser.py: headless Chromium driven by
// chromedriver), against rfid-log --http --events serving a simulator that plays known tags,
// all inside this test's network namespace.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "tests/harness/console_process.h"
#include "tests/harness/log_run.h"
#include "tests/harness/sim_process.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;

TEST(Dashboard, InABrowserAgainstTheSimulatorsTags) {
    const std::vector<std::string> epcs = {"300833B2DDD9014000000001", "300833B2DDD9014000000002",
                                           "300833B2DDD9014000000013", "E20000000000000000000001",
                                           "E20000000000000000000002"};
    std::string scenario;
    std::string list;
    for (std::size_t i = 0; i < epcs.size(); ++i) {
        scenario += "0 " + epcs[i] + " enter " + std::to_string(i % 2 + 1) + " -" +
                    std::to_string(45 + 5 * i) + "\n";
        list += (i > 0 ? "," : "") + epcs[i];
    }
    // Still in the field when the simulator is killed.
    scenario += "600 " + epcs[0] + " leave\n";
    TempFile file(scenario);
    SimProcess sim({"--scenario", file.path(), "--rate", "20", "--no-announce"});
    ASSERT_TRUE(sim.listening());
    LogProcess log({"dock-1=127.0.0.1:9600", "-a", "1-2", "--events", "-t", "60", "-o", "none",
                    "--http", "8080"});
    ASSERT_TRUE(log.waitForError("reader dock-1: connected", 10s)) << log.error();

    // Debian's interpreter, which has Debian's selenium.
    ConsoleProcess browser(
        "/usr/bin/python3",
        {RFID_DASHBOARD_SCRIPT, "--url", "http://127.0.0.1:8080/", "--epcs", list, "--sim-pid",
         std::to_string(sim.pid()), "--reader", "dock-1", "--events"});
    const int status = browser.wait(90s);
    EXPECT_EQ(status, 0) << browser.output() << browser.error();
    EXPECT_NE(browser.output().find("PASS"), std::string::npos) << browser.output();
    ::kill(log.pid(), SIGTERM);
    EXPECT_EQ(log.wait(15s), 0) << log.error();
}

}  // namespace

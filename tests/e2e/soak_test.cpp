// A soak: one session in which the simulated reader streams RFID_SOAK_REPORTS tag reports
// (a million in the plain build) as fast as the socket takes them, cut into writes of
// random size. Every report must be counted, in order, and the console's resident memory
// must stay within 1 MiB of what it was after the first thousand reports.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/e2e/e2e_support.h"
#include "tests/harness/sim_process.h"

using namespace std::chrono_literals;

#ifndef RFID_SOAK_REPORTS
#define RFID_SOAK_REPORTS 1000000
#endif

namespace {

// Reads the console's output file once, in pieces, checking that the counts run 1, 2, ...
// without a gap; gives back how many there were (or the first that was out of order).
long long consecutiveTotals(const std::string& text, long long& outOfOrder) {
    long long expected = 1;
    outOfOrder = 0;
    const std::string& label = e2e::kTotalLabel;
    for (auto at = text.find(label); at != std::string::npos; at = text.find(label, at + 1)) {
        const long long total = std::atoll(text.c_str() + at + label.size());
        if (total != expected && outOfOrder == 0) outOfOrder = total;
        expected = total + 1;
    }
    return expected - 1;
}

TEST(Soak, MillionReportsInRandomWritesAllCountedInFlatMemory) {
    constexpr long long kReports = RFID_SOAK_REPORTS;
    SimProcess sim({"--no-announce", "--rate", "0", "--reports", std::to_string(kReports),
                    "--split-writes", "300", "--tags", "200", "--epc-words", "2-8"});
    ASSERT_TRUE(sim.listening()) << sim.error();
    e2e::ConsoleWritingToFile console;
    console.process().write("n 127.0.0.1 1 n 11111111 0\n");

    ASSERT_TRUE(
        e2e::pollUntil([&] { return console.execed() && console.lastTotal() >= 1000; }, 30s, 1ms))
        << console.process().error();
    const long baseline = e2e::statusKb(console.pid(), "VmRSS");
    const long long baselineAt = console.lastTotal();
    ASSERT_GT(baseline, 0);

    long highest = baseline;
    const bool ended = e2e::pollUntil(
        [&] {
            highest = std::max(highest, e2e::statusKb(console.pid(), "VmRSS"));
            return console.lastTotal() >= kReports;
        },
        240s, 20ms);
    const long hwm = e2e::statusKb(console.pid(), "VmHWM");
    ASSERT_TRUE(ended) << "counted " << console.lastTotal() << " of " << kReports;
    ASSERT_TRUE(sim.waitForSummaries("run", 1));
    console.process().write("s 9\n");
    EXPECT_EQ(console.process().wait(), 0);

    const auto run = sim.summaries("run")[0];
    EXPECT_EQ(run.text("end"), "limit");
    EXPECT_EQ(run.number("total"), kReports);
    EXPECT_EQ(console.process().error(), "");
    long long outOfOrder = 0;
    EXPECT_EQ(consecutiveTotals(console.all(), outOfOrder), kReports);
    EXPECT_EQ(outOfOrder, 0);

    std::printf(
        "soak: %lld reports sent, %lld counted; VmRSS %ld kB after %lld reports, "
        "highest sampled %ld kB, VmHWM %ld kB; output %lld bytes\n",
        run.number("total"), console.lastTotal(), baseline, baselineAt, highest, hwm,
        console.size());
    RecordProperty("reports_sent", std::to_string(run.number("total")));
    RecordProperty("rss_baseline_kb", std::to_string(baseline));
    RecordProperty("vmhwm_kb", std::to_string(hwm));
    EXPECT_LE(highest - baseline, 1024);
    EXPECT_LE(hwm - baseline, 1024);
}

}  // namespace

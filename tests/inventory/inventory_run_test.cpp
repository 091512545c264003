// The run and one watchdog pass in-process, with a Client connected to a scripted reader,
// so the exact output and the bytes on the wire can be compared without waiting a second.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <sstream>
#include <string>

#include "demo/inventory.h"
#include "demo/inventory_state.h"
#include "link/client.h"
#include "tests/harness/link_stop.h"
#include "tests/harness/scripted_reader.h"
#include "tests/inventory/output_masks.h"

namespace {

const std::string kStopEcho = "7E,61,73,0D,0A\n";
const std::string kStopBytes = hexBytes("7E 61 73 0D 0A");
const std::string kExitLine = "Enter （s） exit Inventory\n";

timeval now() {
    timeval t{};
    gettimeofday(&t, nullptr);
    return t;
}

void resetRunState() {
    std::lock_guard<std::mutex> lock(inventoryTimeMutex);
    Inventory = 0;
    InventoryStart = {};
    InventoryEnd = {};
    InventoryOvertime = 0;
    InventoryOverRC = 0;
    needStop = false;
}

// A client on its own streams, connected to a reader that records what it receives.
struct Link {
    ScriptedReader reader;
    std::ostringstream out;
    std::ostringstream err;
    Client client{"127.0.0.1", 9600, out, err};

    Link() {
        reader.start();
        EXPECT_TRUE(client.start([](const std::string&) {}));
    }
    ~Link() { EXPECT_TRUE(stopsWhileItsReceiveBlocks(client, 9600)); }
    // The bytes sent so far, once `size` of them have arrived.
    std::string received(std::size_t size) {
        EXPECT_TRUE(reader.waitForReceived(size, std::chrono::seconds(5)));
        return reader.received();
    }
};

TEST(InventoryRun, SendsStartWaitsForSAndStopsOnce) {
    struct Case {
        const char* input;
        const char* rest;  // what the next prompt reads
    };
    const Case cases[] = {
        {" xy s3", "3"},
        {"\nyes 9", " 9"},
        {"S", ""},
        {" abc", ""},  // end of input ends the run as s would
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        resetRunState();
        Inventory = 41;
        Link link;
        std::istringstream in(c.input);
        const timeval before = now();
        runInventory(true, false, 0x01, 10, 7, link.client, in, link.out);
        const timeval after = now();

        std::vector<std::string> seconds;
        EXPECT_EQ(masks::maskNumber(link.out.str(), "", "\n", "<seconds>", seconds),
                  "<seconds>\n7E,61,66,B0,00,01,00,0a,00,07,0D,0A\n" + kStopEcho);
        ASSERT_EQ(seconds.size(), 1u);
        EXPECT_GE(std::stoll(seconds[0]), before.tv_sec);
        EXPECT_LE(std::stoll(seconds[0]), after.tv_sec);
        EXPECT_EQ(link.err.str(), "");

        in.clear();
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.rest);
        const std::string sent = hexBytes("7E 61 66 B0 00 01 00 0A 00 07 0D 0A") + kStopBytes;
        EXPECT_EQ(link.received(sent.size()), sent);

        EXPECT_EQ(Inventory, 0);
        EXPECT_EQ(InventoryOverRC, 7);
        std::lock_guard<std::mutex> lock(inventoryTimeMutex);
        EXPECT_EQ(InventoryStart.tv_sec, std::stoll(seconds[0]));
        // Ending the run with s disarms its time limit.
        EXPECT_EQ(InventoryOvertime, 0);
    }
}

TEST(InventoryRun, LinkDownStillWaitsForS) {
    resetRunState();
    std::ostringstream out;
    std::ostringstream err;
    Client client("127.0.0.1", 9600, out, err);  // never started
    std::istringstream in("x s");
    runInventory(false, false, 0xff, 300, 0, client, in, out);
    std::vector<std::string> seconds;
    EXPECT_EQ(masks::maskNumber(out.str(), "", "\n", "<seconds>", seconds), "<seconds>\n");
    EXPECT_EQ(err.str(), "Client is not running!\nClient is not running!\n");
    EXPECT_EQ(in.peek(), std::char_traits<char>::eof());
}

TEST(WatchdogPass, StopsForCountAndTimeAndLeavesOtherRunsAlone) {
    const std::string stopLines = "#7E,61,73,0D,0A\n" + kExitLine;
    const std::string timeLines = "<elapsed> # 7E,61,73,0D,0A\n" + kExitLine;
    struct Case {
        const char* name;
        bool needStop;
        std::int32_t limit;
        long startedSecondsAgo;
        std::string output;  // the elapsed time masked
        // Six significant digits can print 3.0000004 as 3, so the lower bound is inclusive.
        double minElapsed;
        double maxElapsed;
        std::int32_t limitAfter;
        int stopsSent;
    };
    const Case cases[] = {
        {"idle", false, 0, 100, "", 0, 0, 0, 0},
        {"count limit", true, 0, 0, stopLines, 0, 0, 0, 1},
        {"time limit passed", false, 2, 3, timeLines, 3.0, 3.5, 0, 1},
        {"time limit not yet", false, 10, 3, "", 0, 0, 10, 0},
        {"negative limit", false, -5, 0, timeLines, 0.0, 0.5, 0, 1},
        {"both", true, 1, 2, stopLines + timeLines, 2.0, 2.5, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetRunState();
        Link link;
        {
            std::lock_guard<std::mutex> lock(inventoryTimeMutex);
            InventoryStart = now();
            InventoryStart.tv_sec -= c.startedSecondsAgo;
            InventoryOvertime = c.limit;
        }
        needStop = c.needStop;

        watchdogPass(link.client, link.out);
        const std::string out = link.out.str();
        // A marker behind whatever the pass sent shows that nothing else went out.
        link.client.sendMessage("AA");

        std::vector<double> elapsed;
        EXPECT_EQ(masks::maskElapsed(out, elapsed), c.output);
        for (double seconds : elapsed) {
            EXPECT_GE(seconds, c.minElapsed);
            EXPECT_LT(seconds, c.maxElapsed);
        }
        EXPECT_EQ(link.err.str(), "");
        EXPECT_FALSE(needStop);
        std::string sent;
        for (int i = 0; i < c.stopsSent; ++i) sent += kStopBytes;
        sent += '\xAA';
        EXPECT_EQ(link.received(sent.size()), sent);
        std::lock_guard<std::mutex> lock(inventoryTimeMutex);
        EXPECT_EQ(InventoryOvertime, c.limitAfter);
        if (c.limit != 0) {
            EXPECT_GE(InventoryEnd.tv_sec, InventoryStart.tv_sec + c.startedSecondsAgo);
        }
    }
}

}  // namespace

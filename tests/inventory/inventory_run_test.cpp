// The run and one watchdog pass in-process, with a Client connected to a scripted reader,
// so the exact output and the bytes on the wire can be compared without waiting a second.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <regex>
#include <sstream>
#include <string>

#include "client.h"
#include "inventory.h"
#include "inventory_state.h"
#include "scripted_reader.h"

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

        std::smatch seconds;
        const std::string out = link.out.str();
        ASSERT_TRUE(std::regex_match(out, seconds, std::regex("(\\d+)\n([^]*)")));
        EXPECT_GE(std::stoll(seconds[1]), before.tv_sec);
        EXPECT_LE(std::stoll(seconds[1]), after.tv_sec);
        EXPECT_EQ(seconds[2].str(), "7E,61,66,B0,00,01,00,0a,00,07,0D,0A\n" + kStopEcho);
        EXPECT_EQ(link.err.str(), "");

        in.clear();
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.rest);
        const std::string sent = hexBytes("7E 61 66 B0 00 01 00 0A 00 07 0D 0A") + kStopBytes;
        EXPECT_EQ(link.received(sent.size()), sent);

        EXPECT_EQ(Inventory, 0);
        EXPECT_EQ(InventoryOverRC, 7);
        std::lock_guard<std::mutex> lock(inventoryTimeMutex);
        EXPECT_EQ(InventoryStart.tv_sec, std::stoll(seconds[1]));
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
    EXPECT_TRUE(std::regex_match(out.str(), std::regex("\\d+\n")));
    EXPECT_EQ(err.str(), "Client is not running!\nClient is not running!\n");
    EXPECT_EQ(in.peek(), std::char_traits<char>::eof());
}

TEST(WatchdogPass, StopsForCountAndTimeAndLeavesOtherRunsAlone) {
    struct Case {
        const char* name;
        bool needStop;
        std::int32_t limit;
        long startedSecondsAgo;
        const char* output;  // a pattern
        std::int32_t limitAfter;
        int stopsSent;
    };
    const Case cases[] = {
        {"idle", false, 0, 100, "", 0, 0},
        {"count limit", true, 0, 0, "#7E,61,73,0D,0A\nEnter （s） exit Inventory\n", 0, 1},
        {"time limit passed", false, 2, 3,
         "3(\\.\\d+)? # 7E,61,73,0D,0A\nEnter （s） exit Inventory\n", 0, 1},
        {"time limit not yet", false, 10, 3, "", 10, 0},
        {"negative limit", false, -5, 0, "[0-9.e-]+ # 7E,61,73,0D,0A\nEnter （s） exit Inventory\n",
         0, 1},
        {"both", true, 1, 2,
         "#7E,61,73,0D,0A\nEnter （s） exit Inventory\n"
         "2(\\.\\d+)? # 7E,61,73,0D,0A\nEnter （s） exit Inventory\n",
         0, 2},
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

        EXPECT_TRUE(std::regex_match(out, std::regex(c.output))) << out;
        EXPECT_EQ(link.err.str(), "");
        EXPECT_FALSE(needStop);
        std::string sent;
        for (int i = 0; i < c.stopsSent; ++i) sent += kStopBytes;
        sent += '\xAA';
        EXPECT_EQ(link.received(sent.size()), sent);
        std::lock_guard<std::mutex> lock(inventoryTimeMutex);
        EXPECT_EQ(InventoryOvertime, c.limitAfter);
        if (c.limit != 0) {
            EXPECT_GE(InventoryEnd.tv_sec, InventoryStart.tv_sec);
        }
    }
}

}  // namespace

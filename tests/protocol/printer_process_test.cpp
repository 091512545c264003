// The printer inside the running console: a scripted reader answers the device
// information request and then reports tags, and the transcript shows them decoded.
#include <gtest/gtest.h>

#include "tests/console/transcript.h"
#include "tests/harness/console_process.h"
#include "tests/harness/scripted_reader.h"

using namespace std::chrono_literals;

namespace {

const std::string kSeparatorLine = std::string(66, '-') + "\n";

TEST(PrinterInConsole, TagReportsAfterTheDeviceInformationRequestAreDecoded) {
    ConsoleProcess console(consolePath());
    const std::string deviceInfoShown = transcript::opening() + kSeparatorLine + "\n";

    ScriptedReader reader;
    // Sends are ordered by waiting for the console's output, so that the two messages
    // never reach the console in one receive.
    reader.expect(openingBytes())
        .send(hexBytes("7E 52 64 01 02 03 04 0D 0A"))
        .run([&](int) { console.waitForOutput(deviceInfoShown, 5s); })
        .send(hexBytes("7E 52 54 19 04 30 00 11 22 33 44 55 66 77 88 99 AA BB CC 2D 35 38 40 00 "
                       "0D C6 5E 0D 0A"
                       "7E 52 54 27 01 30 00 11 22 33 44 55 66 77 88 99 AA BB CC 2D 37 31 65 00 "
                       "0D F7 32 00 0C 10 11 12 13 14 15 16 17 18 19 1A 1B 0D 0A"))
        .run([&](int) { console.waitForOutput("Total： 2\n\n", 5s); })
        .send(hexBytes("7E 52 73 0D 0A"));
    reader.start();

    console.write("n 127.0.0.1\n");
    ASSERT_TRUE(console.waitForOutput(transcript::menu()));
    console.write("9\n");

    EXPECT_EQ(console.wait(), 0);
    EXPECT_EQ(console.output(),
              transcript::question() + transcript::addressPrompt() + deviceInfoShown +
                  kSeparatorLine +
                  "ANTENNA：3\tPC：3000\tRSSI : -58\tPHASE : 180\tFREQUENCY : 902.75\n"
                  "EPC:112233445566778899AABBCC\t\tTotal： 1\n"
                  "ANTENNA：1\tPC：3000\tTID ：101112131415161718191A1B\tRSSI : -71\tPHASE : "
                  "284.062\tFREQUENCY : 915.25\n"
                  "EPC:112233445566778899AABBCC\t\tTotal： 2\n"
                  "\n" +
                  kSeparatorLine + "Received from reader: 7e 52 73 0d 0a \n" + transcript::menu() +
                  "Disconnected\n");
    EXPECT_EQ(console.error(), "");
    EXPECT_TRUE(reader.finished()) << reader.failure();
    ASSERT_TRUE(reader.waitForPeerClose());
    EXPECT_EQ(reader.received(), openingBytes());
}

}  // namespace

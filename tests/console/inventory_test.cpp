// Inventory runs through the whole console: the dialogue on scripted standard input, the
// commands the scripted reader receives, the watchdog's lines and the wait for s.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "tests/console/transcript.h"
#include "tests/harness/console_process.h"
#include "tests/harness/scripted_reader.h"
#include "tests/inventory/output_masks.h"

using namespace std::chrono_literals;

namespace {

const std::string kStopEcho = "7E,61,73,0D,0A\n";
const std::string kStopBytes = hexBytes("7E 61 73 0D 0A");
const std::string kDeviceInfoBytes = hexBytes("7E 72 64 0D 0A");
// Shown when the watchdog has stopped a run. The brackets are full-width characters and are
// matched byte for byte, so they must not be replaced by ASCII ones.
const std::string kExitLine = "Enter （s） exit Inventory\n";
const std::string kAntennaError =
    "Invalid input. Please input a sequence of  0 and 1 with a length of 8.\n";

// The dialogue up to the antenna string, after the screen was cleared.
std::string dialogue() {
    // No newline stands between a question and what follows, because typed answers are not part of
    // the console's output. A rejected antenna string leaves the dialogue at exactly this point.
    return "Enter （s） Stop Inventory\n-------------------------------\nTID Enabled（y/n） "
           "Please enter a sequence of 0 and 1 with a length of 8 to control the on/off states "
           "of 8 antennas (1-on,0-off):";
}

// From menu code 1 to the start command's echo; the start time's seconds are masked.
std::string runStart(const std::string& startEcho) {
    // Stops after the echo of the start command; the caller appends whatever ends the run, whether
    // a stop echo, tag reports or the watchdog's lines.
    return transcript::clear() + dialogue() +
           "Please input the elapsed time of the inventory(Unit:s):<seconds>\n" + startEcho + "\n";
}

// The console's output with the start time's seconds masked, each checked against the
// wall clock of the test.
std::string maskSeconds(const std::string& output, std::time_t from) {
    // Taken after the output is complete, so every start time must lie between `from` and `to`,
    // both included. That allows for a run starting in the same second as the test.
    const std::time_t to = std::time(nullptr);
    std::vector<std::string> seconds;
    std::string masked = masks::maskNumber(output, "(Unit:s):", "\n", "<seconds>", seconds);
    for (const auto& value : seconds) {
        // EXPECT rather than ASSERT: a wrong time is reported and the masked text still goes on to
        // be compared.
        EXPECT_GE(std::stoll(value), from);
        EXPECT_LE(std::stoll(value), to);
    }
    return masked;
}

// Four runs in one session, each ended by s, so that a setting carried over from one run to the
// next would show in the later commands.
TEST(Inventory, SendsTheCommandTheAnswersAskForRunAfterRun) {
    struct Run {
        const char* answers;
        const char* echo;
    };
    // Only a small y turns the TID on (B0), a capital Y gives C0. The first antenna digit is the
    // lowest bit, so 10000000 becomes 01 and 00000001 becomes 80. The time takes two bytes, high
    // byte first: 300 is 01,2c. Of 30s the leading digits count (1e), abc gives 0, and 65536
    // leaves 00,00 in the 16 bits.
    const Run runs[] = {
        {"1 y 10000000 abc s ", "7E,61,66,B0,00,01,00,00,00,00,0D,0A"},
        {"1 Y 00000001 30s s ", "7E,61,66,C0,00,80,00,1e,00,00,0D,0A"},
        {"1 n 11111111 300 s ", "7E,61,66,C0,00,ff,01,2c,00,00,0D,0A"},
        {"1 y 00000000 65536 s ", "7E,61,66,B0,00,00,00,00,00,00,0D,0A"},
    };
    ScriptedReader reader;
    reader.start();
    const std::time_t began = std::time(nullptr);
    ConsoleProcess console(consolePath());
    std::string input = "n 127.0.0.1 ";
    std::string expected = transcript::untilFirstMenu();
    std::string sent = openingBytes();
    for (const auto& run : runs) {
        input += run.answers;
        expected += runStart(run.echo) + kStopEcho + transcript::menu();
        // The bytes are taken from the echo itself, so the test also proves that the console shows
        // what it sends. The case of the hex digits matters only in the text.
        sent += hexBytes(run.echo) + kStopBytes;
    }
    // Every answer of every run typed ahead on one line.
    console.write(input + "9\n");

    EXPECT_EQ(console.wait(), 0);
    EXPECT_EQ(maskSeconds(console.output(), began), expected + "Disconnected\n");
    EXPECT_EQ(console.error(), "");
    ASSERT_TRUE(reader.waitForPeerClose());
    EXPECT_EQ(reader.received(), sent);
}

// Five strings are turned down: one with seven digits, two with nine, one holding a 2 and one
// holding a letter. The time is never asked for after a rejection, which is why the word that
// follows reaches the menu.
TEST(Inventory, RejectedAntennaStringsReturnToTheMenuWithoutARun) {
    ScriptedReader reader;
    reader.start();
    ConsoleProcess console(consolePath());
    // The word after a rejected string is read by the menu, not by another question.
    console.write(
        "n 127.0.0.1 1 n 1000000 a 1 y 100000000 1 n 10000002 1 n 1000a000 1 Y 111111111 9\n");

    EXPECT_EQ(console.wait(), 0);
    using namespace transcript;
    // A rejected round ends in the menu without the time question or any echo.
    const std::string rejected = clear() + dialogue() + menu();
    EXPECT_EQ(console.output(), untilFirstMenu() + rejected + clear() +
                                    "Successfully received command：A\n" + menu() + rejected +
                                    rejected + rejected + rejected + "Disconnected\n");
    std::string errors;
    // One message for each of the five rejected strings.
    for (int i = 0; i < 5; ++i) errors += kAntennaError;
    EXPECT_EQ(console.error(), errors);
    ASSERT_TRUE(reader.waitForPeerClose());
    // No start command, and no stop command either, since no run was begun.
    EXPECT_EQ(reader.received(), openingBytes());
}

struct LimitCase {
    const char* name;
    // The word typed as the answer to the time question.
    const char* runTime;
    const char* echo;
    double minElapsed;  // inclusive: six significant digits can print 2.0000004 as 2
    // Exclusive, unlike the lower bound; it leaves room for a check that comes up to about a
    // second late and for a slow machine.
    double maxElapsed;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// LimitCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class InventoryTimeLimit : public testing::TestWithParam<LimitCase> {};

// The watchdog sends the stop command by itself when the time is up, but the dialogue goes on
// waiting for s. That s sends the command a second time, so the echo and the bytes are both
// expected twice.
TEST_P(InventoryTimeLimit, WatchdogStopsTheRunAndSWillStopItAgain) {
    const LimitCase& c = GetParam();
    ScriptedReader reader;
    reader.start();
    const std::time_t began = std::time(nullptr);
    ConsoleProcess console(consolePath());
    console.write(std::string("n 127.0.0.1 1 n 10000000 ") + c.runTime + "\n");
    // The s must not be typed earlier: it would end the run before the limit, and the watchdog's
    // lines would never come.
    ASSERT_TRUE(console.waitForOutput(kExitLine, 10s));
    console.write("s 9\n");

    EXPECT_EQ(console.wait(), 0);
    std::vector<double> elapsed;
    // Start time and elapsed time differ from run to run, so both are masked before the
    // comparison; the elapsed values are collected for the range checks below.
    const std::string output = masks::maskElapsed(maskSeconds(console.output(), began), elapsed);
    EXPECT_EQ(output, transcript::untilFirstMenu() + runStart(c.echo) + "<elapsed> # " + kStopEcho +
                          kExitLine + kStopEcho + transcript::menu() + "Disconnected\n");
    // ASSERT, because the next lines read elapsed[0].
    ASSERT_EQ(elapsed.size(), 1u);
    EXPECT_GE(elapsed[0], c.minElapsed);
    EXPECT_LT(elapsed[0], c.maxElapsed);
    EXPECT_EQ(console.error(), "");
    ASSERT_TRUE(reader.waitForPeerClose());
    EXPECT_EQ(reader.received(), openingBytes() + hexBytes(c.echo) + kStopBytes + kStopBytes);
}

// The last argument makes the case name part of the test name, so names must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Limits, InventoryTimeLimit,
    testing::Values(
        // A check about once a second: stopped after 2 s, before about 3.
        LimitCase{"TwoSeconds", "2", "7E,61,66,C0,00,01,00,02,00,00,0D,0A", 2.0, 3.5},
        // Negative: already passed at the first check.
        LimitCase{"MinusFive", "-5", "7E,61,66,C0,00,01,00,fb,00,00,0D,0A", 0.0, 1.5}),
    [](const testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

// The s is typed ahead and ends the run well before its limit of one second. The limit must be
// dropped along with the run: no watchdog line may follow at the menu, and the reader must see a
// single stop command.
TEST(Inventory, RunEndedWithSBeforeItsLimitIsNotStoppedLater) {
    ScriptedReader reader;
    reader.start();
    const std::time_t began = std::time(nullptr);
    ConsoleProcess console(consolePath());
    console.write("n 127.0.0.1 1 n 10000000 1 s\n");
    const std::string afterRun = transcript::untilFirstMenu() +
                                 runStart("7E,61,66,C0,00,01,00,01,00,00,0D,0A") + kStopEcho +
                                 transcript::menu();
    // Waits for echo and menu together, as the menu alone has already been shown once before the
    // run.
    ASSERT_TRUE(console.waitForOutput(kStopEcho + transcript::menu(), 10s));
    // The menu comes a second after the run; the limit would have fired by a second later.
    EXPECT_FALSE(console.waitForOutput(kExitLine, 1500ms));
    console.write("9\n");

    EXPECT_EQ(console.wait(), 0);
    EXPECT_EQ(maskSeconds(console.output(), began), afterRun + "Disconnected\n");
    ASSERT_TRUE(reader.waitForPeerClose());
    EXPECT_EQ(reader.received(),
              openingBytes() + hexBytes("7E 61 66 C0 00 01 00 01 00 00 0D 0A") + kStopBytes);
}

// During a run the input is read letter by letter, not word by word: y and e of "yes" are passed
// over and its s ends the run. A capital S does the same. In "s3" the 3 is left for the menu,
// which then takes the next word as the hex string to send.
TEST(Inventory, AnSInsideAWordEndsTheRunAndTheRestIsReadByTheMenu) {
    ScriptedReader reader;
    reader.start();
    const std::time_t began = std::time(nullptr);
    ConsoleProcess console(consolePath());
    // abc is dropped; the s of yes ends the first run, S the second; the 3 of s3 is a menu code.
    console.write(
        "n 127.0.0.1 1 n 10000000 0 abc yes 1 n 10000000 0 S 1 y 10000000 0 s3 "
        "7E,72,64,0D,0A 9\n");

    EXPECT_EQ(console.wait(), 0);
    using namespace transcript;
    // The two commands differ in the fourth byte alone, C0 without the TID and B0 with it.
    const std::string tidOff = "7E,61,66,C0,00,01,00,00,00,00,0D,0A";
    const std::string tidOn = "7E,61,66,B0,00,01,00,00,00,00,0D,0A";
    EXPECT_EQ(maskSeconds(console.output(), began),
              untilFirstMenu() + runStart(tidOff) + kStopEcho + menu() + runStart(tidOff) +
                  kStopEcho + menu() + runStart(tidOn) + kStopEcho + menu() + clear() +
                  codeThreePrompt() + "7E,72,64,0D,0A\n" + menu() + "Disconnected\n");
    EXPECT_EQ(console.error(), "");
    ASSERT_TRUE(reader.waitForPeerClose());
    EXPECT_EQ(reader.received(), openingBytes() + hexBytes(tidOff) + kStopBytes + hexBytes(tidOff) +
                                     kStopBytes + hexBytes(tidOn) + kStopBytes + kDeviceInfoBytes);
}

// The x is no s, so the run is still on when the input ends. That end must stop the run once and
// then, met again at the menu, close the session.
TEST(Inventory, EndOfInputDuringARunStopsItOnceAndDisconnects) {
    ScriptedReader reader;
    reader.start();
    const std::time_t began = std::time(nullptr);
    ConsoleProcess console(consolePath());
    console.write("n 127.0.0.1 1 n 10000000 30 x");
    console.closeInput();

    // Ten seconds are well short of the run's limit of 30, so a console that sat waiting for the
    // watchdog would fail here.
    EXPECT_EQ(console.wait(10s), 0);
    EXPECT_EQ(maskSeconds(console.output(), began),
              transcript::untilFirstMenu() + runStart("7E,61,66,C0,00,01,00,1e,00,00,0D,0A") +
                  kStopEcho + transcript::menu() + "Disconnected\n");
    EXPECT_EQ(console.error(), "");
    ASSERT_TRUE(reader.waitForPeerClose());
    EXPECT_EQ(reader.received(),
              openingBytes() + hexBytes("7E 61 66 C0 00 01 00 1E 00 00 0D 0A") + kStopBytes);
}

// Expected ahead of the first report after each reset of the count, not between the reports that
// follow it.
const std::string kSeparatorLine = std::string(66, '-') + "\n";
// Field by field: after 7E 52 54, the length 19 is 25 and counts all that follows, CR LF included;
// 04 is antenna 3; 30 00 is the PC; then come 12 EPC bytes, 2D 35 38 as the text -58, phase 40,
// and 00 0D C6 5E, which is 902750 kHz. Phase 40 is 64 of 128 steps and is shown as 180 degrees.
const std::string kTagReport = hexBytes(
    "7E 52 54 19 04 30 00 11 22 33 44 55 66 77 88 99 AA BB CC 2D 35 38 40 00 0D C6 5E 0D 0A");

std::string tagLines(int total) {
    // Only the total changes when the same tag is reported again.
    return "ANTENNA：3\tPC：3000\tRSSI : -58\tPHASE : 180\tFREQUENCY : 902.75\n"
           "EPC:112233445566778899AABBCC\t\tTotal： " +
           std::to_string(total) + "\n";
}

// The count is reset twice: after the first run, so that a late report at the menu is number 1
// again, and at the second run, whose first report is 1 as well and not 2.
TEST(Inventory, TagReportsAreCountedFromOneAfterEachReset) {
    const std::string startEcho = "7E,61,66,C0,00,01,00,00,00,00,0D,0A";
    const std::string start = hexBytes(startEcho);
    const std::time_t began = std::time(nullptr);
    ConsoleProcess console(consolePath());
    // Declared after the console on purpose: the script's run step uses the console by reference,
    // and the reader, destroyed first, is gone before it. The console can be started this early
    // because it connects only once the address is typed below.
    ScriptedReader reader;
    // Each send waits for the expect before it, so the first two reports fall within the run and
    // the last one within the second run.
    reader.expect(openingBytes())
        .expect(start)
        .send(kTagReport + kTagReport)
        .expect(kStopBytes)
        // A report that comes after the run, once the dialogue has reset the count.
        .run([&](int) { console.waitForOutput(kStopEcho + transcript::menu(), 5s); })
        .send(kTagReport)
        .expect(start)
        .send(kTagReport)
        .expect(kStopBytes);
    reader.start();

    console.write("n 127.0.0.1 1 n 10000000 0\n");
    // Holds the s back until both reports are shown. They arrive in one go, so a single blank line
    // follows the pair.
    ASSERT_TRUE(console.waitForOutput(tagLines(2) + "\n"));
    console.write("s\n");
    const std::string late = transcript::menu() + kSeparatorLine + tagLines(1) + "\n";
    ASSERT_TRUE(console.waitForOutput(late));
    // The lines with total 1 are already in the output, so the next wait searches only from this
    // offset; without it the wait would succeed at once and the s could overtake the report.
    const std::size_t secondRun = console.output().size();
    console.write("1 n 10000000 0\n");
    ASSERT_TRUE(console.waitForOutput(tagLines(1) + "\n", 10s, secondRun));
    console.write("s 9\n");

    EXPECT_EQ(console.wait(), 0);
    EXPECT_EQ(maskSeconds(console.output(), began),
              transcript::untilFirstMenu() + runStart(startEcho) + kSeparatorLine + tagLines(1) +
                  tagLines(2) + "\n" + kStopEcho + late + runStart(startEcho) + kSeparatorLine +
                  tagLines(1) + "\n" + kStopEcho + transcript::menu() + "Disconnected\n");
    EXPECT_EQ(console.error(), "");
    EXPECT_TRUE(reader.finished()) << reader.failure();
    ASSERT_TRUE(reader.waitForPeerClose());
    // The reports, the late one included, draw no answer: the reader sees just the opening bytes
    // and two pairs of start and stop.
    EXPECT_EQ(reader.received(), openingBytes() + start + kStopBytes + start + kStopBytes);
}

}  // namespace

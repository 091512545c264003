// End of standard input at every prompt of the console: none may hang or spin, and each
// ends the way the console decided (no discovery, an empty address, the end of the menu,
// an empty command, a rejected antenna string, a run ended as if s had been typed). An
// empty address is a failed connection, status 1; every other end is status 0.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "tests/console/transcript.h"
#include "tests/e2e/e2e_support.h"
#include "tests/harness/console_process.h"
#include "tests/harness/scripted_reader.h"

using namespace std::chrono_literals;

namespace {

const std::string kAntennaError =
    "Invalid input. Please input a sequence of  0 and 1 with a length of 8.\n";

struct EndCase {
    const char* name;
    const char* input;  // all the operator typed before the end of input
    bool connects;
    std::string output;  // the start time's seconds masked
    std::string error;
    std::string sent;  // bytes the reader received after the opening commands
    int status;        // 1 where the connection failed, 0 where the console disconnected
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class EndOfInput : public testing::TestWithParam<EndCase> {};

TEST_P(EndOfInput, AtThisPromptEndsTheConsoleWithoutHanging) {
    const EndCase& c = GetParam();
    ScriptedReader reader;
    if (c.connects) reader.start();
    const std::time_t began = std::time(nullptr);
    ConsoleProcess console(consolePath());
    console.write(c.input);
    console.closeInput();

    // Within its own pauses (at most 3 s of start-up and 1 s after an action): a wait for
    // input that spun or blocked would be killed at the time-out and give -1.
    EXPECT_EQ(console.wait(15s), c.status);
    std::vector<std::string> seconds;
    EXPECT_EQ(masks::maskNumber(console.output(), "(Unit:s):", "\n", "<seconds>", seconds),
              c.output);
    for (const auto& value : seconds) {
        EXPECT_GE(std::stoll(value), began);
        EXPECT_LE(std::stoll(value), std::time(nullptr));
    }
    EXPECT_EQ(console.error(), c.error);
    if (c.connects) {
        EXPECT_TRUE(reader.waitForPeerClose());
        EXPECT_EQ(reader.received(), openingBytes() + hexBytes(c.sent));
    }
}

using namespace transcript;

const std::string kRefused = question() + addressPrompt() + "Connection failed\n";

INSTANTIATE_TEST_SUITE_P(
    Prompts, EndOfInput,
    testing::Values(
        // No word at the question: no discovery; none at the address: an empty one.
        EndCase{"DiscoveryQuestion", "", false, kRefused, "Invalid server IP address!\n", "", 1},
        EndCase{"Address", "n", false, kRefused, "Invalid server IP address!\n", "", 1},
        EndCase{"Menu", "n 127.0.0.1", true, untilFirstMenu() + "Disconnected\n", "", "", 0},
        // An empty command: echoed as an empty line, nothing sent.
        EndCase{"CodeThreePrompt", "n 127.0.0.1 3", true,
                untilFirstMenu() + clear() + codeThreePrompt() + "\n" + menu() + "Disconnected\n",
                "", "", 0},
        // An empty antenna string is rejected; the menu then meets the end as well.
        EndCase{"TidQuestion", "n 127.0.0.1 1", true,
                untilFirstMenu() + clear() + e2e::dialogue() + menu() + "Disconnected\n",
                kAntennaError, "", 0},
        EndCase{"AntennaPrompt", "n 127.0.0.1 1 y", true,
                untilFirstMenu() + clear() + e2e::dialogue() + menu() + "Disconnected\n",
                kAntennaError, "", 0},
        // An empty run time is 0; the wait for s then ends at once, as if s had come.
        EndCase{"RunTimePrompt", "n 127.0.0.1 1 y 10000000", true,
                untilFirstMenu() + e2e::runStart("7E,61,66,B0,00,01,00,00,00,00,0D,0A") +
                    e2e::kStopEcho + menu() + "Disconnected\n",
                "", "7E 61 66 B0 00 01 00 00 00 00 0D 0A 7E 61 73 0D 0A", 0},
        EndCase{"WaitForS", "n 127.0.0.1 1 n 11111111 0 x y z", true,
                untilFirstMenu() + e2e::runStart("7E,61,66,C0,00,ff,00,00,00,00,0D,0A") +
                    e2e::kStopEcho + menu() + "Disconnected\n",
                "", "7E 61 66 C0 00 FF 00 00 00 00 0D 0A 7E 61 73 0D 0A", 0}),
    [](const testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

}  // namespace

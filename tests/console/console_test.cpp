// The console as a process: scripted standard input, a scripted reader on 127.0.0.1:9600,
// and the exact output, error output, exit status and bytes the reader received.
#include <gtest/gtest.h>

#include "tests/console/transcript.h"
#include "tests/harness/console_process.h"
#include "tests/harness/scripted_reader.h"

using namespace std::chrono_literals;

namespace {

// What menu code 2 sends. The console echoes the same bytes as comma-separated hex.
const std::string kStop = hexBytes("7E 61 73 0D 0A");
// Typed by hand after menu code 3 in these tests; the console also sends it while starting up.
const std::string kDeviceInfo = hexBytes("7E 72 64 0D 0A");

// The shortest whole session: n to the first question, the address, then 9 to leave. Output and
// error output are compared in full, so one extra character on either fails the test.
TEST(Console, StartsUpSendsTheOpeningCommandsAndDisconnects) {
    ScriptedReader reader;
    reader.expect(openingBytes());
    reader.start();
    ConsoleProcess console(consolePath());
    console.write("n\n127.0.0.1\n9\n");

    EXPECT_EQ(console.wait(), 0);
    EXPECT_EQ(console.output(), transcript::untilFirstMenu() + "Disconnected\n");
    EXPECT_EQ(console.error(), "");
    EXPECT_TRUE(reader.finished()) << reader.failure();
    // Waits for the close before reading received(): the process may have exited while its last
    // bytes are still on their way to the reader.
    ASSERT_TRUE(reader.waitForPeerClose());
    EXPECT_EQ(reader.received(), openingBytes());
}

// Word by word: "no" and the address start the session, 2 sends the stop command, each 3 takes the
// next word as hex to send, and 1a, a and 01 are no menu codes, so they are only echoed, in
// capitals. 01 is not taken for 1, which would open the inventory dialogue.
TEST(Console, ServesEveryMenuCode) {
    ScriptedReader reader;
    reader.start();
    ConsoleProcess console(consolePath());
    // Answers typed ahead on one line are taken one word at a time.
    console.write("no 127.0.0.1 2 3 7E,72,64,0D,0A 3 G1,00 1a a 01 9\n");

    EXPECT_EQ(console.wait(), 0);
    using namespace transcript;
    const std::string expected = untilFirstMenu() +                       //
                                 clear() + "7E,61,73,0D,0A\n" + menu() +  //
                                 clear() + codeThreePrompt() + "7E,72,64,0D,0A\n" + menu() +
                                 clear() + codeThreePrompt() + "G1,00\n" + menu() +  //
                                 clear() + "Successfully received command：1A\n" + menu() +
                                 clear() + "Successfully received command：A\n" + menu() + clear() +
                                 "Successfully received command：01\n" + menu() + "Disconnected\n";
    EXPECT_EQ(console.output(), expected);
    // G1,00 is echoed like a good string; only the error output tells that it was refused.
    EXPECT_EQ(console.error(), "Not a hex string, nothing sent!\n");
    ASSERT_TRUE(reader.waitForPeerClose());
    // The stop command and the device request are all that follows the opening bytes, so neither
    // G1,00 nor the unknown codes reached the reader.
    EXPECT_EQ(reader.received(), openingBytes() + kStop + kDeviceInfo);
}

// The input ends right behind the 2, without a newline. The 2 must still be served, and the end of
// input then acts as a 9 would, with exit status 0.
TEST(Console, EndOfInputAtTheMenuDisconnects) {
    ScriptedReader reader;
    reader.start();
    ConsoleProcess console(consolePath());
    console.write("n 127.0.0.1 2");
    console.closeInput();

    EXPECT_EQ(console.wait(), 0);
    EXPECT_EQ(console.output(), transcript::untilFirstMenu() + transcript::clear() +
                                    "7E,61,73,0D,0A\n" + transcript::menu() + "Disconnected\n");
    ASSERT_TRUE(reader.waitForPeerClose());
    EXPECT_EQ(reader.received(), openingBytes() + kStop);
}

// Each case gets a fresh process and no reader is started, so the one well-formed address is
// refused by the system. The others fail before any connection: names are not looked up, each
// number must fit a byte, and the short form 127.0.1, which some parsers accept, is turned down.
TEST(Console, ConnectionFailures) {
    struct Case {
        const char* input;
        const char* error;
    };
    const Case cases[] = {
        {"n 127.0.0.1\n", "Failed to connect to server!\n"},  // nobody listens
        {"n localhost\n", "Invalid server IP address!\n"},
        {"n 300.1.1.1\n", "Invalid server IP address!\n"},
        {"n 127.0.1\n", "Invalid server IP address!\n"},
        {"n", "Invalid server IP address!\n"},  // end of input: an empty address
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        ConsoleProcess console(consolePath());
        console.write(c.input);
        console.closeInput();
        // A failed connection is a failed job: status 1, the texts as ever.
        EXPECT_EQ(console.wait(), 1);
        EXPECT_EQ(console.output(),
                  transcript::question() + transcript::addressPrompt() + "Connection failed\n");
        EXPECT_EQ(console.error(), c.error);
    }
}

// Losing the reader does not end the console. Code 2 then clears the screen and shows the menu
// again without an echo, as nothing was sent, and 9 still leaves with status 0.
TEST(Console, ReaderClosingTheConnectionLeavesTheMenuServing) {
    ScriptedReader reader;
    reader.expect(openingBytes()).close();
    reader.start();
    ConsoleProcess console(consolePath());
    console.write("n 127.0.0.1\n");
    // Both waits come before the 2 is typed, or it could go out before the console had noticed the
    // close. They watch different streams, so neither stands in for the other.
    ASSERT_TRUE(console.waitForError("Server disconnected!\n"));
    ASSERT_TRUE(console.waitForOutput(transcript::menu()));
    console.write("2\n9\n");

    EXPECT_EQ(console.wait(), 0);
    EXPECT_EQ(console.output(), transcript::untilFirstMenu() + transcript::clear() +
                                    transcript::menu() + "Disconnected\n");
    EXPECT_EQ(console.error(), "Server disconnected!\nClient is not running!\n");
}

// The reader's three bytes are shown with blanks between them, the console's own commands with
// commas, which tells the two directions apart in the expected output.
TEST(Console, BytesThatCanNeverBecomeAFrameAreShownAndReported) {
    ScriptedReader reader;
    // An unframed answer to the opening command, sent before the device information request.
    reader.expect(hexBytes("C0 00 00 00 00 01")).send(hexBytes("C0 01 80"));
    reader.start();
    ConsoleProcess console(consolePath());
    console.write("n 127.0.0.1\n");
    // Holds the 9 back until startup is over, so that the reader's bytes come in before the
    // console is told to leave.
    ASSERT_TRUE(console.waitForOutput(transcript::menu()));
    console.write("9\n");

    EXPECT_EQ(console.wait(), 0);
    EXPECT_EQ(console.output(), transcript::question() + transcript::addressPrompt() +
                                    "Connection succeeded\nC0,00,00,00,00,01\nC0 01 80 "
                                    "7E,72,64,0D,0A\n" +
                                    transcript::menu() + "Disconnected\n");
    EXPECT_EQ(console.error(), "Received incomplete or corrupted message.\n");
}

}  // namespace

namespace {

TEST(Console, AnswersHelpAndVersionAndRefusesAnyOtherArgument) {
    ConsoleProcess version(consolePath(), {"--version"});
    EXPECT_EQ(version.wait(10s), 0);
    // rfind with position 0 matches only at the very start, so this is a prefix test. It also
    // rules out empty output, for which the next check would pass, both sides being npos.
    EXPECT_EQ(version.output().rfind("rfid-console ", 0), 0u) << version.output();
    // The first newline is the last character: exactly one line.
    EXPECT_EQ(version.output().find('\n'), version.output().size() - 1);
    EXPECT_EQ(version.error(), "");

    ConsoleProcess help(consolePath(), {"--help"});
    EXPECT_EQ(help.wait(10s), 0);
    EXPECT_EQ(help.output().rfind("Usage: rfid-console", 0), 0u) << help.output();
    EXPECT_NE(help.output().find("--version"), std::string::npos);
    EXPECT_EQ(help.error(), "");

    // Two options that are good alone are refused together, and so is an address, which belongs to
    // the dialogue. Status 2 sets a wrong call apart from the 1 of a failed connection.
    const std::vector<std::vector<std::string>> refused = {
        {"127.0.0.1"}, {"-h"}, {"--help", "--version"}, {"--verbose"}};
    for (const auto& args : refused) {
        SCOPED_TRACE(testing::PrintToString(args));
        ConsoleProcess console(consolePath(), args);
        // Should the dialogue start after all, it meets the end of input at once, and the test
        // fails on its checks instead of waiting for an answer.
        console.closeInput();
        EXPECT_EQ(console.wait(10s), 2);
        // Nothing of the dialogue: the first prompt never shows.
        EXPECT_EQ(console.output(), "");
        const std::string err = console.error();
        EXPECT_EQ(err.rfind("rfid-console: ", 0), 0u) << err;
        EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    }
}

}  // namespace

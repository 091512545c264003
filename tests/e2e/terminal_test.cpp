// The console in a real terminal: tmux runs it (with the real `clear`) against the
// simulated reader, keys are typed with send-keys and the screen is read with
// capture-pane, so the test sees what a person sees: where the screen was cleared, the
// menu with its full-width punctuation, and tag lines laid out on the terminal's tab stops.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/harness/sim_process.h"
#include "tests/harness/tmux_session.h"

using namespace std::chrono_literals;

namespace {

// The console's tmux server; its one session is "e2e".
class Tmux : public TmuxSession {
  public:
    Tmux() : TmuxSession("rfid-e2e") {}
};

// Display width of UTF-8 text as the terminal lays it out: full-width forms take two
// columns, everything else here one.
std::size_t columns(const std::string& text) {
    std::size_t width = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            ++width;
            ++i;
            continue;
        }
        const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
        unsigned codePoint = byte & (length == 3 ? 0x0F : length == 2 ? 0x1F : 0x07);
        for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
            codePoint = codePoint << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        width += (codePoint >= 0x3000 && codePoint <= 0x30FF) ||
                         (codePoint >= 0xFF00 && codePoint <= 0xFF60)
                     ? 2
                     : 1;
        i += length;
    }
    return width;
}

// The screen column at which `label` begins in `line`, or -1.
long columnOf(const std::string& line, const std::string& label) {
    const auto at = line.find(label);
    return at == std::string::npos ? -1 : static_cast<long>(columns(line.substr(0, at)));
}

// What the terminal shows for a line of tabs and text: tab stops every eight columns.
std::string onScreen(const std::string& line) {
    std::string shown;
    std::size_t width = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\t') {
            const std::size_t next = (width / 8 + 1) * 8;
            shown.append(next - width, ' ');
            width = next;
            continue;
        }
        const std::size_t begin = i;
        while (i + 1 < line.size() && line[i + 1] != '\t') ++i;
        const std::string piece = line.substr(begin, i - begin + 1);
        shown += piece;
        width += columns(piece);
    }
    return shown;
}

TEST(Terminal, APersonSeesTheMenuTheClearedScreenAndTheTagLines) {
    if (std::system("command -v tmux >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tmux is not installed";
    SimProcess sim({"--no-announce", "--rate", "4", "--tags", "3"});
    ASSERT_TRUE(sim.listening()) << sim.error();
    Tmux tmux;
    // screen's terminal description ships with every ncurses; `clear` needs one. A shell
    // in the pane runs the console and then shows its exit status (tmux's own account of
    // a pane's end is not dependable when the console runs under a sanitizer).
    tmux.run({"start-server", ";", "set", "-g", "default-terminal", "screen", ";", "new-session",
              "-d", "-x", "200", "-y", "60", "-s", "e2e", "/bin/sh", "-c",
              "\"$0\"; echo \"exit status $?\"; exec sleep 60", consolePath()});
    ASSERT_TRUE(tmux.screenShows("Search for online devices？（y/n）")) << tmux.run({"ls"});

    tmux.type("n");
    ASSERT_TRUE(tmux.screenShows("Please input the IP address:"));
    tmux.type("127.0.0.1");
    ASSERT_TRUE(tmux.screenShows("Please enter the instruction code:"));
    {
        // Typed answers are echoed by the terminal behind their prompts.
        const std::vector<std::string> expected = {
            onScreen("Search for online devices？（y/n） n"),
            "",
            "",
            "",
            "",
            onScreen(transcript::kStars),
            onScreen("\t\tPlease input the IP address:127.0.0.1"),
            "Connection succeeded",
            "C0,00,00,00,00,01",
            "7E,72,64,0D,0A",
            e2e::kSeparatorLine.substr(0, 66),
            "",
            onScreen(transcript::kStars),
            onScreen("\t\t1） \t\tInventory"),
            onScreen("\t\t2） \t\tStop Inventory"),
            onScreen("\t\t3） \t\tCommand"),
            onScreen("\t\t9） \t\tDisconnect"),
            onScreen(transcript::kStars),
            onScreen("\t\tPlease enter the instruction code:"),
        };
        auto shown = tmux.screen();
        ASSERT_GE(shown.size(), expected.size());
        shown.resize(expected.size());
        EXPECT_EQ(shown, expected);
        // The menu's digits, full-width parentheses and labels stand in columns.
        EXPECT_EQ(columnOf(shown[13], "1）"), 16);
        EXPECT_EQ(columnOf(shown[13], "Inventory"), 32);
    }

    tmux.type("1");
    ASSERT_TRUE(tmux.screenShows("TID Enabled（y/n）"));
    tmux.type("y");
    ASSERT_TRUE(tmux.screenShows("(1-on,0-off):"));
    tmux.type("10100000");
    ASSERT_TRUE(tmux.screenShows("(Unit:s):"));
    tmux.type("0");
    ASSERT_TRUE(tmux.screenShows("Total： 3"));
    {
        const auto shown = tmux.screen();
        ASSERT_GE(shown.size(), 8u);
        // The real clear emptied the screen: the dialogue begins on its first line.
        EXPECT_EQ(shown[0], "Enter （s） Stop Inventory");
        EXPECT_EQ(shown[1], "-------------------------------");
        EXPECT_EQ(shown[2], "TID Enabled（y/n） y");
        EXPECT_EQ(shown[3],
                  "Please enter a sequence of 0 and 1 with a length of 8 to control the on/off "
                  "states of 8 antennas (1-on,0-off):10100000");
        EXPECT_EQ(shown[4], "Please input the elapsed time of the inventory(Unit:s):0");
        EXPECT_EQ(shown[5].find_first_not_of("0123456789"), std::string::npos) << shown[5];
        EXPECT_EQ(shown[6], "7E,61,66,B0,00,05,00,00,00,00,0D,0A");
        long expectedTotal = 1;
        // The first three reports only: they were on the screen before it was captured,
        // while a later one may still be half drawn.
        for (std::size_t i = 7; i + 1 < shown.size() && expectedTotal <= 3; ++i) {
            const std::string& line = shown[i];
            if (line.rfind("ANTENNA：", 0) != 0) continue;
            SCOPED_TRACE(line);
            // Antennas 1 and 3 only, with TID; every field on a tab stop of the terminal.
            EXPECT_TRUE(line.rfind("ANTENNA：1", 0) == 0 || line.rfind("ANTENNA：3", 0) == 0);
            EXPECT_EQ(columnOf(line, "PC："), 16);
            EXPECT_EQ(columnOf(line, "TID ：E2"), 32);
            for (const char* label : {"RSSI : ", "PHASE : ", "FREQUENCY : "}) {
                const long column = columnOf(line, label);
                EXPECT_GT(column, 32) << label;
                EXPECT_EQ(column % 8, 0) << label;
            }
            const std::string& epc = shown[i + 1];
            EXPECT_EQ(epc.rfind("EPC:", 0), 0u) << epc;
            EXPECT_EQ(columnOf(epc, "Total： "), 40) << epc;
            const auto total = epc.find("Total： ");
            ASSERT_NE(total, std::string::npos) << epc;
            EXPECT_EQ(epc.substr(total + std::string("Total： ").size()),
                      std::to_string(expectedTotal++));
        }
        EXPECT_EQ(expectedTotal, 4);
    }

    tmux.type("s");
    // The stop goes out and the menu comes back below everything else.
    ASSERT_TRUE(e2e::pollUntil(
        [&] {
            auto shown = tmux.screen();
            while (!shown.empty() && shown.back().empty()) shown.pop_back();
            bool stopped = false;
            for (const auto& line : shown) stopped = stopped || line == "7E,61,73,0D,0A";
            return stopped && !shown.empty() &&
                   shown.back() == onScreen("\t\tPlease enter the instruction code:");
        },
        10s, 50ms));
    tmux.type("9");
    ASSERT_TRUE(tmux.screenShows("Disconnected"));
    EXPECT_TRUE(tmux.screenShows("exit status 0")) << tmux.run({"capture-pane", "-p", "-t", "e2e"});
    EXPECT_EQ(sim.terminate(), 0);
    const auto runs = sim.summaries("run");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].text("end"), "stop");
}

}  // namespace

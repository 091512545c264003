// rfid-log --view as a person uses it: in a real terminal (tmux on a private socket, a shell
// in the pane), against rfid-sim in the test's own network namespace, keys typed with
// send-keys and the screen read with capture-pane.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/harness/broker_process.h"
#include "tests/harness/console_process.h"
#include "tests/harness/log_run.h"
#include "tests/harness/sim_process.h"
#include "tests/harness/tmux_session.h"
#include "tests/support/test_support.h"
#include "tests/view/view_table.h"

using namespace std::chrono_literals;

namespace {

// The tag table as the screen shows it: the column heads and the rows' cells (the bar's '#'
// and the EPC head's "8 of 30" note are no cells).
struct Table : ViewTable {
    std::vector<std::string> lines;  // the whole screen

    bool found() const { return !heads.empty(); }
    long column(const std::string& name) const {
        const auto it = std::find(heads.begin(), heads.end(), name);
        return it == heads.end() ? -1 : it - heads.begin();
    }
    std::vector<std::string> cells(const std::string& name) const {
        std::vector<std::string> out;
        const long at = column(name);
        for (const auto& row : rows) {
            if (at >= 0 && static_cast<std::size_t>(at) < row.size()) {
                out.push_back(row[static_cast<std::size_t>(at)]);
            }
        }
        return out;
    }
    // The figure behind `label` in the header ("reads 600"); -1 when not shown.
    long long figure(const std::string& label) const {
        for (std::size_t i = 0; i < lines.size() && lines[i].rfind("EPC", 0) != 0; ++i) {
            const auto w = words(lines[i]);
            for (std::size_t k = 0; k + 1 < w.size(); ++k) {
                if (w[k] == label) return std::atoll(w[k + 1].c_str());
            }
        }
        return -1;
    }
    const std::string& keyLine() const { return lines.back(); }
};

// A terminal's capture pads the screen with blank lines below the keys; a line of nothing
// but the bar's '#' ends the table too.
Table readTable(const std::vector<std::string>& screen) {
    Table table;
    table.lines = screen;
    while (!table.lines.empty() && table.lines.back().empty()) table.lines.pop_back();
    static_cast<ViewTable&>(table) = readViewTable(table.lines);
    const auto end = std::find_if(table.rows.begin(), table.rows.end(),
                                  [](const auto& cells) { return cells.empty(); });
    table.rows.erase(end, table.rows.end());
    return table;
}

class ViewProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tmux";
        ASSERT_TRUE(dir_.made());
    }

    // A shell in a 200x50 terminal whose type has colours.
    void startShell(int width = 200, int height = 50) {
        tmux_.run({"start-server", ";", "set", "-g", "default-terminal", "screen", ";",
                   "new-session", "-d", "-x", std::to_string(width), "-y", std::to_string(height),
                   "-s", tmux_.session(), "/bin/sh"});
        ASSERT_TRUE(pollUntil([&] { return !tmux_.screenText().empty(); }, 10s));
        // A prompt of our own, so that the test knows when the shell waits.
        tmux_.type("PS1='ready> '");
        ASSERT_TRUE(tmux_.screenShows("ready> "));
    }
    // rfid-log in the shell, its exit status shown once it ends.
    void runLogger(const std::string& arguments, const std::string& environment = "") {
        tmux_.type(environment + logPath() + " " + arguments + "; echo \"exit status $?\"");
    }
    Table table() const { return readTable(tmux_.screen()); }
    // Polls the screen until `done` holds for its table.
    bool tableShows(const std::function<bool(const Table&)>& done,
                    std::chrono::milliseconds timeout = 10s) const {
        return pollUntil([&] { return done(table()); }, timeout, 20ms);
    }
    void press(const std::string& key) const { tmux_.run({"send-keys", "-t", "e2e", "-l", key}); }
    // The shell's terminal modes, before the view takes the terminal and after it gave it back.
    void recordModes() { tmux_.type("stty -g >" + dir_.file("before")); }
    void expectModesAsRecorded() {
        tmux_.type("stty -g >" + dir_.file("after"));
        ASSERT_TRUE(pollUntil(
            [&] {
                std::ifstream after(dir_.file("after"));
                std::string line;
                return std::getline(after, line) && !line.empty();
            },
            10s));
        std::ifstream before(dir_.file("before")), after(dir_.file("after"));
        std::string modesBefore, modesAfter;
        std::getline(before, modesBefore);
        std::getline(after, modesAfter);
        EXPECT_FALSE(modesBefore.empty());
        EXPECT_EQ(modesAfter, modesBefore);
    }

    TempDir dir_{"rfid-view"};
    TmuxSession tmux_{"rfid-view"};
};

TEST_F(ViewProcess, RowsAndCountsMatchTheSimulatorAndTheRecordsWithoutColours) {
    SimProcess sim({"--no-announce", "--tags", "5", "--rate", "3000", "--reports", "600"});
    ASSERT_TRUE(sim.listening()) << sim.error();
    startShell();
    const std::string records = dir_.file("reads.csv");
    // vt100 has no colours: the screen is drawn in bold, dim and reverse only.
    runLogger("--view -a 1-4 -o " + records + " 127.0.0.1", "TERM=vt100 ");
    ASSERT_TRUE(sim.waitForSummaries("run", 1)) << sim.error();
    const auto run = sim.summaries("run").at(0);
    ASSERT_EQ(run.number("total"), 600);

    Table shown;
    ASSERT_TRUE(tableShows([&](const Table& t) {
        shown = t;
        long long sum = 0;
        for (const auto& reads : t.cells("READS")) sum += std::atoll(reads.c_str());
        return t.figure("reads") == 600 && sum == 600;
    })) << tmux_.screenText();
    EXPECT_EQ(shown.figure("tags"), static_cast<long long>(shown.rows.size()));
    EXPECT_EQ(shown.figure("malformed"), 0);
    EXPECT_EQ(shown.figure("non-frame"), 0);
    EXPECT_EQ(shown.figure("dropped"), -1) << "no broker, no dropped messages shown";
    ASSERT_EQ(shown.heads, (std::vector<std::string>{"EPC", "READS", "/s", "A1", "A2", "A3", "A4",
                                                     "RSSI", "MEAN", "BEST", "LAST"}));

    // The records of the same run, per EPC and antenna.
    std::map<std::string, std::map<std::string, long long>> logged;
    ASSERT_TRUE(pollUntil([&] { return parseCsvRows(readFile(records)).size() == 601; }, 5s));
    const auto rows = parseCsvRows(readFile(records));
    ASSERT_EQ(rows[0].at(4), "epc");
    for (std::size_t i = 1; i < rows.size(); ++i) {
        ++logged[rows[i].at(4)]["READS"];
        ++logged[rows[i].at(4)]["A" + rows[i].at(2)];
    }
    std::map<std::string, std::map<std::string, long long>> onScreen;
    std::map<std::string, long long> perAntenna;
    for (const auto& row : shown.rows) {
        ASSERT_EQ(row.size(), shown.heads.size());
        auto& counts = onScreen[row[0]];
        counts["READS"] = std::atoll(row[1].c_str());
        for (const char* antenna : {"A1", "A2", "A3", "A4"}) {
            const std::string& cell = row[static_cast<std::size_t>(shown.column(antenna))];
            if (cell != ".") counts[antenna] = std::atoll(cell.c_str());
            perAntenna[antenna] += std::atoll(cell.c_str());
        }
    }
    EXPECT_EQ(onScreen, logged);
    for (int a = 1; a <= 4; ++a) {
        EXPECT_EQ(perAntenna["A" + std::to_string(a)], run.number("ant" + std::to_string(a)))
            << "antenna " << a;
    }

    // Attributes without colours: the heads in reverse video, and no colour anywhere.
    const std::string styled = tmux_.run({"capture-pane", "-p", "-e", "-t", "e2e"});
    std::istringstream styledLines(styled);
    bool reversedHeads = false;
    for (std::string line; std::getline(styledLines, line);) {
        const auto epc = line.find("EPC");
        if (epc == std::string::npos || line.find("READS") == std::string::npos) continue;
        reversedHeads = line.rfind("7m", epc) != std::string::npos;
    }
    EXPECT_TRUE(reversedHeads) << styled;
    for (char colour = '0'; colour <= '7'; ++colour) {
        EXPECT_EQ(styled.find(std::string("\x1b[3") + colour + "m"), std::string::npos) << styled;
    }

    tmux_.press("q");
    ASSERT_TRUE(tmux_.screenShows("exit status 0")) << tmux_.screenText();
    EXPECT_TRUE(sim.waitForError("stop-inventory command")) << sim.error();
}

TEST_F(ViewProcess, SeveralReadersEachHaveTheirAntennasColumnsAndTheBestNamesOne) {
    std::vector<std::unique_ptr<SimProcess>> sims;
    for (const char* address : {"127.0.0.1", "127.0.0.2"}) {
        sims.push_back(std::make_unique<SimProcess>(
            std::vector<std::string>{"--no-announce", "--address", address, "--tags", "4", "--rate",
                                     "2000", "--reports", "300"}));
        ASSERT_TRUE(sims.back()->listening()) << sims.back()->error();
    }
    startShell();
    const std::string records = dir_.file("reads.csv");
    runLogger("--view -a 1-2 -o " + records + " a=127.0.0.1 b=127.0.0.2");
    for (const auto& sim : sims) ASSERT_TRUE(sim->waitForSummaries("run", 1)) << sim->error();

    Table shown;
    ASSERT_TRUE(tableShows([&](const Table& t) {
        shown = t;
        long long sum = 0;
        for (const auto& reads : t.cells("READS")) sum += std::atoll(reads.c_str());
        return t.figure("reads") == 600 && sum == 600;
    })) << tmux_.screenText();
    ASSERT_EQ(shown.heads, (std::vector<std::string>{"EPC", "READS", "/s", "a/1", "a/2", "b/1",
                                                     "b/2", "RSSI", "MEAN", "BEST", "LAST"}))
        << tmux_.screenText();

    // Per EPC and reader/antenna, what the records say and what the screen shows.
    ASSERT_TRUE(pollUntil([&] { return parseCsvRows(readFile(records)).size() == 601; }, 5s));
    const auto rows = parseCsvRows(readFile(records));
    std::map<std::string, std::map<std::string, long long>> logged;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        ++logged[rows[i].at(4)][rows[i].at(1) + "/" + rows[i].at(2)];
    }
    const std::vector<std::string> places = {"a/1", "a/2", "b/1", "b/2"};
    std::map<std::string, std::map<std::string, long long>> onScreen;
    for (const auto& row : shown.rows) {
        ASSERT_EQ(row.size(), shown.heads.size());
        for (const auto& place : places) {
            const std::string& cell = row[static_cast<std::size_t>(shown.column(place))];
            if (cell != ".") onScreen[row[0]][place] = std::atoll(cell.c_str());
        }
        const std::string& best = row[static_cast<std::size_t>(shown.column("BEST"))];
        EXPECT_NE(std::find(places.begin(), places.end(), best), places.end()) << best;
    }
    EXPECT_EQ(onScreen, logged);
    const std::string screenText = tmux_.screenText();
    EXPECT_NE(screenText.find("a online"), std::string::npos) << screenText;
    EXPECT_NE(screenText.find("b online"), std::string::npos) << screenText;

    tmux_.press("q");
    ASSERT_TRUE(tmux_.screenShows("exit status 0")) << tmux_.screenText();
}

TEST_F(ViewProcess, KeysSortFilterPauseAndClearAResizeRedrawsAndQuitGivesTheTerminalBack) {
    SimProcess sim({"--no-announce", "--tags", "6", "--rate", "400"});
    ASSERT_TRUE(sim.listening()) << sim.error();
    startShell();
    recordModes();
    runLogger("--view -a 1-2 -o " + dir_.file("reads.csv") + " 127.0.0.1");
    ASSERT_TRUE(tableShows([](const Table& t) { return t.rows.size() == 6; }))
        << tmux_.screenText();

    struct Order {
        const char* key;
        const char* named;  // on the key line
        const char* column;
        std::function<bool(const std::string&, const std::string&)> inOrder;
    };
    auto number = [](const std::string& text) { return std::atof(text.c_str()); };
    const Order orders[] = {
        {"e", "sort: epc", "EPC", [](auto& a, auto& b) { return a < b; }},
        {"r", "sort: reads", "READS", [&](auto& a, auto& b) { return number(a) >= number(b); }},
        {"s", "sort: rssi", "MEAN", [&](auto& a, auto& b) { return number(a) >= number(b); }},
        {"l", "sort: last seen", "LAST", [&](auto& a, auto& b) { return number(a) <= number(b); }},
    };
    for (const auto& order : orders) {
        SCOPED_TRACE(order.key);
        press(order.key);
        EXPECT_TRUE(tableShows([&](const Table& t) {
            if (t.keyLine().find(order.named) == std::string::npos || t.rows.size() != 6) {
                return false;
            }
            const auto cells = t.cells(order.column);
            for (std::size_t i = 1; i < cells.size(); ++i) {
                if (!order.inOrder(cells[i - 1], cells[i])) return false;
            }
            return cells.size() == 6;
        })) << tmux_.screenText();
    }

    // The filter: the shortest prefix that only the first EPC has.
    press("e");
    ASSERT_TRUE(tableShows([](const Table& t) {
        return t.keyLine().find("sort: epc") != std::string::npos && t.rows.size() == 6;
    }));
    const auto epcs = table().cells("EPC");
    ASSERT_EQ(epcs.size(), 6u);
    std::size_t length = 1;
    while (length < epcs[0].size() && epcs[0].compare(0, length, epcs[1], 0, length) == 0) {
        ++length;
    }
    const std::string prefix = epcs[0].substr(0, length);
    press("/");
    ASSERT_TRUE(tmux_.screenShows("filter EPC prefix:"));
    press(prefix);
    tmux_.press("Enter");
    EXPECT_TRUE(tableShows([&](const Table& t) {
        return t.keyLine().find("filter: " + prefix) != std::string::npos &&
               t.cells("EPC") == std::vector<std::string>{epcs[0]};
    })) << tmux_.screenText();
    // Esc (a key of its own, not the start of a sequence) drops a new filter being typed.
    press("/");
    press(epcs[1].substr(0, length));
    ASSERT_TRUE(tableShows([&](const Table& t) { return t.cells("EPC").size() < 6; }));
    tmux_.press("Escape");
    EXPECT_TRUE(tableShows([&](const Table& t) {
        return t.keyLine().find("filter: " + prefix) != std::string::npos &&
               t.cells("EPC") == std::vector<std::string>{epcs[0]};
    })) << tmux_.screenText();
    press("/");
    tmux_.press("Enter");
    EXPECT_TRUE(tableShows([](const Table& t) { return t.rows.size() == 6; }));

    // Narrower: the bar, the last RSSI and the best antenna give way; wider again: back.
    tmux_.run({"resize-window", "-t", "e2e", "-x", "60", "-y", "20"});
    EXPECT_TRUE(tableShows([](const Table& t) {
        return t.heads ==
                   std::vector<std::string>{"EPC", "READS", "/s", "A1", "A2", "MEAN", "LAST"} &&
               t.rows.size() == 6;
    })) << tmux_.screenText();
    tmux_.run({"resize-window", "-t", "e2e", "-x", "200", "-y", "50"});
    EXPECT_TRUE(tableShows([](const Table& t) {
        return t.column("BEST") > 0 && t.column("RSSI") > 0 && t.rows.size() == 6;
    })) << tmux_.screenText();

    // Paused, the rows stand still while the header counts on; then clear starts from zero.
    auto total = [](const Table& t) {
        long long sum = 0;
        for (const auto& reads : t.cells("READS")) sum += std::atoll(reads.c_str());
        return sum;
    };
    press("p");
    Table frozen;
    ASSERT_TRUE(tableShows([&](const Table& t) {
        frozen = t;
        return t.keyLine().find("PAUSED") != std::string::npos && t.rows.size() == 6;
    })) << tmux_.screenText();
    EXPECT_TRUE(tableShows([&](const Table& t) {
        return t.figure("reads") > frozen.figure("reads") + 100 && t.rows == frozen.rows;
    })) << tmux_.screenText();
    press("p");
    EXPECT_TRUE(tableShows([&](const Table& t) {
        return t.keyLine().find("PAUSED") == std::string::npos && total(t) > total(frozen) + 100;
    })) << tmux_.screenText();
    const long long beforeClear = table().figure("reads");
    press("c");
    EXPECT_TRUE(tableShows([&](const Table& t) {
        return t.figure("reads") >= 0 && t.figure("reads") < beforeClear / 2 &&
               total(t) == t.figure("reads");
    })) << tmux_.screenText();

    press("q");
    ASSERT_TRUE(tmux_.screenShows("exit status 0")) << tmux_.screenText();
    ASSERT_TRUE(sim.waitForSummaries("run", 1));
    EXPECT_EQ(sim.summaries("run").at(0).text("end"), "stop");

    // The terminal is as it was: the same modes, and a command typed now is echoed and runs.
    expectModesAsRecorded();
    tmux_.type("echo typed-$((6*7))");
    EXPECT_TRUE(tmux_.screenShows("typed-42"));
    EXPECT_TRUE(tmux_.screenShows("echo typed-$((6*7))"));  // echoed as it was typed
}

// With --gs1, g shows the tags' URIs in place of their hex, and back.
TEST_F(ViewProcess, GShowsTheTagsUrisAndBackWithGs1) {
    SimProcess sim({"--no-announce", "--rate", "200", "--epc-uri",
                    "urn:epc:tag:sgtin-96:3.0614141.812345.[1-3]"});
    ASSERT_TRUE(sim.listening()) << sim.error();
    startShell();
    runLogger("--view --gs1 -o /dev/null 127.0.0.1");
    ASSERT_TRUE(tableShows([](const Table& t) {
        return t.rows.size() == 3 && t.keyLine().find("g uri") != std::string::npos;
    })) << tmux_.screenText();
    const std::vector<std::string> uris = {"urn:epc:id:sgtin:0614141.812345.1",
                                           "urn:epc:id:sgtin:0614141.812345.2",
                                           "urn:epc:id:sgtin:0614141.812345.3"};
    auto sorted = [](std::vector<std::string> cells) {
        std::sort(cells.begin(), cells.end());
        return cells;
    };
    press("g");
    EXPECT_TRUE(tableShows([&](const Table& t) {
        return sorted(t.cells("EPC")) == uris && t.keyLine().find("g hex") != std::string::npos;
    })) << tmux_.screenText();
    press("g");
    EXPECT_TRUE(tableShows([&](const Table& t) {
        const auto cells = sorted(t.cells("EPC"));
        return cells.size() == 3 && cells[0] == "3074257BF7194E4000000001";
    })) << tmux_.screenText();
    press("q");
    ASSERT_TRUE(tmux_.screenShows("exit status 0")) << tmux_.screenText();
}

TEST_F(ViewProcess, AFloodOfReadsLeavesTheViewAnsweringKeys) {
    SimProcess sim({"--no-announce", "--tags", "20", "--rate", "0"});
    ASSERT_TRUE(sim.listening()) << sim.error();
    startShell();
    runLogger("--view -o /dev/null 127.0.0.1");
    ASSERT_TRUE(tableShows([](const Table& t) { return t.rows.size() == 20; }))
        << tmux_.screenText();

    // From the key sent to the screen showing its effect; the bound of a person's patience is
    // checked in the benchmark (200 ms), here only that the view answers at all under the
    // flood, with room for the sanitizers and a busy machine.
    std::chrono::milliseconds slowest{0};
    const long long readsBefore = table().figure("reads");
    for (const char* key : {"e", "r", "e", "r", "e", "r"}) {
        SCOPED_TRACE(key);
        const std::string named = std::string("sort: ") + (key[0] == 'e' ? "epc" : "reads");
        const auto sent = std::chrono::steady_clock::now();
        press(key);
        ASSERT_TRUE(tableShows(
            [&](const Table& t) { return t.keyLine().find(named) != std::string::npos; }, 5s));
        slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - sent));
    }
    EXPECT_LT(slowest, 1000ms);
    std::printf("slowest key under the flood: %lld ms\n", static_cast<long long>(slowest.count()));
    // It was a flood: the reads went on at thousands a second meanwhile.
    const long long readsAfter = table().figure("reads");
    EXPECT_GT(readsAfter - readsBefore, 1000) << tmux_.screenText();

    // Ctrl-C ends the run as a signal does.
    tmux_.press("C-c");
    ASSERT_TRUE(tmux_.screenShows("exit status 0")) << tmux_.screenText();
    ASSERT_TRUE(sim.waitForSummaries("run", 1));
    EXPECT_EQ(sim.summaries("run").at(0).text("end"), "stop");
}

// Ctrl-\ and a hang-up end the run as Ctrl-C does: the stop sent, every read in the records,
// and the terminal given back as it was.
TEST_F(ViewProcess, CtrlBackslashAndAHangUpEndTheRunAndGiveTheTerminalBack) {
    startShell();
    recordModes();
    int run = 0;
    for (const std::string how : {"C-\\", "SIGHUP"}) {
        SCOPED_TRACE(how);
        SimProcess sim({"--no-announce", "--tags", "3", "--rate", "200"});
        ASSERT_TRUE(sim.listening()) << sim.error();
        const std::string records = dir_.file("reads-" + std::to_string(++run) + ".csv");
        tmux_.type("clear");
        runLogger("--view -o " + records + " 127.0.0.1");
        ASSERT_TRUE(tableShows([](const Table& t) { return t.rows.size() == 3; }))
            << tmux_.screenText();
        if (how == "SIGHUP") {
            // The logger is the shell's child.
            const std::string shell =
                tmux_.run({"display-message", "-p", "-t", "e2e", "#{pane_pid}"});
            const int shellPid = std::atoi(shell.c_str());
            std::ifstream children("/proc/" + std::to_string(shellPid) + "/task/" +
                                   std::to_string(shellPid) + "/children");
            int logger = 0;
            ASSERT_TRUE(children >> logger);
            ::kill(logger, SIGHUP);
        } else {
            tmux_.press(how);
        }
        ASSERT_TRUE(tmux_.screenShows("exit status 0")) << tmux_.screenText();
        ASSERT_TRUE(sim.waitForSummaries("run", 1));
        EXPECT_EQ(sim.summaries("run").at(0).text("end"), "stop");
        const auto rows = parseCsvRows(readFile(records));
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(static_cast<long long>(rows.size() - 1),
                  sim.summaries("run").at(0).number("total"));
    }
    expectModesAsRecorded();
}

TEST_F(ViewProcess, WhenPublishingTheHeaderCountsTheDroppedMessages) {
    BrokerProcess broker;
    SimProcess sim({"--no-announce", "--tags", "3", "--rate", "500"});
    ASSERT_TRUE(sim.listening()) << sim.error();
    startShell();
    // A bound the reads (1,500 a second, in bursts) cannot fill while the broker is there.
    runLogger("--view -o /dev/null --mqtt mqtt://127.0.0.1:" + std::to_string(broker.port()) +
              " --mqtt-queue 500 127.0.0.1");
    ASSERT_TRUE(tableShows([](const Table& t) {
        return t.rows.size() == 3 && t.figure("dropped") == 0;
    })) << tmux_.screenText();
    // With the broker gone the queue fills, and past its bound every read dropped is counted.
    broker.stop();
    EXPECT_TRUE(tableShows([](const Table& t) { return t.figure("dropped") > 100; }))
        << tmux_.screenText();
    // Back, so that the end does not wait for an absent broker.
    ASSERT_TRUE(broker.start());
    tmux_.press("q");
    EXPECT_TRUE(tmux_.screenShows("exit status 0")) << tmux_.screenText();
}

TEST(ViewRefusal, StandardOutputThatIsNoTerminalNeedsAnOutputFile) {
    ConsoleProcess logger(logPath(), {"--view", "127.0.0.1"});
    EXPECT_EQ(logger.wait(10s), 2);
    EXPECT_EQ(logger.output(), "");
    const std::string error = logger.error();
    EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
    EXPECT_NE(error.find("--view"), std::string::npos) << error;
    EXPECT_NE(error.find("--output"), std::string::npos) << error;
}

}  // namespace

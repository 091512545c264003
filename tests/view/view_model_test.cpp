// The live view without a terminal: what it counts per tag, how the keys sort, filter, clear
// and pause, and how the screen is laid out for a given size.
#include "view/view_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/support/test_support.h"
#include "tests/view/view_table.h"

namespace {

constexpr std::int64_t kStart = 1'800'000'000'000'000;  // some wall time, in µs
constexpr std::int64_t kSecond = 1'000'000;

class ViewModelTest : public ::testing::Test {
  protected:
    ViewModel model{{"dock-1"}, 0x03, 30, kStart};
    std::deque<std::string> held_;      // the reads' EPC bytes outlive the call, as in the loop
    std::map<std::string, TagId> ids_;  // as the run's tag table numbers them

    void read(const std::string& epcHex, int antenna, std::optional<double> rssi,
              std::int64_t atUs) {
        held_.push_back(hexBytes(epcHex));
        TagRead tagRead;
        tagRead.timeUs = atUs;
        tagRead.report.epc = held_.back();
        tagRead.tag = ids_.emplace(held_.back(), static_cast<TagId>(ids_.size())).first->second;
        tagRead.antenna = antenna;
        tagRead.rssi = rssi;
        model.onRead(tagRead);
    }

    std::vector<std::string> screen(int width = 120, int height = 30) const {
        std::vector<std::string> lines;
        for (const auto& line : model.layout(width, height)) lines.push_back(viewLineText(line));
        return lines;
    }

    // The table as cells named by the column heads, in screen order; every row has a cell for
    // every head.
    std::vector<std::map<std::string, std::string>> table(int width = 120, int height = 30) const {
        const auto lines = screen(width, height);
        const ViewTable shown = readViewTable(lines);
        EXPECT_LT(shown.head, lines.size()) << "no table heading";
        std::vector<std::map<std::string, std::string>> rows;
        for (std::size_t r = 0; r < shown.rows.size(); ++r) {
            const auto& cells = shown.rows[r];
            EXPECT_EQ(cells.size(), shown.heads.size()) << lines[shown.head + 1 + r];
            std::map<std::string, std::string> row;
            for (std::size_t k = 0; k < shown.heads.size() && k < cells.size(); ++k) {
                row[shown.heads[k]] = cells[k];
            }
            rows.push_back(row);
        }
        return rows;
    }

    std::vector<std::string> epcOrder() const {
        std::vector<std::string> order;
        for (const auto& row : table()) order.push_back(row.at("EPC"));
        return order;
    }
};

TEST_F(ViewModelTest, CountsEachTagPerAntennaWithItsSignal) {
    // Antenna 3 is not asked for but reads: it gets a column beside the two asked for.
    read("E20000000001", 1, -60, kStart + 100'000);
    read("E20000000001", 2, -50, kStart + 200'000);
    read("E20000000001", 2, -52, kStart + 300'000);
    read("E20000000002", 3, std::nullopt, kStart + 400'000);
    model.advance(kStart + 1'400'000);
    // Rates since the first read: 1.3 s and 1 s ago; the run's counts from its first read too.

    const auto rows = table();
    ASSERT_EQ(rows.size(), 2u);
    const std::map<std::string, std::string> first = {
        {"EPC", "E20000000001"},
        {"READS", "3"},
        {"/s", "2.3"},
        {"A1", "1"},
        {"A2", "2"},
        {"A3", "."},
        {"RSSI", "-52"},
        {"MEAN", "-54.0"},
        {"BEST", "A2"},
        {"LAST", "1.1"},
    };
    EXPECT_EQ(rows[0], first);
    const std::map<std::string, std::string> second = {
        {"EPC", "E20000000002"},
        {"READS", "1"},
        {"/s", "1.0"},
        {"A1", "."},
        {"A2", "."},
        {"A3", "1"},
        {"RSSI", "-"},
        {"MEAN", "-"},
        {"BEST", "A3"},
        {"LAST", "1.0"},
    };
    EXPECT_EQ(rows[1], second);

    const auto lines = screen();
    EXPECT_EQ(words(lines[0]),
              (std::vector<std::string>{"rfid-log", "elapsed", "0:00:01", "reads", "4", "rate",
                                        "3.1/s", "tags", "2", "malformed", "0", "non-frame", "0"}));
}

TEST_F(ViewModelTest, EveryAntennaCountsInItsOwnColumn) {
    // Antenna 0: a read whose mask named none. The best is among antennas 1 to 8 only.
    for (int a = 0; a <= 8; ++a) read("AA01", a, -60 - a, kStart + a);
    model.advance(kStart + kSecond);
    const auto rows = table();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].size(), 16u);
    for (int a = 0; a <= 8; ++a) {
        SCOPED_TRACE(a);
        const auto cell = rows[0].find("A" + std::to_string(a));
        ASSERT_NE(cell, rows[0].end());
        EXPECT_EQ(cell->second, "1");
    }
    EXPECT_EQ(rows[0].at("READS"), "9");
    EXPECT_EQ(rows[0].at("BEST"), "A1");
}

TEST_F(ViewModelTest, RateCoversTheLastSecondsOnly) {
    // Ten reads a second for twenty seconds, then silence.
    for (int i = 0; i < 200; ++i) read("AA01", 1, -40, kStart + i * 100'000);
    model.advance(kStart + 20 * kSecond);
    EXPECT_EQ(table()[0].at("/s"), "10.0");
    model.advance(kStart + 23 * kSecond);
    // The window is seconds 19 to 23, from the start of 19 on: the ten reads of second 19.
    EXPECT_EQ(table()[0].at("/s"), "2.5");
    model.advance(kStart + 26 * kSecond);
    EXPECT_EQ(table()[0].at("/s"), "0.0");
}

TEST(ViewModelRow, BestAntennaIsTheStrongestOnAverage) {
    struct Case {
        const char* what;
        std::vector<std::pair<int, std::optional<double>>> reads;
        int best;
    };
    const Case cases[] = {
        {"stronger mean wins over more reads", {{1, -70}, {1, -70}, {1, -70}, {2, -50}}, 2},
        {"equal means: more reads", {{3, -60}, {4, -60}, {4, -60}}, 4},
        {"full tie: lower number", {{5, -60}, {2, -60}}, 2},
        {"a number beats none", {{1, std::nullopt}, {1, std::nullopt}, {2, -80}}, 2},
        {"no numbers: most reads", {{6, std::nullopt}, {7, std::nullopt}, {7, std::nullopt}}, 7},
        {"no antenna in the mask", {{0, -40}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ViewModel::Row row;
        for (const auto& [antenna, rssi] : c.reads) {
            const auto a = static_cast<std::size_t>(antenna);
            ++row.antennaReads[a];
            if (rssi) {
                row.antennaRssiSum[a] += *rssi;
                ++row.antennaRssiCount[a];
            }
        }
        EXPECT_EQ(row.bestAntenna(), c.best);
    }
}

// Several readers: what each reader's antenna read, side by side.
class ViewModelReadersTest : public ViewModelTest {
  protected:
    void readAt(const std::string& epcHex, std::size_t reader, int antenna, double rssi) {
        held_.push_back(hexBytes(epcHex));
        TagRead tagRead;
        tagRead.timeUs = kStart + 100'000;
        tagRead.report.epc = held_.back();
        tagRead.tag = ids_.emplace(held_.back(), static_cast<TagId>(ids_.size())).first->second;
        tagRead.reader = reader;
        tagRead.antenna = antenna;
        tagRead.rssi = rssi;
        model.onRead(tagRead);
    }
    std::vector<std::string> heads(int width = 120) const {
        return readViewTable(screen(width, 12)).heads;
    }
    std::map<std::string, std::string> rowOf(const std::string& epc) const {
        for (const auto& row : table()) {
            if (row.at("EPC") == epc) return row;
        }
        ADD_FAILURE() << "no row " << epc;
        return {};
    }
};

TEST_F(ViewModelReadersTest, EachReadersAntennasHaveColumnsOfTheirOwnAndTheBestNamesOne) {
    model.addReader(1, "dock-2");
    readAt("AA01", 0, 1, -70);
    readAt("AA01", 0, 1, -70);
    readAt("AA01", 1, 1, -50);  // the same antenna number of another reader: stronger
    readAt("AA02", 1, 2, -60);
    model.advance(kStart + kSecond);
    // A column for each reader's antenna that has read, in the readers' order.
    EXPECT_EQ(heads(), (std::vector<std::string>{"EPC", "READS", "/s", "dock-1/1", "dock-2/1",
                                                 "dock-2/2", "RSSI", "MEAN", "BEST", "LAST"}));
    const auto first = rowOf("AA01");
    EXPECT_EQ(first.at("READS"), "3");
    EXPECT_EQ(first.at("dock-1/1"), "2");
    EXPECT_EQ(first.at("dock-2/1"), "1");
    EXPECT_EQ(first.at("dock-2/2"), ".");
    EXPECT_EQ(first.at("BEST"), "dock-2/1");
    EXPECT_EQ(rowOf("AA02").at("BEST"), "dock-2/2");

    // Too narrow: the last reader's columns go first, as the highest antenna's do alone.
    EXPECT_EQ(heads(50),
              (std::vector<std::string>{"EPC", "READS", "dock-1/1", "dock-2/1", "MEAN", "LAST"}));
}

// As among one reader's antennas: the strongest on average, then the most reads, then the
// first column, whichever place read first.
TEST_F(ViewModelReadersTest, TheBestPlaceIsTheStrongestThenTheMostReadThenTheFirstColumn) {
    model.addReader(1, "dock-2");
    struct Case {
        const char* epc;
        std::vector<std::tuple<std::size_t, int, double>> reads;  // reader, antenna, RSSI
        const char* best;
    };
    const Case cases[] = {
        {"AA01", {{0, 1, -70}, {0, 1, -70}, {0, 1, -70}, {1, 1, -50}}, "dock-2/1"},
        {"AA02", {{0, 1, -60}, {1, 2, -60}, {1, 2, -60}}, "dock-2/2"},
        {"AA03", {{1, 1, -60}, {0, 1, -60}}, "dock-1/1"},
        {"AA04", {{1, 2, -60}, {1, 1, -60}}, "dock-2/1"},
    };
    for (const Case& c : cases) {
        for (const auto& [reader, antenna, rssi] : c.reads) readAt(c.epc, reader, antenna, rssi);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.epc);
        EXPECT_EQ(rowOf(c.epc).at("BEST"), c.best);
    }
}

TEST_F(ViewModelReadersTest, ASecondReaderComingTurnsTheAntennaColumnsIntoTheReadersOwn) {
    readAt("AA01", 0, 1, -60);
    readAt("AA01", 0, 2, -50);
    model.key('p');  // the paused copies turn too
    EXPECT_EQ(heads(), (std::vector<std::string>{"EPC", "READS", "/s", "A1", "A2", "RSSI", "MEAN",
                                                 "BEST", "LAST"}));
    model.addReader(1, "late");
    readAt("AA01", 1, 1, -40);
    // Paused: the new reader's column shows, its read only once the table goes on.
    EXPECT_EQ(heads(), (std::vector<std::string>{"EPC", "READS", "/s", "dock-1/1", "dock-1/2",
                                                 "late/1", "RSSI", "MEAN", "BEST", "LAST"}));
    EXPECT_EQ(rowOf("AA01").at("late/1"), ".");
    EXPECT_EQ(rowOf("AA01").at("dock-1/2"), "1");
    EXPECT_EQ(rowOf("AA01").at("BEST"), "dock-1/2");
    model.key('p');
    const auto row = rowOf("AA01");
    EXPECT_EQ(row.at("READS"), "3");
    EXPECT_EQ(row.at("dock-1/1"), "1");
    EXPECT_EQ(row.at("late/1"), "1");
    EXPECT_EQ(row.at("BEST"), "late/1");
}

TEST_F(ViewModelReadersTest, ALocationsColumnSumsItsAntennasEvenOfAReaderYetToCome) {
    model.setLocations({{"door", {{"dock-1", 1}, {"late", 1}}}, {"shelf", {{"late", 2}}}});
    readAt("AA01", 0, 1, -60);
    readAt("AA01", 0, 2, -40);
    // The named places show before they read; the reader's other antenna as itself.
    EXPECT_EQ(heads(), (std::vector<std::string>{"EPC", "READS", "/s", "door", "shelf", "dock-1/2",
                                                 "RSSI", "MEAN", "BEST", "LAST"}));
    EXPECT_EQ(rowOf("AA01").at("door"), "1");
    EXPECT_EQ(rowOf("AA01").at("shelf"), ".");
    EXPECT_EQ(rowOf("AA01").at("BEST"), "dock-1/2");

    model.addReader(1, "late");
    readAt("AA01", 1, 1, -30);
    readAt("AA01", 1, 1, -30);
    readAt("AA02", 1, 2, -50);
    const auto first = rowOf("AA01");
    EXPECT_EQ(first.at("door"), "3");
    EXPECT_EQ(first.at("BEST"), "door");  // -40 on average against dock-1/2's -40: more reads
    EXPECT_EQ(rowOf("AA02").at("shelf"), "1");
    EXPECT_EQ(rowOf("AA02").at("BEST"), "shelf");
}

TEST_F(ViewModelTest, OnANarrowScreenTheWayOutIsTheLastKeyToGo) {
    struct Case {
        int width;
        const char* keys;
    };
    const Case cases[] = {
        {80, "r reads  l last  s rssi  e epc  / filter  c clear  p pause  q quit   sort: reads"},
        {79, "r reads  l last  s rssi  e epc  / filter  c clear  p pause  q quit"},
        {65, "r reads  l last  s rssi  e epc  / filter  c clear  q quit"},
        {40, "r reads  l last  s rssi  e epc  q quit"},
        {16, "r reads  q quit"},
        {14, "q quit"},
        {4, "q qu"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        const auto lines = screen(c.width, 8);
        std::string keys = lines.back();
        keys.erase(keys.find_last_not_of(' ') + 1);
        EXPECT_EQ(keys, c.keys);
    }
}

TEST_F(ViewModelTest, SortKeysReorderTheRows) {
    // B: most reads; C: read last; A: strongest; ties fall back to EPC order.
    read("BB", 1, -70, kStart + 1000);
    read("BB", 1, -70, kStart + 2000);
    read("BB", 1, -70, kStart + 3000);
    read("AA", 1, -40, kStart + 4000);
    read("CC", 2, -60, kStart + 5000);
    read("DD", 2, std::nullopt, kStart + 1000);
    model.advance(kStart + 10'000);

    struct Case {
        int key;
        ViewSort sort;
        std::vector<std::string> order;
        const char* marked;
    };
    const Case cases[] = {
        {'l', ViewSort::LastSeen, {"CC", "AA", "BB", "DD"}, "LAST"},
        {'s', ViewSort::Rssi, {"AA", "CC", "BB", "DD"}, "MEAN"},
        {'e', ViewSort::Epc, {"AA", "BB", "CC", "DD"}, "EPC"},
        {'r', ViewSort::Reads, {"BB", "AA", "CC", "DD"}, "READS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<char>(c.key));
        EXPECT_EQ(model.key(c.key), ViewKeyResult::Changed);
        EXPECT_EQ(model.sort(), c.sort);
        EXPECT_EQ(epcOrder(), c.order);
        // The sorted column's head is drawn apart from the others.
        std::string marked;
        for (const auto& line : model.layout(120, 30)) {
            for (const auto& segment : line) {
                if (segment.style == ViewStyle::SortKey) marked = words(segment.text).at(0);
            }
        }
        EXPECT_EQ(marked, c.marked);
    }
}

TEST_F(ViewModelTest, FilterKeepsTheRowsOfAPrefixAsItIsTyped) {
    read("E2801100", 1, -60, kStart);
    read("E2901100", 1, -60, kStart);
    read("3000AA", 1, -60, kStart);
    model.advance(kStart + 1000);

    EXPECT_EQ(model.key('/'), ViewKeyResult::Changed);
    EXPECT_TRUE(model.editingFilter());
    EXPECT_EQ(model.key('q'), ViewKeyResult::Ignored);  // not a hex digit, and no quit here
    model.key('e');
    EXPECT_EQ(epcOrder(), (std::vector<std::string>{"E2801100", "E2901100"}));
    model.key('2');
    model.key('8');  // half a byte: E28 matches E2 8x
    EXPECT_EQ(epcOrder(), (std::vector<std::string>{"E2801100"}));
    EXPECT_EQ(screen().back().substr(0, 24), "filter EPC prefix: E28_ ");
    model.key(kViewKeyBackspace);
    model.key('9');
    model.key(kViewKeyEnter);
    EXPECT_FALSE(model.editingFilter());
    EXPECT_EQ(model.filter(), "E29");
    EXPECT_EQ(epcOrder(), (std::vector<std::string>{"E2901100"}));
    EXPECT_NE(screen().back().find("filter: E29"), std::string::npos);

    // A new filter cancelled with Esc leaves the one before.
    model.key('/');
    model.key('3');
    EXPECT_EQ(epcOrder(), (std::vector<std::string>{"3000AA"}));
    model.key(kViewKeyEscape);
    EXPECT_EQ(model.filter(), "E29");
    // An empty filter shows everything again; a prefix longer than an EPC matches nothing.
    model.key('/');
    model.key(kViewKeyEnter);
    EXPECT_EQ(epcOrder().size(), 3u);
    model.key('/');
    for (char c : std::string("3000AA00")) model.key(c);
    EXPECT_TRUE(epcOrder().empty());
}

TEST_F(ViewModelTest, ClearEmptiesTheTableAndTheCountsButNotTheRun) {
    read("AA", 1, -60, kStart + kSecond);
    read("BB", 1, -60, kStart + kSecond);
    model.onJunk(0, 2, 7);
    model.advance(kStart + 3 * kSecond);
    EXPECT_EQ(model.key('c'), ViewKeyResult::Changed);
    EXPECT_EQ(model.tagCount(), 0u);
    EXPECT_EQ(model.reads(), 0u);
    read("AA", 1, -60, kStart + 4 * kSecond);
    model.advance(kStart + 4 * kSecond);
    const auto header = words(screen()[0]);
    EXPECT_EQ(header,
              (std::vector<std::string>{"rfid-log", "elapsed", "0:00:04", "reads", "1", "rate",
                                        "1.0/s", "tags", "1", "malformed", "2", "non-frame", "7"}));
    ASSERT_EQ(table().size(), 1u);
    EXPECT_EQ(table()[0].at("READS"), "1");
}

TEST_F(ViewModelTest, PauseFreezesTheTableWhileReadingGoesOn) {
    read("AA", 1, -60, kStart + 1000);
    model.advance(kStart + 1'501'000);
    EXPECT_EQ(model.key('p'), ViewKeyResult::Changed);
    EXPECT_TRUE(model.paused());
    for (int i = 0; i < 5; ++i) read("AA", 1, -60, kStart + 3000 + i);
    read("BB", 1, -60, kStart + 4000);
    model.advance(kStart + 5 * kSecond);

    // The header counts on, the rows stay as they were at the pause (their age and rate too).
    const auto lines = screen();
    EXPECT_NE(lines[0].find("reads 7"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("PAUSED"), std::string::npos) << lines[0];
    auto rows = table();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("READS"), "1");
    EXPECT_EQ(rows[0].at("LAST"), "1.5");
    EXPECT_EQ(rows[0].at("/s"), "0.7");
    // Sorting still works on what is shown.
    model.key('e');
    EXPECT_EQ(table().size(), 1u);

    model.key('p');
    rows = table();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].at("READS"), "6");
}

TEST(ViewModelAge, RowsDimThenLeaveAfterDepartAfter) {
    ViewModel model({"r"}, 0x01, 10, kStart);
    std::string epc = hexBytes("AA");
    TagRead read;
    read.report.epc = epc;
    read.tag = 0;  // the run's only tag
    read.antenna = 1;
    read.timeUs = kStart;
    model.onRead(read);
    auto styleOfRow = [&] {
        for (const auto& line : model.layout(100, 20)) {
            if (viewLineText(line).rfind("AA", 0) == 0) return line.front().style;
        }
        return ViewStyle::Title;  // no row
    };
    model.advance(kStart + ViewModel::kStaleUs - 1);
    EXPECT_EQ(styleOfRow(), ViewStyle::Normal);
    model.advance(kStart + ViewModel::kStaleUs);
    EXPECT_EQ(styleOfRow(), ViewStyle::Stale);
    model.advance(kStart + 10 * kSecond - 1);
    EXPECT_EQ(model.tagCount(), 1u);
    model.advance(kStart + 10 * kSecond);
    EXPECT_EQ(model.tagCount(), 0u);
    EXPECT_EQ(styleOfRow(), ViewStyle::Title);
    // Back in the field, it starts afresh.
    read.timeUs = kStart + 11 * kSecond;
    model.onRead(read);
    model.advance(kStart + 11 * kSecond);
    EXPECT_EQ(styleOfRow(), ViewStyle::Normal);

    // A short --depart-after dims at half of it.
    ViewModel quick({"r"}, 0x01, 1, kStart);
    read.timeUs = kStart;
    quick.onRead(read);
    quick.advance(kStart + kSecond / 2);
    const auto lines = quick.layout(100, 20);  // figures, reader, heading, the row
    EXPECT_EQ(viewLineText(lines[3]).substr(0, 2), "AA");
    EXPECT_EQ(lines[3].front().style, ViewStyle::Stale);
}

TEST_F(ViewModelTest, ATagThatLeftComesBackUnderItsIdAsAFreshRow) {
    using Counts = std::vector<std::pair<std::string, std::string>>;  // EPC, READS
    auto counts = [&] {
        Counts out;
        for (const auto& row : table()) out.emplace_back(row.at("EPC"), row.at("READS"));
        return out;
    };
    model.key('e');
    // AA, the first tag, goes quiet; the others stay.
    read("AA", 1, -60, kStart);
    read("BB", 1, -60, kStart);
    read("CC", 2, -50, kStart);
    read("BB", 1, -60, kStart + 20 * kSecond);
    read("CC", 2, -50, kStart + 20 * kSecond);
    model.advance(kStart + 30 * kSecond);
    EXPECT_EQ(model.tagCount(), 2u);
    EXPECT_EQ(counts(), (Counts{{"BB", "2"}, {"CC", "2"}}));
    // Each read still finds its own row; AA starts afresh, none of its old reads kept.
    read("CC", 2, -50, kStart + 31 * kSecond);
    read("AA", 2, -70, kStart + 31 * kSecond);
    model.advance(kStart + 31 * kSecond);
    EXPECT_EQ(counts(), (Counts{{"AA", "1"}, {"BB", "2"}, {"CC", "3"}}));
    const auto rows = table();
    EXPECT_EQ(rows[0].at("A1"), ".");
    EXPECT_EQ(rows[0].at("MEAN"), "-70.0");
    EXPECT_EQ(rows[0].at("/s"), "1.0");  // counted from its return

    // Paused, the table keeps the rows it showed, even one that has left since; BB, back in
    // the meantime, shows as new once the pause ends.
    model.key('p');
    model.advance(kStart + 60 * kSecond);
    EXPECT_EQ(model.tagCount(), 2u);
    EXPECT_EQ(counts(), (Counts{{"AA", "1"}, {"BB", "2"}, {"CC", "3"}}));
    read("BB", 1, -60, kStart + 60 * kSecond);
    model.key('p');
    EXPECT_EQ(counts(), (Counts{{"AA", "1"}, {"BB", "1"}, {"CC", "3"}}));

    // After a clear the tags come back afresh too, beside ones never seen before.
    model.key('c');
    EXPECT_EQ(model.tagCount(), 0u);
    read("CC", 1, -60, kStart + 61 * kSecond);
    read("DD", 1, -60, kStart + 61 * kSecond);
    read("CC", 1, -60, kStart + 62 * kSecond);
    model.advance(kStart + 62 * kSecond);
    EXPECT_EQ(counts(), (Counts{{"CC", "2"}, {"DD", "1"}}));
    EXPECT_EQ(words(screen()[0]).at(8), "2");  // "tags 2"
}

// Several hundred tags going in and out of the field for stretches of their own: at every
// second the table holds the tags read within depart-after, each with the reads since it last
// came in, as a plain count kept beside the model says.
TEST(ViewModelChurn, ManyTagsComingAndGoingKeepTheirOwnCounts) {
    constexpr std::int64_t kDepart = 3 * kSecond;
    constexpr std::size_t kTags = 700;
    ViewModel model({"r"}, 0x01, 3, kStart);
    model.key('e');
    std::vector<std::string> epcs;
    for (std::size_t t = 0; t < kTags; ++t)
        epcs.push_back(std::string{static_cast<char>(t >> 8), static_cast<char>(t)});
    std::map<std::string, std::pair<int, std::int64_t>> expected;  // hex EPC: reads, last read
    for (int second = 0; second < 40; ++second) {
        const std::int64_t now = kStart + second * kSecond;
        for (std::size_t t = 0; t < kTags; ++t) {
            // In the field and out of it by turns, each for 1 to 6 seconds.
            const std::size_t stretch = 1 + t % 6;
            if ((static_cast<std::size_t>(second) + t) / stretch % 2 != 0) continue;
            TagRead read;
            read.report.epc = epcs[t];
            read.tag = static_cast<TagId>(t);
            read.antenna = 1;
            read.timeUs = now;
            model.onRead(read);
            auto& [reads, last] = expected[upperHex(epcs[t])];
            ++reads;
            last = now;
        }
        if (second == 25) {
            model.key('c');
            expected.clear();
        }
        const std::int64_t later = now + kSecond / 2 + (second % 3) * kSecond;
        model.advance(later);
        for (auto it = expected.begin(); it != expected.end();) {
            it = later - it->second.second >= kDepart ? expected.erase(it) : std::next(it);
        }
        SCOPED_TRACE(second);
        ASSERT_EQ(model.tagCount(), expected.size());
        std::vector<std::string> lines;
        for (const auto& line : model.layout(100, static_cast<int>(kTags) + 10)) {
            lines.push_back(viewLineText(line));
        }
        std::vector<std::pair<std::string, std::string>> shown, wanted;
        for (const auto& cells : readViewTable(lines).rows) shown.emplace_back(cells[0], cells[1]);
        for (const auto& [epc, figures] : expected) {
            wanted.emplace_back(epc, std::to_string(figures.first));
        }
        ASSERT_EQ(shown, wanted);
    }
}

TEST_F(ViewModelTest, HeaderShowsReadersTheirStatesAndDroppedMessagesWhenPublishing) {
    model.addReader(1, "dock-2");
    // What comes off the wire shows as printable ASCII only.
    model.onReaderState(0, ReaderState::Online, "rfid-sim SIM-0001\x01\x7F");
    model.onReaderState(1, ReaderState::Offline, "");
    model.onJunk(1, 1, 1);
    model.onJunk(0, 0, 2);  // increases, added up over the readers
    auto lines = screen();
    EXPECT_EQ(lines[0].find("dropped"), std::string::npos);
    EXPECT_EQ(words(lines[1]), (std::vector<std::string>{"dock-1", "online", "(rfid-sim",
                                                         "SIM-0001?\?)", "dock-2", "lost"}));
    // A reader lost keeps the identity it had; one that comes back says its own.
    model.onReaderState(0, ReaderState::Offline, "");
    EXPECT_EQ(words(screen()[1]), (std::vector<std::string>{"dock-1", "lost", "(rfid-sim",
                                                            "SIM-0001?\?)", "dock-2", "lost"}));
    model.onReaderState(0, ReaderState::Online, "rfid-sim SIM-0002");
    lines = screen();
    EXPECT_EQ(words(lines[1]), (std::vector<std::string>{"dock-1", "online", "(rfid-sim",
                                                         "SIM-0002)", "dock-2", "lost"}));
    model.setDroppedMessages(12);
    lines = screen();
    EXPECT_NE(lines[0].find("malformed 1  non-frame 3  dropped 12"), std::string::npos) << lines[0];
    // Alarming figures stand out.
    bool warned = false;
    const auto laidOut = model.layout(120, 30);
    for (const auto& segment : laidOut[0]) {
        warned = warned || (segment.style == ViewStyle::Warning &&
                            segment.text.find("dropped") != std::string::npos);
    }
    EXPECT_TRUE(warned);
}

TEST(ViewModelReaders, ManyReadersTakeAThirdOfTheScreenAndSayHowManyMore) {
    std::vector<std::string> names;
    for (int i = 0; i < 256; ++i) names.push_back("reader-" + std::to_string(i));
    ViewModel model(names, 0x01, 30, kStart);
    for (std::size_t i = 0; i < 256; i += 2) model.onReaderState(i, ReaderState::Online, "");
    const auto lines = model.layout(80, 24);
    ASSERT_EQ(lines.size(), 24u);
    // The figures, then at most (24 - 3) / 3 = 7 lines of readers, then the table's head.
    std::size_t head = 0;
    while (head < lines.size() && viewLineText(lines[head]).rfind("EPC", 0) != 0) ++head;
    EXPECT_LE(head, 1u + 7u);
    const std::string last = viewLineText(lines[head - 1]);
    const auto more = last.find('+');
    ASSERT_NE(more, std::string::npos) << last;
    const auto shown = words(last.substr(more));
    ASSERT_EQ(shown.size(), 4u) << last;
    const int hidden = std::stoi(shown[0].substr(1));
    // Whatever was left out is counted: the names shown and the hidden ones are all 256.
    int named = 0;
    for (std::size_t i = 1; i < head; ++i) {
        for (const auto& word : words(viewLineText(lines[i]))) {
            named += word.rfind("reader-", 0) == 0 ? 1 : 0;
        }
    }
    EXPECT_EQ(named + hidden, 256);
    const int hiddenOnline = std::stoi(shown[2].substr(1));
    EXPECT_EQ(hiddenOnline, hidden / 2);  // every other reader is online
}

TEST_F(ViewModelTest, EveryScreenSizeGivesItsHeightInLinesNoneTooWide) {
    read("E28011606000020A1B2C3D4E5F60718293A4B5C6D7E8F9", 1, -60, kStart);
    for (int i = 0; i < 40; ++i) {
        read("E2000000" + std::string(1, "0123456789ABCDEF"[i % 16]) + std::to_string(i / 16),
             1 + i % 2, -60 - i % 7, kStart + i);
    }
    model.onReaderState(0, ReaderState::Online, "a rather long identity text from the reader");
    model.setDroppedMessages(0);
    for (int width : {0, 1, 5, 10, 20, 33, 40, 60, 80, 132, 250}) {
        for (int height : {0, 1, 2, 3, 5, 10, 24, 60}) {
            SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
            const auto lines = model.layout(width, height);
            ASSERT_EQ(lines.size(), static_cast<std::size_t>(height));
            for (const auto& line : lines) {
                EXPECT_LE(viewLineText(line).size(), static_cast<std::size_t>(width));
            }
            // The key line is always the last, and the way out the last key to go.
            if (height > 0 && width >= 6) {
                EXPECT_NE(viewLineText(lines.back()).find("q quit"), std::string::npos);
            }
            if (height > 0 && width >= 15) {
                EXPECT_EQ(viewLineText(lines.back()).substr(0, 6), "r read");
            }
        }
    }
}

TEST_F(ViewModelTest, NarrowScreensDropTheLeastNeededColumnsFirstAndCutLongEpcsInTheMiddle) {
    const std::string longEpc = "E28011606000020A1B2C3D4E5F6071";  // sorts after the short one
    read("E2000000000000000000AAAA", 1, -60, kStart);
    read(longEpc, 2, -60, kStart);
    struct Case {
        int width;
        bool bar;
        std::vector<std::string> heads;
    };
    // The long EPC is cut (down to 24 digits) before the first column goes; the bar goes
    // first, the last RSSI before its mean (what the rows sort by), the reads never.
    const Case cases[] = {
        {120, true, {"EPC", "READS", "/s", "A1", "A2", "RSSI", "MEAN", "BEST", "LAST"}},
        {80, true, {"EPC", "READS", "/s", "A1", "A2", "RSSI", "MEAN", "BEST", "LAST"}},
        {70, false, {"EPC", "READS", "/s", "A1", "A2", "RSSI", "MEAN", "BEST", "LAST"}},
        {64, false, {"EPC", "READS", "/s", "A1", "A2", "MEAN", "LAST"}},
        {50, false, {"EPC", "READS", "A1", "MEAN", "LAST"}},
        {40, false, {"EPC", "READS", "LAST"}},
        {30, false, {"EPC", "READS"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        const auto lines = screen(c.width, 10);
        std::size_t head = 0;
        while (head + 2 < lines.size() && lines[head].rfind("EPC", 0) != 0) ++head;
        ASSERT_LT(head + 2, lines.size());
        EXPECT_EQ(words(lines[head]), c.heads);
        EXPECT_EQ(lines[head + 1].find('#') != std::string::npos, c.bar) << lines[head + 1];
        const std::string shown = words(lines[head + 2]).at(0);
        if (c.width >= 82) {
            EXPECT_EQ(shown, longEpc);
            continue;
        }
        // Cut in the middle: the head and the tail (where serial numbers are) stay.
        const auto dots = shown.find("..");
        ASSERT_NE(dots, std::string::npos) << shown;
        EXPECT_EQ(longEpc.compare(0, dots, shown, 0, dots), 0) << shown;
        const std::string tail = shown.substr(dots + 2);
        EXPECT_GE(tail.size(), 9u) << shown;
        EXPECT_EQ(longEpc.compare(longEpc.size() - tail.size(), tail.size(), tail), 0) << shown;
        EXPECT_GE(shown.size(), c.width >= 76 ? 24u : 22u) << shown;
    }
}

TEST_F(ViewModelTest, RowsThatDoNotFitAreCountedInTheHeading) {
    for (int i = 0; i < 30; ++i) {
        read("AA" + std::string(1, "0123456789"[i % 10]) + std::to_string(i / 10), 1, -60,
             kStart + i);
    }
    const auto lines = screen(100, 12);
    // 12 lines: figures, readers, heading, 8 rows, keys.
    EXPECT_EQ(lines[2].substr(0, 13), "EPC 8 of 30  ");
    EXPECT_FALSE(words(lines[10]).empty());
    EXPECT_EQ(lines[11].substr(0, 6), "r read");
}

// A line with its styles, one letter per piece ("|T" the title, "|G" good, ...), so that a
// whole screen can be written down as the text it must be.
std::string styled(const ViewLine& line) {
    static const char kLetters[] = "NTHKSGWBPI";  // ViewStyle's order
    std::string out;
    for (const auto& segment : line) {
        out += '|';
        out += kLetters[static_cast<int>(segment.style)];
        out += segment.text;
    }
    return out;
}

// Reader i of a fleet: names of three lengths, every state, a few with an identity (the fifth
// one's too long for a narrow screen).
struct FleetReader {
    std::string name;
    ReaderState state;
    std::string identity;
};

FleetReader fleetReader(std::size_t i) {
    const std::string n = std::to_string(i + 1);
    const ReaderState states[] = {ReaderState::Online, ReaderState::Offline, ReaderState::Done,
                                  ReaderState::Connecting, ReaderState::Online};
    return {i % 3 == 0   ? "r" + n
            : i % 3 == 1 ? "dock-" + n
                         : "loading-bay-" + n,
            states[i % 5],
            i == 4       ? "a reader with a rather long identity text"
            : i % 7 == 0 ? "SIM-" + n
                         : ""};
}

// `count` such readers, one tag in the table, two seconds into the run.
ViewModel fleet(std::size_t count) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) names.push_back(fleetReader(i).name);
    ViewModel model(names, 0x03, 30, kStart);
    for (std::size_t i = 0; i < count; ++i) {
        const FleetReader reader = fleetReader(i);
        model.onReaderState(i, reader.state, reader.identity);
    }
    const std::string epc = hexBytes("E20000000001");
    TagRead read;
    read.report.epc = epc;
    read.tag = 0;
    read.antenna = 1;
    read.rssi = -55;
    read.timeUs = kStart + 100'000;
    model.onRead(read);
    model.advance(kStart + 2 * kSecond);
    return model;
}

// Whole screens, styles and all, of fleets that fit and fleets cut short: one reader, a few,
// more than fit (with the note's count crossing 100), the note with no reader before it,
// pieces wider than the screen, and a width of one.
TEST(ViewModelReaders, FleetScreensLineByLine) {
    struct Case {
        struct {
            std::size_t readers;
            int width, height;
        } screen;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {{1, 40, 6},
         {
             "|Trfid-log|N  elapsed 0:00:02  reads 1",
             "|Nrate 0.5/s  tags 1  malformed 0",
             "|Nnon-frame 0",
             "|Nr1 |Gonline|N (SIM-1)",
             "|HEPC 0 of 1 |K  READS|H   A1   A2  MEAN  LAST",
             "|Pr reads  l last  s rssi  e epc  q quit  ",
         }},
        {{5, 30, 9},
         {
             "|Trfid-log|N  elapsed 0:00:02",
             "|Nreads 1  rate 0.5/s  tags 1",
             "|Nmalformed 0  non-frame 0",
             "|Nr1 |Gonline|N (SIM-1)  dock-2 |Blost",
             "|N+3 more (1 online)",
             "|HEPC          |K  READS|H  LAST    ",
             "|NE20000000001       1   1.9",
             "",
             "|Pr reads  l last  q quit       ",
         }},
        {{5, 12, 9},
         {
             "|Trfid-log",
             "|Nelapsed 0:00",
             "|Nreads 1",
             "|Nrate 0.5/s",
             "|Ntags 1",
             "|Nmalformed 0",
             "|Nnon-frame 0",
             "|Nr1 |Gonline|N (S",
             "|Pq quit      ",
         }},
        {{12, 48, 7},
         {
             "|Trfid-log|N  elapsed 0:00:02  reads 1  rate 0.5/s",
             "|Ntags 1  malformed 0  non-frame 0",
             "|Nr1 |Gonline|N (SIM-1)  +11 more (4 online)",
             "|HEPC          |K  READS|H    /s r1/1  MEAN BEST  LAST",
             "|NE20000000001       1   0.5    1 -55.0 r1/1   1.9",
             "",
             "|Pr reads  l last  s rssi  e epc  / filter  q quit",
         }},
        {{12, 48, 12},
         {
             "|Trfid-log|N  elapsed 0:00:02  reads 1  rate 0.5/s",
             "|Ntags 1  malformed 0  non-frame 0",
             "|Nr1 |Gonline|N (SIM-1)  dock-2 |Blost",
             "|Nloading-bay-3 |Bdone|N  r4 |Wconnecting",
             "|N+8 more (4 online)",
             "|HEPC          |K  READS|H    /s r1/1  MEAN BEST  LAST",
             "|NE20000000001       1   0.5    1 -55.0 r1/1   1.9",
             "",
             "",
             "",
             "",
             "|Pr reads  l last  s rssi  e epc  / filter  q quit",
         }},
        {{40, 60, 10},
         {
             "|Trfid-log|N  elapsed 0:00:02  reads 1  rate 0.5/s  tags 1",
             "|Nmalformed 0  non-frame 0",
             "|Nr1 |Gonline|N (SIM-1)  dock-2 |Blost|N  loading-bay-3 |Bdone",
             "|Nr4 |Wconnecting|N  +36 more (15 online)",
             "|HEPC          |K  READS|H    /s r1/1 RSSI  MEAN       BEST  LAST ",
             "|NE20000000001       1   0.5    1  -55 -55.0 |G###|N   r1/1   1.9",
             "",
             "",
             "",
             "|Pr reads  l last  s rssi  e epc  / filter  c clear  q quit   ",
         }},
        {{40, 1, 9},
         {
             "|Tr",
             "|Ne",
             "|Nr",
             "|Nr",
             "|Nt",
             "|Nm",
             "|Nn",
             "|Nr",
             "|Pq",
         }},
        {{40, 17, 13},
         {
             "|Trfid-log",
             "|Nelapsed 0:00:02",
             "|Nreads 1",
             "|Nrate 0.5/s",
             "|Ntags 1",
             "|Nmalformed 0",
             "|Nnon-frame 0",
             "|Nr1 |Gonline|N (SIM-1)",
             "|Ndock-2 |Blost",
             "|N+38 more (15 onli",
             "|HEPC       |K  READS",
             "|NE200..001       1",
             "|Pr reads  q quit  ",
         }},
        {{105, 40, 9},
         {
             "|Trfid-log|N  elapsed 0:00:02  reads 1",
             "|Nrate 0.5/s  tags 1  malformed 0",
             "|Nnon-frame 0",
             "|Nr1 |Gonline|N (SIM-1)  dock-2 |Blost",
             "|N+103 more (41 online)",
             "|HEPC          |K  READS|H r1/1  MEAN  LAST   ",
             "|NE20000000001       1    1 -55.0   1.9",
             "",
             "|Pr reads  l last  s rssi  e epc  q quit  ",
         }},
        {{105, 80, 24},
         {
             "|Trfid-log|N  elapsed 0:00:02  reads 1  rate 0.5/s  tags 1  malformed 0  non-frame 0",
             "|Nr1 |Gonline|N (SIM-1)  dock-2 |Blost|N  loading-bay-3 |Bdone|N  r4 |Wconnecting",
             "|Ndock-5 |Gonline|N (a reader with a rather long identity text)  loading-bay-6 "
             "|Gonline",
             "|Nr7 |Blost|N  dock-8 |Bdone|N (SIM-8)  loading-bay-9 |Wconnecting|N  r10 |Gonline",
             "|Ndock-11 |Gonline|N  loading-bay-12 |Blost|N  r13 |Bdone|N  dock-14 |Wconnecting",
             "|Nloading-bay-15 |Gonline|N (SIM-15)  r16 |Gonline|N  dock-17 |Blost|N  "
             "loading-bay-18 |Bdone",
             "|Nr19 |Wconnecting|N  dock-20 |Gonline|N  loading-bay-21 |Gonline|N  r22 |Blost|N "
             "(SIM-22)",
             "|Ndock-23 |Bdone|N  loading-bay-24 |Wconnecting|N  r25 |Gonline|N  +80 more (32 "
             "online)",
             "|HEPC          |K  READS|H    /s r1/1 RSSI  MEAN       BEST  LAST               "
             "      ",
             "|NE20000000001       1   0.5    1  -55 -55.0 |G###|N   r1/1   1.9",
             "",
             "",
             "",
             "",
             "",
             "",
             "",
             "",
             "",
             "",
             "",
             "",
             "",
             "|Pr reads  l last  s rssi  e epc  / filter  c clear  p pause  q quit   sort: reads",
         }},
        {{7, 80, 24},
         {
             "|Trfid-log|N  elapsed 0:00:02  reads 1  rate 0.5/s  tags 1  malformed 0  non-frame 0",
             "|Nr1 |Gonline|N (SIM-1)  dock-2 |Blost|N  loading-bay-3 |Bdone|N  r4 |Wconnecting",
             "|Ndock-5 |Gonline|N (a reader with a rather long identity text)  loading-bay-6 "
             "|Gonline",
             "|Nr7 |Blost",
             "|HEPC          |K  READS|H    /s r1/1 RSSI  MEAN       BEST  LAST               "
             "      ",
             "|NE20000000001       1   0.5    1  -55 -55.0 |G###|N   r1/1   1.9",
             "",
             "",
             "",
             "",
             "",
             "",
             "",
             "",
             "",
             "",
             "",
             "",
             "",
             "",
             "",
             "",
             "",
             "|Pr reads  l last  s rssi  e epc  / filter  c clear  p pause  q quit   sort: reads",
         }},
        {{300, 100, 16},
         {
             "|Trfid-log|N  elapsed 0:00:02  reads 1  rate 0.5/s  tags 1  malformed 0  non-frame 0",
             "|Nr1 |Gonline|N (SIM-1)  dock-2 |Blost|N  loading-bay-3 |Bdone|N  r4 |Wconnecting",
             "|Ndock-5 |Gonline|N (a reader with a rather long identity text)  loading-bay-6 "
             "|Gonline|N  r7 |Blost",
             "|Ndock-8 |Bdone|N (SIM-8)  loading-bay-9 |Wconnecting|N  r10 |Gonline|N  dock-11 "
             "|Gonline|N  loading-bay-12 |Blost",
             "|Nr13 |Bdone|N  dock-14 |Wconnecting|N  loading-bay-15 |Gonline|N (SIM-15)  r16 "
             "|Gonline|N  +284 more (113 online)",
             "|HEPC          |K  READS|H    /s r1/1 RSSI  MEAN       BEST  LAST               "
             "                          ",
             "|NE20000000001       1   0.5    1  -55 -55.0 |G###|N   r1/1   1.9",
             "",
             "",
             "",
             "",
             "",
             "",
             "",
             "",
             "|Pr reads  l last  s rssi  e epc  / filter  c clear  p pause  q quit   sort: reads   "
             "                 ",
         }},

        {{40, 24, 8},
         {
             "|Trfid-log",
             "|Nelapsed 0:00:02  reads 1",
             "|Nrate 0.5/s  tags 1",
             "|Nmalformed 0  non-frame 0",
             "|N+40 more (16 online)",
             "|HEPC          |K  READS|H    ",
             "|NE20000000001       1",
             "|Pr reads  l last  q quit ",
         }},
        {{3, 24, 8},
         {
             "|Trfid-log",
             "|Nelapsed 0:00:02  reads 1",
             "|Nrate 0.5/s  tags 1",
             "|Nmalformed 0  non-frame 0",
             "|N+3 more (1 online)",
             "|HEPC          |K  READS|H    ",
             "|NE20000000001       1",
             "|Pr reads  l last  q quit ",
         }},
    };
    for (const auto& [screen, expected] : cases) {
        SCOPED_TRACE(std::to_string(screen.readers) + " readers at " +
                     std::to_string(screen.width) + "x" + std::to_string(screen.height));
        std::vector<std::string> lines;
        for (const auto& line : fleet(screen.readers).layout(screen.width, screen.height)) {
            lines.push_back(styled(line));
        }
        EXPECT_EQ(lines, expected);
    }
}

// The header's rule on plain text: pieces two spaces apart, one that does not fit beginning
// the next line, cut at the width when it is wider than a line. The first `count` of
// `pieces`, then `last` when it is not empty; no more than `most` + 1 lines are made.
std::vector<std::string> packed(const std::vector<std::string>& pieces, std::size_t count,
                                std::size_t width, const std::string& last = "",
                                std::size_t most = SIZE_MAX - 1) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i <= count && lines.size() <= most; ++i) {
        const std::string& piece = i < count ? pieces[i] : last;
        if (i == count && piece.empty()) break;
        if (!lines.empty() && lines.back().size() + 2 + piece.size() <= width) {
            lines.back() += "  ";
            lines.back() += piece;
        } else {
            lines.push_back(piece.substr(0, width));
        }
    }
    return lines;
}

// The lines above the table for a fleet: the figures, then the readers on at most a third of
// the rest of the screen; when they do not all fit, the most readers that still fit with
// "+N more (M online)" after them.
std::vector<std::string> fleetHeader(std::size_t readers, std::size_t width, std::size_t height) {
    const std::vector<std::string> figures = {"rfid-log",   "elapsed 0:00:02", "reads 1",
                                              "rate 0.5/s", "tags 1",          "malformed 0",
                                              "non-frame 0"};
    std::vector<std::string> lines = packed(figures, figures.size(), width);
    const std::map<ReaderState, std::string> stateWords = {{ReaderState::Connecting, "connecting"},
                                                           {ReaderState::Online, "online"},
                                                           {ReaderState::Offline, "lost"},
                                                           {ReaderState::Done, "done"}};
    std::vector<std::string> pieces;
    std::vector<bool> online;
    for (std::size_t i = 0; i < readers; ++i) {
        const FleetReader reader = fleetReader(i);
        pieces.push_back(reader.name + " " + stateWords.at(reader.state) +
                         (reader.identity.empty() ? "" : " (" + reader.identity + ")"));
        online.push_back(reader.state == ReaderState::Online);
    }
    const std::size_t room = std::max<std::size_t>(1, (height > 3 ? height - 3 : 0) / 3);
    std::vector<std::string> shown = packed(pieces, readers, width, "", room);
    for (std::size_t kept = readers; shown.size() > room && kept-- > 0;) {
        const auto hiddenOnline = std::count(online.begin() + kept, online.end(), true);
        shown = packed(pieces, kept, width,
                       "+" + std::to_string(readers - kept) + " more (" +
                           std::to_string(hiddenOnline) + " online)",
                       room);
    }
    lines.insert(lines.end(), shown.begin(), shown.end());
    return lines;
}

// Every size for fleets up to a thousand readers: the lines above the table, and the table's
// head right below them when there is room.
TEST(ViewModelReaders, HeaderLinesFollowTheRuleForEverySizeAndFleet) {
    struct Fleet {
        std::size_t readers;
        std::vector<int> widths, heights;
    };
    const std::vector<int> widths = {0, 1, 9, 17, 24, 40, 80, 160, 300};
    const std::vector<int> heights = {1, 2, 4, 8, 9, 24, 50};
    const Fleet fleets[] = {{1, widths, heights},
                            {7, widths, heights},
                            {100, widths, heights},
                            {256, widths, heights},
                            {1024, {9, 80, 160, 300}, {4, 24, 50}}};
    for (const auto& f : fleets) {
        const ViewModel model = fleet(f.readers);
        for (int width : f.widths) {
            for (int height : f.heights) {
                SCOPED_TRACE(std::to_string(f.readers) + " readers at " + std::to_string(width) +
                             "x" + std::to_string(height));
                const auto w = static_cast<std::size_t>(width);
                const auto h = static_cast<std::size_t>(height);
                std::vector<std::string> lines;
                for (const auto& line : model.layout(width, height)) {
                    lines.push_back(viewLineText(line));
                }
                ASSERT_EQ(lines.size(), h);
                std::vector<std::string> header = fleetHeader(f.readers, w, h);
                const std::size_t above = std::min(header.size(), h - 1);
                header.resize(above);
                EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + above), header);
                if (above < h - 1) {
                    EXPECT_EQ(lines[above].rfind(std::string("EPC").substr(0, w), 0), 0u)
                        << lines[above];
                }
            }
        }
    }
}

// With --gs1, `g` shows each tag's URI in place of its hex and back; a tag with no identity
// stays hex, and without --gs1 the key does nothing.
TEST_F(ViewModelTest, GTogglesBetweenHexAndUris) {
    const std::string sgtin = "3074257BF7194E4000001A85";  // urn:epc:id:sgtin:0614141.812345.6789
    read(sgtin, 1, -50, kStart);
    read("E200AA", 1, -60, kStart);
    model.advance(kStart + 1000);
    EXPECT_EQ(model.key('g'), ViewKeyResult::Ignored);

    TagIdentities identities;
    const std::string bytesOfSgtin = hexBytes(sgtin);
    const std::string other = hexBytes("E200AA");
    identities.add(0, 0x3000, bytesOfSgtin);
    identities.add(1, 0x1800, other);
    model.setIdentities(&identities);
    const auto keyLine = [this] { return screen().back(); };
    EXPECT_NE(keyLine().find("g uri"), std::string::npos) << keyLine();

    struct Step {
        bool uris;
        std::vector<std::string> epcs;
        const char* key;
    };
    const Step steps[] = {
        {true, {"urn:epc:id:sgtin:0614141.812345.6789", "E200AA"}, "g hex"},
        {false, {sgtin, "E200AA"}, "g uri"},
        {true, {"urn:epc:id:sgtin:0614141.812345.6789", "E200AA"}, "g hex"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.key);
        EXPECT_EQ(model.key('g'), ViewKeyResult::Changed);
        EXPECT_EQ(model.showingUris(), step.uris);
        std::vector<std::string> shown;
        for (const auto& row : table()) shown.push_back(row.at("EPC"));
        EXPECT_EQ(shown, step.epcs);
        EXPECT_NE(keyLine().find(step.key), std::string::npos) << keyLine();
    }
    // A narrow screen keeps the URI whole before it drops columns, and cuts it in the middle
    // only when nothing else is left to go.
    const auto narrow = screen(60, 10);
    bool whole = false;
    for (const auto& line : narrow)
        whole = whole || line.find("urn:epc:id:sgtin:0614141.812345.6789") == 0;
    EXPECT_TRUE(whole);
    for (const auto& line : screen(30, 10)) EXPECT_LE(line.size(), 30u);
}

TEST_F(ViewModelTest, QuitKeys) {
    for (int key : {int{'q'}, int{'Q'}, kViewKeyCtrlC})
        EXPECT_EQ(model.key(key), ViewKeyResult::Quit);
    for (int key : {int{'x'}, int{' '}, 0x1000}) EXPECT_EQ(model.key(key), ViewKeyResult::Ignored);
}

}  // namespace

namespace {

TEST(RedrawPace, AtMostTenAScreenASecondHoweverOftenThingsChange) {
    RedrawPace pace;
    const auto start = LoopClock::time_point() + std::chrono::hours(1);
    int draws = 0;
    // A change every 10 µs for 2 s, the loop asking after each.
    for (auto now = start; now < start + std::chrono::seconds(2);
         now += std::chrono::microseconds(10)) {
        pace.changed();
        if (pace.due(now)) {
            pace.drawn(now);
            ++draws;
        }
    }
    EXPECT_EQ(draws, 20);
    // Nothing new: only the clocks, twice a second.
    const auto quiet = start + std::chrono::seconds(3);
    pace.drawn(quiet);
    EXPECT_EQ(pace.next(), quiet + RedrawPace::kIdle);
    EXPECT_FALSE(pace.due(quiet + RedrawPace::kIdle - std::chrono::milliseconds(1)));
    // A change brings the next draw forward to the short pace.
    pace.changed();
    EXPECT_EQ(pace.next(), quiet + RedrawPace::kChanged);
    EXPECT_TRUE(pace.due(quiet + RedrawPace::kChanged));
}

}  // namespace

// The live view's pause and clear together: what the table shows while paused after a clear,
// after reads, and once the pause ends, read off the screen as a person would.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_support.h"
#include "tests/view/view_table.h"
#include "view/view_model.h"

namespace {

constexpr std::int64_t kStart = 1'800'000'000'000'000;  // some wall time, in µs
constexpr std::int64_t kSecond = 1'000'000;

using Counts = std::vector<std::pair<std::string, std::string>>;  // EPC and READS, by EPC

class ViewPauseTest : public ::testing::Test {
  protected:
    ViewModel model{{"dock-1"}, 0x01, 30, kStart};
    std::deque<std::string> held_;      // the reads' EPC bytes outlive the call, as in the loop
    std::map<std::string, TagId> ids_;  // as the run's tag table numbers them

    void SetUp() override { model.key('e'); }

    void read(const std::string& epcHex, std::int64_t atUs) {
        held_.push_back(hexBytes(epcHex));
        TagRead tagRead;
        tagRead.timeUs = atUs;
        tagRead.report.epc = held_.back();
        tagRead.tag = ids_.emplace(held_.back(), static_cast<TagId>(ids_.size())).first->second;
        tagRead.antenna = 1;
        tagRead.rssi = -60;
        model.onRead(tagRead);
        model.advance(atUs);
    }

    std::vector<std::string> screen() const {
        std::vector<std::string> lines;
        for (const auto& line : model.layout(120, 30)) lines.push_back(viewLineText(line));
        return lines;
    }

    // The rows on the screen as EPC and reads, in EPC order (the sort the fixture chose).
    Counts counts() const {
        const auto lines = screen();
        const ViewTable table = readViewTable(lines);
        EXPECT_LT(table.head, lines.size()) << "no table heading";
        std::size_t reads = 0;
        while (reads < table.heads.size() && table.heads[reads] != "READS") ++reads;
        EXPECT_LT(reads, table.heads.size()) << "no READS column";
        Counts shown;
        for (const auto& cells : table.rows) {
            if (cells.size() > reads) shown.emplace_back(cells[0], cells[reads]);
        }
        return shown;
    }

    std::string header() const { return screen()[0]; }
};

// The clear key, either case.
class ClearWhilePaused : public ViewPauseTest, public testing::WithParamInterface<int> {};

TEST_P(ClearWhilePaused, EmptiesTheFrozenTableAtOnce) {
    read("AA", kStart + kSecond);
    read("BB", kStart + kSecond);
    read("AA", kStart + 2 * kSecond);
    model.key('p');
    ASSERT_EQ(counts(), (Counts{{"AA", "2"}, {"BB", "1"}}));

    EXPECT_EQ(model.key(GetParam()), ViewKeyResult::Changed);
    EXPECT_TRUE(model.paused()) << "a clear does not end the pause";
    EXPECT_EQ(counts(), Counts{});
    EXPECT_NE(header().find("reads 0"), std::string::npos) << header();
    EXPECT_NE(header().find("tags 0"), std::string::npos) << header();
    EXPECT_NE(header().find("PAUSED"), std::string::npos) << header();

    // Reads go on being counted in the header; the table stays as the clear left it.
    read("BB", kStart + 3 * kSecond);
    read("CC", kStart + 3 * kSecond);
    EXPECT_EQ(counts(), Counts{});
    EXPECT_NE(header().find("reads 2"), std::string::npos) << header();

    // Unpaused: only what was read since the clear.
    model.key('p');
    EXPECT_FALSE(model.paused());
    EXPECT_EQ(counts(), (Counts{{"BB", "1"}, {"CC", "1"}}));
}

INSTANTIATE_TEST_SUITE_P(Keys, ClearWhilePaused, testing::Values('c', 'C'),
                         [](const testing::TestParamInfo<int>& info) {
                             return std::string(1, static_cast<char>(info.param));
                         });

TEST_F(ViewPauseTest, EachPauseFreezesTheTableAsItIsThen) {
    read("AA", kStart + kSecond);
    model.key('p');
    read("AA", kStart + 2 * kSecond);
    EXPECT_EQ(counts(), (Counts{{"AA", "1"}}));
    model.key('p');
    EXPECT_EQ(counts(), (Counts{{"AA", "2"}}));

    // Paused again, after a clear and new reads: the new table, not the first pause's.
    model.key('c');
    read("BB", kStart + 3 * kSecond);
    model.key('p');
    read("BB", kStart + 4 * kSecond);
    read("CC", kStart + 4 * kSecond);
    EXPECT_EQ(counts(), (Counts{{"BB", "1"}}));
    model.key('p');
    EXPECT_EQ(counts(), (Counts{{"BB", "2"}, {"CC", "1"}}));
}

TEST_F(ViewPauseTest, ClearThenPauseShowsTheEmptyTable) {
    read("AA", kStart + kSecond);
    model.key('c');
    model.key('p');
    read("AA", kStart + 2 * kSecond);
    EXPECT_EQ(counts(), Counts{});
    model.key('p');
    EXPECT_EQ(counts(), (Counts{{"AA", "1"}}));
}

}  // namespace

// The per-EPC figures and the --tags file, read back with a real CSV parser.
#include "records/tag_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <string_view>

#include "tests/support/record_parsers.h"

namespace {

constexpr std::int64_t kBase = 1797912600LL * 1000000;  // 2026-12-22T04:10:00Z

TagRead readOf(const std::string& epc, std::int64_t atUs, std::size_t reader, int antenna,
               const char* rssi) {
    TagReport r;
    r.antennaMask = antenna == 0 ? 0 : static_cast<std::uint8_t>(1u << (antenna - 1));
    r.pc[0] = 0x30;
    r.epc = epc;
    std::copy(rssi, rssi + 3, r.rssi);
    return makeTagRead(r, atUs, reader);
}

TEST(TagTable, NumbersEpcsDenselyInTheOrderTheyWereFirstRead) {
    TagTable table;
    const std::string epcs[] = {std::string("\x30\x01", 2), std::string("\x30\x02", 2),
                                std::string()};
    for (TagId expected = 0; expected < 3; ++expected) {
        const TagTable::Added added = table.add(readOf(epcs[expected], kBase, 0, 1, "-60"));
        EXPECT_TRUE(added.first);
        EXPECT_EQ(added.id, expected);
    }
    // Thousands more, so that the index grows under the ones already numbered.
    for (std::uint32_t i = 0; i < 5000; ++i) {
        const std::string epc(reinterpret_cast<const char*>(&i), sizeof i);
        EXPECT_EQ(table.add(readOf(epc, kBase, 0, 1, "-60")).id, 3 + i);
    }
    for (TagId id = 0; id < 3; ++id) {
        const TagTable::Added again = table.add(readOf(epcs[id], kBase + 1, 1, 2, "-50"));
        EXPECT_FALSE(again.first);
        EXPECT_EQ(again.id, id);
        EXPECT_EQ(table.epc(id), epcs[id]);
        EXPECT_EQ(table.stats(id).reads, 2u);
        EXPECT_EQ(&table.stats(id), table.find(epcs[id]));
    }
}

TEST(TagTable, CountsFirstAndLastSeenAntennasRssiAndReaders) {
    const std::string a("\xE2\x00\x01", 3);
    const std::string b("\x30\xFF", 2);
    const std::string empty;
    TagTable table;
    EXPECT_TRUE(table.add(readOf(a, kBase + 5000000, 2, 3, "-61")).first);
    EXPECT_FALSE(
        table.add(readOf(a, kBase + 1000000, 0, 1, "-60")).first);  // earlier, out of order
    EXPECT_FALSE(table.add(readOf(a, kBase + 9000001, 2, 3, "-61")).first);
    EXPECT_FALSE(table.add(readOf(a, kBase + 7000000, 1, 8, "n/a")).first);
    EXPECT_TRUE(table.add(readOf(b, kBase, 1, 0, "n/a")).first);
    EXPECT_TRUE(table.add(readOf(empty, kBase + 250000, 0, 2, "-70")).first);
    EXPECT_FALSE(table.add(readOf(empty, kBase + 250000, 0, 2, "-69")).first);
    EXPECT_EQ(table.size(), 3u);
    EXPECT_EQ(table.find("nothing"), nullptr);

    const TagStats* stats = table.find(a);
    ASSERT_NE(stats, nullptr);
    EXPECT_EQ(stats->reads, 4u);
    EXPECT_EQ(stats->firstUs, kBase + 1000000);
    EXPECT_EQ(stats->lastUs, kBase + 9000001);
    EXPECT_EQ(stats->antennas, (1u << 1 | 1u << 3 | 1u << 8));
    EXPECT_EQ(stats->rssiCount, 3u);
    EXPECT_EQ(stats->rssiMin, -61);
    EXPECT_EQ(stats->rssiMax, -60);
    EXPECT_EQ(std::vector<std::uint32_t>(stats->readers.begin(), stats->readers.end()),
              (std::vector<std::uint32_t>{0, 1, 2}));

    // Reader names in ascending string order, not index order.
    std::string csv;
    table.appendCsv({"zeta", "alpha", "mid"}, csv);
    const CsvRows rows = parseCsv(csv);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0],
              (std::vector<std::string>{"epc", "reads", "first_seen", "last_seen", "antennas",
                                        "rssi_min", "rssi_mean", "rssi_max", "readers"}));
    // In EPC order: the empty EPC, then 30FF, then E20001.
    EXPECT_EQ(rows[1], (std::vector<std::string>{"", "2", "2026-12-22T04:10:00.250000Z",
                                                 "2026-12-22T04:10:00.250000Z", "2", "-70",
                                                 "-69.50", "-69", "zeta"}));
    EXPECT_EQ(rows[2],
              (std::vector<std::string>{"30FF", "1", "2026-12-22T04:10:00.000000Z",
                                        "2026-12-22T04:10:00.000000Z", "0", "", "", "", "alpha"}));
    EXPECT_EQ(rows[3], (std::vector<std::string>{"E20001", "4", "2026-12-22T04:10:01.000000Z",
                                                 "2026-12-22T04:10:09.000001Z", "1;3;8", "-61",
                                                 "-60.67", "-60", "alpha;mid;zeta"}));
}

TEST(TagTable, ManyTagsOfEveryLengthAndManyReaders) {
    TagTable table;
    std::vector<std::string> epcs;
    for (int i = 0; i < 20000; ++i) {
        // Lengths 0 to 62 and prefixes of one another, as EPCs of different lengths can be.
        std::string epc(static_cast<std::size_t>(i % 63), '\x30');
        for (std::size_t b = 0; b < epc.size() && b < 3; ++b) {
            epc[epc.size() - 1 - b] = static_cast<char>(i >> (8 * b));
        }
        epcs.push_back(epc);
    }
    std::size_t distinct = 0;
    for (const std::string& epc : epcs)
        distinct += table.add(readOf(epc, kBase, 0, 1, "-60")).first;
    EXPECT_EQ(distinct, table.size());
    // Readers in falling order, each twice: the set grows past its in-place room, kept sorted.
    for (std::uint32_t reader = 20; reader-- > 0;) {
        table.add(readOf(epcs[5], kBase, reader, 1, "-60"));
        table.add(readOf(epcs[5], kBase, reader, 1, "-60"));
    }
    std::vector<std::uint32_t> all(20);
    for (std::uint32_t r = 0; r < 20; ++r) all[r] = r;
    const TagStats* five = table.find(epcs[5]);
    ASSERT_NE(five, nullptr);
    EXPECT_EQ(std::vector<std::uint32_t>(five->readers.begin(), five->readers.end()), all);
    const TagStats copy = *five;
    EXPECT_EQ(std::vector<std::uint32_t>(copy.readers.begin(), copy.readers.end()), all);

    for (const std::string& epc : epcs) ASSERT_NE(table.find(epc), nullptr);
    EXPECT_EQ(table.find(std::string(63, '\x30')), nullptr);
    std::size_t visited = 0;
    std::uint64_t reads = 0;
    table.forEach([&](std::string_view epc, const TagStats& stats) {
        ++visited;
        reads += stats.reads;
        EXPECT_EQ(table.find(epc), &stats);
    });
    EXPECT_EQ(visited, table.size());
    EXPECT_EQ(reads, epcs.size() + 40);

    std::string csv;
    std::vector<std::string> names;
    for (int r = 0; r < 20; ++r) names.push_back("r" + std::to_string(r));
    table.appendCsv(names, csv);
    const CsvRows rows = parseCsv(csv);
    ASSERT_EQ(rows.size(), table.size() + 1);
    for (std::size_t i = 2; i < rows.size(); ++i) EXPECT_LT(rows[i - 1][0], rows[i][0]);

    // Drained in pieces as it grows, the same text, never held whole.
    std::string pieces;
    std::size_t drains = 0;
    std::size_t largest = 0;
    std::string rest;
    table.appendCsv(names, rest, [&](std::string& text) {
        ++drains;
        largest = std::max(largest, text.size());
        pieces += text;
        text.clear();
    });
    pieces += rest;
    EXPECT_EQ(pieces, csv);
    EXPECT_GE(drains, 2u);
    EXPECT_LT(largest, csv.size() / 2);
}

// Hashes that file many EPCs together, so that the index has to tell them apart by their
// bytes: one hash for all, one mark with the slots apart, the slots together with the marks
// apart. The mark is the hash's top byte; a 0 there (the first two) is no mark of a free slot.
std::uint64_t stdHash(std::string_view epc) { return std::hash<std::string_view>{}(epc); }

struct Collisions {
    const char* name;
    TagTable::EpcHash hash;
};
void PrintTo(const Collisions& c, std::ostream* out) { *out << c.name; }

class TagTableCollisions : public testing::TestWithParam<Collisions> {};

TEST_P(TagTableCollisions, TellsEpcsApartAndKeepsTheirNumbersAsTheIndexGrows) {
    TagTable table(GetParam().hash);
    // Every length from 0 to 62 with 32 byte values each: runs of one byte, so that many are
    // prefixes of one another. Enough to grow the index twice.
    std::vector<std::string> epcs;
    for (std::size_t length = 0; length <= 62; ++length) {
        for (int value = 0; value < (length == 0 ? 1 : 32); ++value)
            epcs.emplace_back(length, static_cast<char>(value));
    }
    for (std::size_t i = 0; i < epcs.size(); ++i) {
        const TagTable::Added added = table.add(readOf(epcs[i], kBase, 0, 1, "-60"));
        ASSERT_TRUE(added.first) << i;
        ASSERT_EQ(added.id, i);
    }
    ASSERT_EQ(table.size(), epcs.size());
    for (std::size_t i = 0; i < epcs.size(); ++i) {
        SCOPED_TRACE(i);
        const TagTable::Added again = table.add(readOf(epcs[i], kBase + 1, 0, 2, "-50"));
        EXPECT_FALSE(again.first);
        EXPECT_EQ(again.id, i);
        EXPECT_EQ(table.epc(again.id), epcs[i]);
        EXPECT_EQ(table.stats(again.id).reads, 2u);
        EXPECT_EQ(table.find(epcs[i]), &table.stats(again.id));
    }
    for (const std::string& absent :
         {std::string(63, '\0'), std::string(12, '\x20'), std::string("\x01\x00", 2)}) {
        EXPECT_EQ(table.find(absent), nullptr);
    }
    std::map<std::string, std::uint64_t> seen;
    table.forEach([&](std::string_view epc, const TagStats& stats) {
        EXPECT_TRUE(seen.emplace(std::string(epc), stats.reads).second);
    });
    EXPECT_EQ(seen.size(), epcs.size());
    for (const std::string& epc : epcs) EXPECT_EQ(seen[epc], 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Hashes, TagTableCollisions,
    testing::Values(
        Collisions{"OneForAll", [](std::string_view) -> std::uint64_t { return 5; }},
        Collisions{"OneMarkSlotsApart",
                   [](std::string_view epc) { return stdHash(epc) & 0x00FFFFFFFFFFFFFFu; }},
        Collisions{"MarksApartOneSlot",
                   [](std::string_view epc) { return stdHash(epc) & 0xFF00000000000000u; }}),
    [](const testing::TestParamInfo<Collisions>& info) { return std::string(info.param.name); });

TEST(TagTable, EpcsAreToldApartByTheirFirstBytesUpToTheLongestKept) {
    const std::size_t longest = TagTable::kMaxEpc;
    std::string a(longest + 10, '\x30');
    std::string b = a;
    b.back() = '\x31';  // differs only behind the bytes kept: the same tag
    std::string c(longest, '\x30');
    c.back() = '\x31';  // differs in the last byte kept: another tag
    TagTable table;
    const TagTable::Added first = table.add(readOf(a, kBase, 0, 1, "-60"));
    EXPECT_TRUE(first.first);
    EXPECT_FALSE(table.add(readOf(b, kBase, 0, 1, "-60")).first);
    EXPECT_EQ(table.epc(first.id), a.substr(0, longest));
    EXPECT_EQ(table.find(b), &table.stats(first.id));
    EXPECT_EQ(table.stats(first.id).reads, 2u);
    const TagTable::Added other = table.add(readOf(c, kBase, 0, 1, "-60"));
    EXPECT_TRUE(other.first);
    EXPECT_EQ(table.epc(other.id), c);
    // Short ones behind the long ones still start where the one before them ended.
    const TagTable::Added shortOne = table.add(readOf("\x30", kBase, 0, 1, "-60"));
    EXPECT_EQ(table.epc(shortOne.id), "\x30");
    EXPECT_EQ(table.epc(other.id), c);
}

// The lowest, mean and highest of the reads whose RSSI is a number, whichever reads lack one
// (the first included); the mean to two decimals.
TEST(TagTable, MinMeanAndMaxOfTheNumericRssis) {
    struct Case {
        std::vector<const char*> rssis;
        const char* min;
        const char* mean;
        const char* max;
    };
    const Case cases[] = {
        {{"-60"}, "-60", "-60.00", "-60"},
        {{"-60", "-61", "-61"}, "-61", "-60.67", "-60"},
        {{"001", "002"}, "1", "1.50", "2"},
        {{"-00"}, "-0", "0.00", "-0"},
        {{"005", "-05"}, "-5", "0.00", "5"},
        {{"-01", "-01", "000"}, "-1", "-0.67", "0"},
        {{"1.5", "2.5", "2.5"}, "1.5", "2.17", "2.5"},
        // Reads without a number, first, last and between, are left out of all three.
        {{"n/a", "-62", "-60"}, "-62", "-61.00", "-60"},
        {{"n/a", "n/a", "-05"}, "-5", "-5.00", "-5"},
        {{"n/a", "010", "n/a", "020"}, "10", "15.00", "20"},
        {{"-70", "n/a"}, "-70", "-70.00", "-70"},
        {{"n/a", "n/a"}, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.rssis));
        TagTable table;
        for (const char* rssi : c.rssis) table.add(readOf("E", kBase, 0, 1, rssi));
        std::string csv;
        table.appendCsv({"r"}, csv);
        const CsvRows rows = parseCsv(csv);
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[1][5], c.min);
        EXPECT_EQ(rows[1][6], c.mean);
        EXPECT_EQ(rows[1][7], c.max);
    }
}

}  // namespace

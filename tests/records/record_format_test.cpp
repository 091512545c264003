// The read records as files and pipelines receive them, read back with real CSV and JSON
// parsers; awkward bytes included.
#include "records/record_format.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/record_parsers.h"

namespace {

using nlohmann::json;

// 2026-12-22T04:10:00.123456Z
constexpr std::int64_t kTimeUs = 1797912600LL * 1000000 + 123456;

std::string printfText(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

// A report as the frame decoder gives it; the byte views point into the fixture.
struct Report {
    std::string epc = std::string("\xE2\x00\x00\x17\x22\x11\x01\x44\x18\x90\xAB\xCD", 12);
    std::string tid = std::string("\xE2\x80\x11\x05\x20\x00\x4a\x0b", 8);

    TagRead read(bool withTid, const char* rssi = "-61", std::uint8_t phase = 45,
                 std::uint32_t kHz = 902750, std::uint8_t mask = 0x04) const {
        TagReport r;
        r.antennaMask = mask;
        r.pc[0] = 0x30;
        r.pc[1] = 0x0A;
        r.epc = epc;
        std::copy(rssi, rssi + 3, r.rssi);
        r.phase = phase;
        r.frequency[0] = static_cast<std::uint8_t>(kHz >> 24);
        r.frequency[1] = static_cast<std::uint8_t>(kHz >> 16);
        r.frequency[2] = static_cast<std::uint8_t>(kHz >> 8);
        r.frequency[3] = static_cast<std::uint8_t>(kHz);
        r.hasTid = withTid;
        if (withTid) r.tid = tid;
        return makeTagRead(r, kTimeUs, 0);
    }
};

TEST(ReadRecords, CsvHeaderAndRowsParseBack) {
    const Report report;
    std::string text;
    appendReadCsvHeader(text);
    appendReadRecord(OutputFormat::Csv, report.read(true), "dock-1", text);
    appendReadRecord(OutputFormat::Csv, report.read(false, "n/a", 0, 927250, 0x00), "dock-1", text);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
    const CsvRows rows = parseCsv(text);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"time", "reader", "antenna", "pc", "epc", "tid",
                                                 "rssi", "phase", "frequency"}));
    ASSERT_EQ(rows[1].size(), 9u);
    ASSERT_EQ(rows[2].size(), 9u);
    EXPECT_EQ(rows[1][0], "2026-12-22T04:10:00.123456Z");
    EXPECT_EQ(rows[1][1], "dock-1");
    EXPECT_EQ(rows[1][2], "3");
    EXPECT_EQ(rows[1][3], "300A");
    EXPECT_EQ(rows[1][4], "E2000017221101441890ABCD");
    EXPECT_EQ(rows[1][5], "E280110520004A0B");
    EXPECT_EQ(rows[1][6], "-61");
    EXPECT_EQ(rows[1][7], printfText(45 / 128.0 * 360.0));
    EXPECT_EQ(rows[1][8], "902.75");
    // No TID, no numeric RSSI, no antenna bit: empty fields and antenna 0.
    EXPECT_EQ(rows[2][2], "0");
    EXPECT_EQ(rows[2][5], "");
    EXPECT_EQ(rows[2][6], "");
    EXPECT_EQ(rows[2][7], "0");
    EXPECT_EQ(rows[2][8], "927.25");
}

TEST(ReadRecords, JsonLinesKeysInOrderTidLeftOutRssiNull) {
    const Report report;
    std::string text;
    appendReadRecord(OutputFormat::Jsonl, report.read(true), "127.0.0.1:9600", text);
    appendReadRecord(OutputFormat::Jsonl, report.read(false, "x-1", 127, 902000, 0x80),
                     "127.0.0.1:9600", text);
    const std::size_t firstEnd = text.find('\n');
    ASSERT_NE(firstEnd, std::string::npos);
    ASSERT_EQ(text.back(), '\n');
    const json first = json::parse(text.substr(0, firstEnd));
    const json second = json::parse(text.substr(firstEnd + 1));
    std::vector<std::string> keys;
    // ordered_json keeps the keys as written.
    const auto ordered = nlohmann::ordered_json::parse(text.substr(0, firstEnd));
    for (const auto& item : ordered.items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"time", "reader", "antenna", "pc", "epc", "tid",
                                              "rssi", "phase", "frequency"}));
    EXPECT_EQ(first["time"], "2026-12-22T04:10:00.123456Z");
    EXPECT_EQ(first["reader"], "127.0.0.1:9600");
    EXPECT_EQ(first["antenna"], 3);
    EXPECT_EQ(first["pc"], "300A");
    EXPECT_EQ(first["epc"], "E2000017221101441890ABCD");
    EXPECT_EQ(first["tid"], "E280110520004A0B");
    EXPECT_EQ(first["rssi"], -61);
    EXPECT_EQ(first["phase"].get<double>(), std::stod(printfText(45 / 128.0 * 360.0)));
    EXPECT_EQ(first["frequency"].get<double>(), 902.75);
    EXPECT_FALSE(second.contains("tid"));
    EXPECT_TRUE(second["rssi"].is_null());
    EXPECT_EQ(second["antenna"], 8);
    // The numbers are written with the console's digits, not re-formatted.
    EXPECT_NE(text.find("\"phase\":" + printfText(127 / 128.0 * 360.0) + ",\"frequency\":902}"),
              std::string::npos)
        << text;
    std::string object;
    appendReadJson(report.read(false), "r", object);
    EXPECT_EQ(object.back(), '}');
}

TEST(ReadRecords, NumbersAreTheConsolesDigits) {
    const Report report;
    struct Case {
        const char* rssi;
        std::uint8_t phase;
        std::uint32_t kHz;
    };
    const Case cases[] = {{"-00", 0, 0},
                          {"+05", 1, 1},
                          {"100", 77, 865700},
                          {"1e2", 255, 999999999},
                          {".5 ", 128, 0xFFFFFFFF},
                          {"-9.", 3, 1234567}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rssi);
        const TagRead read = report.read(false, c.rssi, c.phase, c.kHz);
        std::string text;
        appendReadRecord(OutputFormat::Csv, read, "r", text);
        const CsvRows rows = parseCsv(text);
        ASSERT_EQ(rows.size(), 1u);
        const std::string rssi(c.rssi, 3);
        EXPECT_EQ(rows[0][6], printfText(std::strtod(rssi.c_str(), nullptr)));
        EXPECT_EQ(rows[0][7], printfText(c.phase / 128.0 * 360.0));
        EXPECT_EQ(rows[0][8], printfText(static_cast<std::int32_t>(c.kHz) / 1000.0));
        text.clear();
        appendReadRecord(OutputFormat::Jsonl, read, "r", text);
        json parsed;
        ASSERT_NO_THROW(parsed = json::parse(text)) << text;
        EXPECT_EQ(parsed["rssi"].get<double>(), std::strtod(rows[0][6].c_str(), nullptr));
        EXPECT_EQ(parsed["phase"].get<double>(), std::strtod(rows[0][7].c_str(), nullptr));
        EXPECT_EQ(parsed["frequency"].get<double>(), std::strtod(rows[0][8].c_str(), nullptr));
    }
}

// JSON has no spelling for an infinity, and none is a signal strength: the three characters
// that read as one (or as no number) give no RSSI, in both formats.
TEST(ReadRecords, AnRssiThatIsNoFiniteNumberIsAbsent) {
    const Report report;
    for (const char* rssi : {"inf", "INF", "Inf", "nan", "NaN", "n/a", "---"}) {
        SCOPED_TRACE(rssi);
        const TagRead read = report.read(false, rssi);
        EXPECT_FALSE(read.rssi.has_value());
        std::string csv;
        appendReadRecord(OutputFormat::Csv, read, "r", csv);
        const CsvRows rows = parseCsv(csv);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][6], "");
        std::string line;
        appendReadRecord(OutputFormat::Jsonl, read, "r", line);
        json parsed;
        ASSERT_NO_THROW(parsed = json::parse(line)) << line;
        EXPECT_TRUE(parsed["rssi"].is_null()) << line;
    }
}

TEST(ReadRecords, AwkwardReaderNamesParseBackInBothFormats) {
    const Report report;
    struct Case {
        std::string name;
        std::string inJson;  // what a JSON parser must read back
    };
    const std::string fffd = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"plain", "plain"},
        {"", ""},
        {"a,b", "a,b"},
        {"say \"hi\"", "say \"hi\""},
        {"line\nend\r\n", "line\nend\r\n"},
        {" padded\t", " padded\t"},
        {"back\\slash/", "back\\slash/"},
        {std::string("nul\0byte\x01\x1f\x7f", 12), std::string("nul\0byte\x01\x1f\x7f", 12)},
        {"\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80"},
        // Bytes that are no UTF-8 become U+FFFD, one for each maximal invalid subsequence: a
        // lone continuation, a cut sequence, an overlong form, a surrogate, a value past
        // U+10FFFF.
        {"\x80x\xC3", fffd + "x" + fffd},
        {"\xC0\xAF", fffd + fffd},
        {"\xED\xA0\x80", fffd + fffd + fffd},
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"\xE2\x82", fffd},
        {"\xF0\x9F\x98x\xE2\x82\xAC", fffd + "x\xE2\x82\xAC"},
        {"\xFF\xFE", fffd + fffd},
        // The edges of every range: first and last of each lead byte's valid sequences...
        {"\xC2\x80\xDF\xBF\xE0\xA0\x80\xE1\x80\xBF\xED\x9F\xBF\xEF\xBF\xBF"
         "\xF0\x90\x80\x80\xF1\x80\x80\x80\xF4\x8F\xBF\xBF",
         "\xC2\x80\xDF\xBF\xE0\xA0\x80\xE1\x80\xBF\xED\x9F\xBF\xEF\xBF\xBF"
         "\xF0\x90\x80\x80\xF1\x80\x80\x80\xF4\x8F\xBF\xBF"},
        // ...and the bytes just outside them.
        {"\xC1\x80", fffd + fffd},
        {"\xC2\x7F", fffd + "\x7F"},
        {"\xC2\xC0", fffd + fffd},
        {"\xE0\x9F\x80", fffd + fffd + fffd},
        {"\xE1\x80\x7F", fffd + "\x7F"},
        {"\xE1\x80\xC0", fffd + fffd},
        {"\xF0\x8F\xBF\xBF", fffd + fffd + fffd + fffd},
        {"\xF5\x80\x80\x80", fffd + fffd + fffd + fffd},
        // Long enough that the record is built in the buffer itself, not on the stack.
        {std::string(1500, '\x01'), std::string(1500, '\x01')},
        {std::string(1500, '"'), std::string(1500, '"')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.name));
        std::string csv;
        appendReadCsvHeader(csv);
        appendReadRecord(OutputFormat::Csv, report.read(true), c.name, csv);
        const CsvRows rows = parseCsv(csv);
        ASSERT_EQ(rows.size(), 2u);
        ASSERT_EQ(rows[1].size(), 9u);
        EXPECT_EQ(rows[1][1], c.name);
        EXPECT_EQ(rows[1][4], "E2000017221101441890ABCD");

        std::string line;
        appendReadRecord(OutputFormat::Jsonl, report.read(true), c.name, line);
        ASSERT_EQ(line.find('\n'), line.size() - 1) << "one line per record";
        json parsed;
        ASSERT_NO_THROW(parsed = json::parse(line)) << line;
        EXPECT_EQ(parsed["reader"].get<std::string>(), c.inJson);
        EXPECT_EQ(parsed["epc"], "E2000017221101441890ABCD");
    }
}

// Every character that makes a CSV field need quotes, each alone and inside a text, in every
// field that can hold free text: the reader's name of a read, and each value of a discovered
// reader. Read back with a strict parser, an unquoted one splits the row, ends it early, is a
// parse error or loses its blanks.
struct NeedsQuotes {
    const char* what;
    std::string text;
};

const NeedsQuotes kNeedsQuotes[] = {
    {"comma", ","},
    {"comma inside", "a,b"},
    {"quote", "\""},
    {"quote inside", "say \"hi\""},
    {"lone CR", "\r"},
    {"CR inside", "SIM\r0001"},
    {"CR at the end", "SIM-0001\r"},
    {"lone LF", "\n"},
    {"LF inside", "SIM\n0001"},
    {"CR LF", "\r\n"},
    {"CR LF inside", "SIM\r\n0001"},
    {"leading blank", " SIM"},
    {"trailing blank", "SIM "},
    {"leading tab", "\tSIM"},
    {"trailing tab", "SIM\t"},
    {"only a blank", " "},
};

TEST(ReadRecords, EveryCharacterThatNeedsQuotesIsQuotedInTheReadersName) {
    const Report report;
    for (const NeedsQuotes& c : kNeedsQuotes) {
        SCOPED_TRACE(c.what);
        std::string csv;
        appendReadCsvHeader(csv);
        appendReadRecord(OutputFormat::Csv, report.read(true), c.text, csv);
        appendReadRecord(OutputFormat::Csv, report.read(false), "next", csv);
        CsvRows rows;
        ASSERT_NO_THROW(rows = parseCsv(csv)) << testing::PrintToString(csv);
        ASSERT_EQ(rows.size(), 3u) << testing::PrintToString(csv);
        ASSERT_EQ(rows[1].size(), 9u);
        EXPECT_EQ(rows[1][1], c.text);
        EXPECT_EQ(rows[1][4], "E2000017221101441890ABCD");
        EXPECT_EQ(rows[2][1], "next");
    }
}

TEST(DiscoveredRecords, EveryCharacterThatNeedsQuotesIsQuotedInEveryField) {
    std::string DiscoveredReader::*const fields[] = {
        &DiscoveredReader::ip, &DiscoveredReader::port, &DiscoveredReader::mac,
        &DiscoveredReader::serial, &DiscoveredReader::from};
    const DiscoveredReader plain = {"127.0.0.2", "9600", "02:00:00:52:46:01", "SIM-0001",
                                    "127.0.0.2"};
    const std::vector<std::string> plainRow = {plain.ip, plain.port, plain.mac, plain.serial,
                                               plain.from};
    for (std::size_t f = 0; f < std::size(fields); ++f) {
        for (const NeedsQuotes& c : kNeedsQuotes) {
            SCOPED_TRACE(std::string(c.what) + " in field " + std::to_string(f));
            DiscoveredReader awkward = plain;
            awkward.*fields[f] = c.text;
            std::string csv;
            appendDiscoveredCsvHeader(csv);
            appendDiscoveredRecord(OutputFormat::Csv, awkward, csv);
            appendDiscoveredRecord(OutputFormat::Csv, plain, csv);
            CsvRows rows;
            ASSERT_NO_THROW(rows = parseCsv(csv)) << testing::PrintToString(csv);
            ASSERT_EQ(rows.size(), 3u) << testing::PrintToString(csv);
            std::vector<std::string> expected = plainRow;
            expected[f] = c.text;
            EXPECT_EQ(rows[1], expected);
            EXPECT_EQ(rows[2], plainRow);
        }
    }
}

// The pieces on their own, with the texts that need the most room per byte and long enough
// that they are built in the caller's buffer rather than on the stack: every byte is there,
// none beyond, and what the buffer held before is untouched.
TEST(RecordPieces, TextsThatNeedTheMostRoomComeOutWhole) {
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{1023},
                                std::size_t{1024}, std::size_t{1500}, std::size_t{5000}}) {
        SCOPED_TRACE(n);
        std::string csv = "x";
        appendCsvField(std::string(n, '"'), csv);
        EXPECT_TRUE(csv == (n == 0 ? "x" : "x\"" + std::string(2 * n, '"') + "\""));

        std::string jsonText = "x";
        appendJsonString(std::string(n, '\x01'), jsonText);
        std::string escaped;
        for (std::size_t i = 0; i < n; ++i) escaped += "\\u0001";
        EXPECT_TRUE(jsonText == "x\"" + escaped + "\"");

        std::string hex = "x";
        appendUpperHex(std::string(n, '\xAB'), hex);
        std::string digits;
        for (std::size_t i = 0; i < n; ++i) digits += "AB";
        EXPECT_TRUE(hex == "x" + digits);
    }
}

// A UTF-8 sequence that the end of the text cuts is invalid, whatever bytes follow the text in
// memory (a name is a view into a longer buffer).
TEST(RecordPieces, ASequenceCutByTheEndOfTheTextIsReplacedWhateverFollowsIt) {
    const std::string fffd = "\xEF\xBF\xBD";
    const std::string buffer = "\xF0\x9F\x98\x80\xE2\x82\xAC\xC3\xBC";
    struct Case {
        std::size_t from, length;
        std::string expected;
    } cases[] = {
        {0, 1, fffd}, {0, 2, fffd}, {0, 3, fffd},           {0, 4, "\xF0\x9F\x98\x80"},
        {4, 1, fffd}, {4, 2, fffd}, {4, 3, "\xE2\x82\xAC"}, {7, 1, fffd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + "+" + std::to_string(c.length));
        std::string out;
        appendJsonString(std::string_view(buffer).substr(c.from, c.length), out);
        EXPECT_EQ(out, "\"" + c.expected + "\"");
        json parsed;
        ASSERT_NO_THROW(parsed = json::parse(out));
        EXPECT_EQ(parsed.get<std::string>(), c.expected);
    }
}

TEST(ReadRecords, TextFormIsOneAlignedLinePerRead) {
    const Report report;
    std::string a;
    std::string b;
    std::string c;  // the longest usual name: an address and port of 21 characters
    appendReadRecord(OutputFormat::Text, report.read(true), "dock-1", a);
    appendReadRecord(OutputFormat::Text, report.read(false, "n/a", 200, 910000, 0x01),
                     "127.0.0.1:9600", b);
    appendReadRecord(OutputFormat::Text, report.read(true), "192.168.100.200:65535", c);
    for (const std::string* line : {&a, &b, &c}) {
        EXPECT_EQ(line->find('\n'), line->size() - 1) << *line;
        EXPECT_EQ(line->rfind("2026-12-22T04:10:00.123456Z  ", 0), 0u) << *line;
    }
    EXPECT_NE(a.find("E2000017221101441890ABCD"), std::string::npos) << a;
    EXPECT_NE(a.find("E280110520004A0B"), std::string::npos) << a;
    EXPECT_NE(a.find("-61"), std::string::npos) << a;
    // The columns behind the reader's name start at the same place.
    EXPECT_EQ(a.find(" ant "), b.find(" ant ")) << a << b;
    EXPECT_EQ(a.find(" phase "), b.find(" phase ")) << a << b;
    EXPECT_EQ(a.find(" pc "), b.find(" pc ")) << a << b;
    EXPECT_EQ(a.find(" ant "), c.find(" ant ")) << a << c;
    // A longer name pushes the rest of its line along rather than being cut.
    std::string d;
    appendReadRecord(OutputFormat::Text, report.read(true), "192.168.100.200:65535x", d);
    EXPECT_EQ(d.find(" ant "), a.find(" ant ") + 1) << a << d;
}

TEST(IsoTime, DaysLeapYearsAndBoundaries) {
    struct Case {
        std::int64_t us;
        const char* text;
    };
    constexpr std::int64_t s = 1000000;
    const Case cases[] = {
        {0, "1970-01-01T00:00:00.000000Z"},
        {1, "1970-01-01T00:00:00.000001Z"},
        {-1, "1969-12-31T23:59:59.999999Z"},
        {kTimeUs, "2026-12-22T04:10:00.123456Z"},
        {1709251199 * s + 999999, "2024-02-29T23:59:59.999999Z"},
        {1709251200 * s, "2024-03-01T00:00:00.000000Z"},
        {951825600 * s, "2000-02-29T12:00:00.000000Z"},
        {4107542399 * s + 999999, "2100-02-28T23:59:59.999999Z"},
        {4107542400 * s, "2100-03-01T00:00:00.000000Z"},
        {-2203891200 * s, "1900-03-01T00:00:00.000000Z"},
        {-2203891200 * s - 1, "1900-02-28T23:59:59.999999Z"},
        {1798761599 * s + 500000, "2026-12-31T23:59:59.500000Z"},
        {1798761600 * s, "2027-01-01T00:00:00.000000Z"},
        {253402300799 * s + 999999, "9999-12-31T23:59:59.999999Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.us);
        std::string text = "x";
        appendIsoTime(c.us, text);
        EXPECT_EQ(text, std::string("x") + c.text);
    }
}

TEST(DiscoveredRecords, CsvJsonAndText) {
    const DiscoveredReader readers[] = {
        {"127.0.0.2", "9600", "02:00:00:52:46:01", "SIM-0001", "127.0.0.2"},
        {"10.0.0.1", "junk", "", "a \"b\",c", "127.0.0.3"},
    };
    std::string csv;
    appendDiscoveredCsvHeader(csv);
    std::string jsonl;
    std::string text;
    for (const DiscoveredReader& r : readers) {
        appendDiscoveredRecord(OutputFormat::Csv, r, csv);
        appendDiscoveredRecord(OutputFormat::Jsonl, r, jsonl);
        appendDiscoveredRecord(OutputFormat::Text, r, text);
    }
    const CsvRows rows = parseCsv(csv);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"ip", "port", "mac", "serial", "from"}));
    EXPECT_EQ(rows[1], (std::vector<std::string>{"127.0.0.2", "9600", "02:00:00:52:46:01",
                                                 "SIM-0001", "127.0.0.2"}));
    EXPECT_EQ(rows[2],
              (std::vector<std::string>{"10.0.0.1", "junk", "", "a \"b\",c", "127.0.0.3"}));
    const std::size_t cut = jsonl.find('\n');
    const json first = json::parse(jsonl.substr(0, cut));
    const json second = json::parse(jsonl.substr(cut + 1));
    EXPECT_EQ(first, json::parse(R"({"ip":"127.0.0.2","port":9600,"mac":"02:00:00:52:46:01",
                                    "serial":"SIM-0001","from":"127.0.0.2"})"));
    EXPECT_TRUE(second["port"].is_null());
    EXPECT_EQ(second["serial"], "a \"b\",c");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    EXPECT_NE(text.find("SIM-0001"), std::string::npos);
}

// The announced port is a JSON number only when it is a port number as decimal digits without
// a leading zero (which JSON does not allow), otherwise null; the record stays valid JSON.
TEST(DiscoveredRecords, ThePortIsANumberInJsonOnlyWhenItIsOne) {
    struct Case {
        std::string port;
        int number;  // -1: null
    } cases[] = {
        {"0", 0},      {"9", 9},       {"9600", 9600}, {"65535", 65535}, {"65536", -1},
        {"99999", -1}, {"123456", -1}, {"09600", -1},  {"00", -1},       {"", -1},
        {"96 0", -1},  {"+96", -1},    {"-1", -1},     {"0x10", -1},     {"9600\r", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.port));
        std::string line;
        appendDiscoveredRecord(OutputFormat::Jsonl,
                               {"127.0.0.2", c.port, "02:00:00:52:46:01", "SIM", "127.0.0.2"},
                               line);
        json parsed;
        ASSERT_NO_THROW(parsed = json::parse(line)) << line;
        if (c.number < 0) {
            EXPECT_TRUE(parsed["port"].is_null()) << line;
        } else {
            EXPECT_EQ(parsed["port"], c.number) << line;
        }
    }
}

// On a person's line an announced value is shown as it is only when it is printable ASCII
// without blanks or quotes; anything else is quoted as a JSON string, so that it neither
// upsets the terminal nor runs into the next column; an empty one is "-".
TEST(DiscoveredRecords, TheTextFormQuotesEveryValueThatIsNotPlain) {
    struct Case {
        std::string serial;
        std::string shown;
    } cases[] = {
        {"SIM-0001", "SIM-0001"},
        {"!~", "!~"},
        {"", "-"},
        {" ", "\" \""},
        {"SIM 0001", "\"SIM 0001\""},
        {"SIM\t1", "\"SIM\\t1\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"\x1B[2J", "\"\\u001B[2J\""},
        {"del\x7F", "\"del\\u007F\""},
        {"\xC3\xBC", "\"\xC3\xBC\""},
        {"\xFF", "\"\xEF\xBF\xBD\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.serial));
        std::string line;
        appendDiscoveredRecord(OutputFormat::Text,
                               {"127.0.0.2", "9600", "02:00:00:52:46:01", c.serial, "127.0.0.2"},
                               line);
        const std::string before = "  serial ";
        const std::string after = "  from 127.0.0.2\n";
        const std::size_t start = line.find(before);
        ASSERT_NE(start, std::string::npos) << line;
        ASSERT_GE(line.size(), start + before.size() + after.size()) << line;
        ASSERT_EQ(line.compare(line.size() - after.size(), after.size(), after), 0) << line;
        EXPECT_EQ(
            line.substr(start + before.size(), line.size() - after.size() - start - before.size()),
            c.shown);
    }
}

}  // namespace

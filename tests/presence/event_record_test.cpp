// The event records read back with real parsers: the CSV columns and JSON keys exactly, `tid`
// only when read, `from` only for moved, awkward location names quoted and escaped.
#include "presence/event_record.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/record_parsers.h"
#include "tests/support/test_support.h"

namespace {

// The fixture with every optional part present: a tid that was read, and a place it came from. The
// other tests reuse it, changing its kind or adding identities, so changing a value here changes
// the expected rows, objects and text lines below.
PresenceEvent moved() {
    PresenceEvent event;
    event.kind = PresenceKind::Moved;
    event.timeUs = 1'766'390'400'123'456;  // 2025-12-22T08:00:00.123456Z
    event.epc = hexBytes("300833B2DDD9014000000001");
    event.hasTid = true;
    event.tid = hexBytes("E2801105200074CF");
    event.location = "dock-1/2";
    // A comma and double quotes in one name: CSV must quote the field because of either, and JSON
    // must escape the quotes.
    event.from = "door, \"north\"";
    event.lastSeenUs = 1'766'390'400'123'456;
    event.reads = 42;
    return event;
}

// The counterpart with the optional parts left out: hasTid keeps its default, so the CSV field is
// empty and the JSON key absent. `from` is filled all the same, to show that the writers go by the
// kind and not by whether the text is empty.
PresenceEvent arrived() {
    PresenceEvent event;
    event.kind = PresenceKind::Arrived;
    // The fraction is a single microsecond, so it must come out as .000001; without zero padding
    // it would read as .1.
    event.timeUs = 1'766'390'399'000'001;  // 2025-12-22T07:59:59.000001Z
    event.epc = hexBytes("ABCD");
    // One backslash once compiled: plain text in CSV, but it needs an escape in JSON.
    event.location = "shelf \\ 3";
    event.from = "ignored: only moves have one";
    event.lastSeenUs = event.timeUs;
    event.reads = 1;
    return event;
}

TEST(EventRecordTest, CsvHasTheHeaderAndQuotesWhatItMust) {
    std::string text;
    appendEventCsvHeader(text);
    appendEventRecord(OutputFormat::Csv, moved(), text);
    appendEventRecord(OutputFormat::Csv, arrived(), text);
    PresenceEvent departed = moved();
    departed.kind = PresenceKind::Departed;
    // 30 s later, while lastSeenUs stays put: time reads 08:00:30 and last_seen 08:00:00, so
    // swapped columns would show. `from` is still set from moved() and must come out empty.
    departed.timeUs += 30'000'000;
    appendEventRecord(OutputFormat::Csv, departed, text);
    ASSERT_EQ(text.back(), '\n');

    const CsvRows expected = {
        {"time", "event", "epc", "tid", "location", "from", "last_seen", "reads"},
        {"2025-12-22T08:00:00.123456Z", "moved", "300833B2DDD9014000000001", "E2801105200074CF",
         "dock-1/2", "door, \"north\"", "2025-12-22T08:00:00.123456Z", "42"},
        {"2025-12-22T07:59:59.000001Z", "arrived", "ABCD", "", "shelf \\ 3", "",
         "2025-12-22T07:59:59.000001Z", "1"},
        {"2025-12-22T08:00:30.123456Z", "departed", "300833B2DDD9014000000001", "E2801105200074CF",
         "dock-1/2", "", "2025-12-22T08:00:00.123456Z", "42"},
    };
    // Comparing parsed fields leaves the writer free in which fields it quotes, as long as the
    // values survive.
    EXPECT_EQ(parseCsv(text), expected);
}

TEST(EventRecordTest, JsonLinesCarryTheKeysOfTheirKind) {
    std::string text;
    appendEventRecord(OutputFormat::Jsonl, moved(), text);
    appendEventRecord(OutputFormat::Jsonl, arrived(), text);
    // JSON escapes line breaks inside strings, so the first raw one can only be the end of the
    // moved record.
    const auto cut = text.find('\n');
    ASSERT_NE(cut, std::string::npos);
    ASSERT_EQ(text.back(), '\n');

    const auto first = nlohmann::json::parse(text.substr(0, cut));
    // Equality here ignores key order but fails on an extra or missing key, and on a number
    // written as a string. That is how the second object proves `tid` and `from` absent.
    const nlohmann::json expectedMoved = {
        {"time", "2025-12-22T08:00:00.123456Z"},
        {"event", "moved"},
        {"epc", "300833B2DDD9014000000001"},
        {"tid", "E2801105200074CF"},
        {"location", "dock-1/2"},
        {"from", "door, \"north\""},
        {"last_seen", "2025-12-22T08:00:00.123456Z"},
        {"reads", 42},
    };
    EXPECT_EQ(first, expectedMoved);
    const auto second = nlohmann::json::parse(text.substr(cut + 1));
    const nlohmann::json expectedArrived = {
        {"time", "2025-12-22T07:59:59.000001Z"},
        {"event", "arrived"},
        {"epc", "ABCD"},
        {"location", "shelf \\ 3"},
        {"last_seen", "2025-12-22T07:59:59.000001Z"},
        {"reads", 1},
    };
    EXPECT_EQ(second, expectedArrived);

    // The broker's object is the record without its line end, keys in the record's order.
    std::string object;
    appendEventJson(moved(), object);
    EXPECT_EQ(object + '\n', text.substr(0, cut + 1));
    // The plain json type sorts its keys; ordered_json keeps them as written, which the order
    // check needs.
    const auto ordered = nlohmann::ordered_json::parse(object);
    std::vector<std::string> keys;
    for (const auto& item : ordered.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"time", "event", "epc", "tid", "location", "from",
                                              "last_seen", "reads"}));
}

TEST(EventRecordTest, TextIsOneLinePerEventForPeople) {
    std::string text;
    appendEventRecord(OutputFormat::Text, moved(), text);
    // Compared as raw text: the location name stands here unescaped, with its own comma and
    // quotes.
    EXPECT_EQ(text,
              "2025-12-22T08:00:00.123456Z  moved    300833B2DDD9014000000001 at dock-1/2 from "
              "door, \"north\"  reads 42  last seen 2025-12-22T08:00:00.123456Z  tid "
              "E2801105200074CF\n");
}

// With --gs1 the events carry their tag's identity as the read records do: two more CSV
// fields (empty for a tag that is none), and the keys only when there is a text.
TEST(EventRecordTest, Gs1IdentitiesGoLastInEveryForm) {
    const Gs1Texts sgtin{"urn:epc:id:sgtin:0614141.812345.6789", "(01)80614141123458(21)6789",
                         "80614141123458", true};
    // A URI without an element string, so the two keys must come and go independently.
    const Gs1Texts gid{"urn:epc:id:gid:31.5.6", "", "", true};
    const Gs1Texts none;
    std::string text;
    appendEventCsvHeader(text, true);
    appendEventRecord(OutputFormat::Csv, moved(), text, &sgtin);
    // Passing empty texts still yields both fields, keeping the row as wide as the header.
    appendEventRecord(OutputFormat::Csv, arrived(), text, &none);
    const CsvRows rows = parseCsv(text);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"time", "event", "epc", "tid", "location", "from",
                                                 "last_seen", "reads", "epc_uri", "gs1"}));
    EXPECT_EQ(rows[1][8], sgtin.uri);
    EXPECT_EQ(rows[1][9], sgtin.elementString);
    // Pins reads at index 7, so the new fields follow it and shift nothing.
    EXPECT_EQ(rows[2][7], "1");
    EXPECT_EQ(rows[2][8], "");
    EXPECT_EQ(rows[2][9], "");

    const struct {
        const Gs1Texts* texts;
        std::vector<std::string> tail;
    } cases[] = {
        {&sgtin, {"reads", "epc_uri", "gs1"}}, {&gid, {"reads", "epc_uri"}}, {&none, {"reads"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.texts->uri));
        std::string object;
        appendEventJson(moved(), object, c.texts);
        const auto ordered = nlohmann::ordered_json::parse(object);
        std::vector<std::string> keys;
        for (const auto& item : ordered.items()) keys.push_back(item.key());
        // With fewer keys than the tail, the iterator below would start before the first key.
        ASSERT_GE(keys.size(), c.tail.size());
        // The tail starts at reads, so it also shows what is missing: for gid nothing follows
        // epc_uri, for none nothing follows reads.
        EXPECT_EQ(
            std::vector<std::string>(keys.end() - static_cast<long>(c.tail.size()), keys.end()),
            c.tail);
        EXPECT_EQ(ordered.value("epc_uri", ""), c.texts->uri);
    }
    std::string line;
    appendEventRecord(OutputFormat::Text, moved(), line, &sgtin);
    // The line end belongs to the searched text, which proves that the identities close the line.
    EXPECT_NE(
        line.find("  uri urn:epc:id:sgtin:0614141.812345.6789  gs1 (01)80614141123458(21)6789\n"),
        std::string::npos)
        << line;
}

}  // namespace

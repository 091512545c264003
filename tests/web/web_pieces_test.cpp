// The web room's pure pieces: the stream's framing, filters and bounded queue; the per-tag
// figures; the JSON bodies read back with a real parser; the metrics text; the token check and
// the routes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "records/tag_table.h"
#include "tests/support/test_support.h"
#include "web/api_json.h"
#include "web/event_stream.h"
#include "web/metrics_text.h"
#include "web/tag_figures.h"
#include "web/web_sink.h"

namespace {

using nlohmann::json;

constexpr std::int64_t kSecond = 1'000'000;
// In UTC this is 2026-12-23T04:26:40, the text that TagJsonWithAndWithoutTheOptionalFields expects
// for first_seen. Starting on a whole second keeps the reads of the rate test inside the seconds
// they are meant for.
constexpr std::int64_t kStart = 1'798'000'000 * kSecond;  // a whole second

// A newline in the data starts another data line, so it cannot be taken for the blank line that
// ends an event. The functions append to their output, hence the clear() before the same string is
// used again.
TEST(SseEvent, EachLineOfTheDataIsADataLine) {
    std::string out;
    appendSseEvent("read", "{\"a\":1}", out);
    EXPECT_EQ(out, "event: read\ndata: {\"a\":1}\n\n");
    out.clear();
    appendSseEvent("x", "one\ntwo", out);
    EXPECT_EQ(out, "event: x\ndata: one\ndata: two\n\n");
    out.clear();
    appendSseComment("keep-alive", out);
    EXPECT_EQ(out, ": keep-alive\n\n");
}

TEST(StreamFilter, QueryValues) {
    struct Case {
        const char *epc, *events, *reads;
        bool ok;
        std::string prefix;
        bool eventsOnly, tagRows;
    };
    // A null value stands for a parameter that is absent from the query. Absent and empty differ:
    // no epc means no filter, while an empty epc is refused. The prefix comes back in upper case,
    // e2a as E2A, and G is refused because it is no hex digit.
    const Case cases[] = {
        {nullptr, nullptr, nullptr, true, "", false, false},
        {"e2a", nullptr, nullptr, true, "E2A", false, false},
        {"30", "only", nullptr, true, "30", true, false},
        {nullptr, nullptr, "tags", true, "", false, true},
        {"", nullptr, nullptr, false, "", false, false},
        {"E2G", nullptr, nullptr, false, "", false, false},
        {nullptr, "all", nullptr, false, "", false, false},
        {nullptr, nullptr, "every", false, "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.epc ? c.epc : "-") + " " + (c.events ? c.events : "-") + " " +
                     (c.reads ? c.reads : "-"));
        StreamFilter filter;
        // The first row expects an empty prefix, so the sentinel shows that the parser overwrites
        // what the filter held before, even when no epc is given.
        filter.epcPrefix = "sentinel";
        std::string why;
        EXPECT_EQ(parseStreamFilter(c.epc, c.events, c.reads, filter, why), c.ok);
        if (!c.ok) {
            EXPECT_FALSE(why.empty());
            continue;
        }
        EXPECT_EQ(filter.epcPrefix, c.prefix);
        EXPECT_EQ(filter.eventsOnly, c.eventsOnly);
        EXPECT_EQ(filter.tagRows, c.tagRows);
    }
}

TEST(StreamQueue, TakesInOrderAndRefusesBeyondItsLimit) {
    StreamQueue queue;
    ASSERT_TRUE(queue.push("abc"));
    ASSERT_TRUE(queue.push("defg"));
    char out[8] = {};
    // The five bytes cross the border between the two pushes: the queue is one run of bytes and
    // does not keep the pushes apart.
    ASSERT_EQ(queue.take(out, 5), 5u);
    EXPECT_EQ(std::string(out, 5), "abcde");
    EXPECT_EQ(queue.held(), 2u);

    // Up to the limit exactly; one byte more is refused and adds nothing.
    const std::string block(StreamQueue::kLimit - queue.held(), 'x');
    EXPECT_TRUE(queue.push(block));
    EXPECT_EQ(queue.held(), StreamQueue::kLimit);
    EXPECT_FALSE(queue.push("y"));
    EXPECT_EQ(queue.held(), StreamQueue::kLimit);

    // What was taken makes room again, and the bytes still come out in order.
    std::vector<char> drained(StreamQueue::kLimit);
    ASSERT_EQ(queue.take(drained.data(), 2), 2u);
    EXPECT_EQ(std::string(drained.data(), 2), "fg");
    EXPECT_TRUE(queue.push("zz"));
    // After fg was taken the queue held kLimit - 2 bytes, and zz filled it again. One take of the
    // whole buffer therefore empties it, and the last three bytes are the end of the block
    // followed by zz.
    EXPECT_EQ(queue.take(drained.data(), drained.size()), StreamQueue::kLimit);
    EXPECT_EQ(std::string(drained.data() + StreamQueue::kLimit - 3, 3), "xzz");
    EXPECT_TRUE(queue.empty());
    queue.push("q");
    queue.clear();
    EXPECT_EQ(queue.held(), 0u);
}

// Reads as the run hands them on: counted by the table first, then seen by the figures.
class Figures : public ::testing::Test {
  protected:
    // Builds a read and passes it through table and figures. The bytes go into deques because
    // push_back there does not move the elements already stored, so whatever refers to them stays
    // valid for the fixture's life. An empty tidHex makes a read without a TID.
    TagRead read(const std::string& epcHex, std::size_t reader, int antenna,
                 std::optional<double> rssi, std::int64_t timeUs, const std::string& tidHex = "") {
        epcs_.push_back(hexBytes(epcHex));
        tids_.push_back(hexBytes(tidHex));
        TagRead r;
        r.timeUs = timeUs;
        r.reader = reader;
        r.antenna = antenna;
        r.rssi = rssi;
        r.report.epc = epcs_.back();
        r.report.hasTid = !tidHex.empty();
        r.report.tid = tids_.back();
        // The table has to come first: it gives the tag its id and counts this read, and onRead()
        // takes both the id and the updated statistics.
        r.tag = table_.add(r).id;
        figures_.onRead(r, table_.stats(r.tag));
        return r;
    }

    TagTable table_;
    TagFigures figures_;
    std::deque<std::string> epcs_, tids_;
};

// Reader 1 sees E201, then reader 2 does, then reader 1 again, and reader 1 must still count one
// tag; knowing a tag's last reader would not be enough for that. Reader 0 has E201 and E202,
// reader 2 has E203 and E201, and reader 7, which has no reads, gives 0.
TEST_F(Figures, DistinctPerReaderAsTheSummaryCountsThem) {
    read("E201", 0, 1, -50, kStart);
    read("E201", 0, 2, -50, kStart + 1);
    read("E202", 0, 1, -50, kStart + 2);
    read("E201", 1, 1, -50, kStart + 3);
    read("E203", 2, 1, -50, kStart + 4);
    read("E201", 2, 1, -50, kStart + 5);
    read("E201", 1, 3, -50, kStart + 6);
    EXPECT_EQ(figures_.distinct(0), 2u);
    EXPECT_EQ(figures_.distinct(1), 1u);
    EXPECT_EQ(figures_.distinct(2), 2u);
    EXPECT_EQ(figures_.distinct(7), 0u);
}

// Ids start at 0 in the order of first reading, so tag 0 is E201. Its last read came without an
// RSSI, and hasRssi speaks of that read alone. The read counts for antenna 3 but not in that
// antenna's RSSI count, which keeps missing values out of the mean.
TEST_F(Figures, LastReadPerAntennaCountsAndTheTid) {
    read("E201", 0, 1, -60, kStart, "AABB");
    read("E201", 1, 3, std::nullopt, kStart + 1);
    const TagFigures::Tag& tag = figures_.tag(0);
    EXPECT_EQ(tag.lastReader, 1u);
    EXPECT_EQ(tag.lastAntenna, 3);
    EXPECT_FALSE(tag.hasRssi);
    EXPECT_EQ(tag.tid, hexBytes("AABB"));  // a read without a TID keeps the last one
    EXPECT_EQ(tag.antennaReads[1], 1u);
    EXPECT_EQ(tag.antennaReads[3], 1u);
    EXPECT_EQ(tag.antennaRssiCount[3], 0u);
}

TEST_F(Figures, BestAntennaByMeanRssiThenReads) {
    struct Case {
        std::vector<std::pair<int, std::optional<double>>> reads;  // antenna, RSSI
        int best;
    };
    // In the second row antenna 2 averages -61 over two reads and antenna 5 has -50 from one: the
    // stronger mean wins over the larger count. Without a read the answer is 0.
    const Case cases[] = {
        {{}, 0},
        {{{2, -60}, {2, -62}, {5, -50}}, 5},
        {{{2, -60}, {5, -60}, {5, -60}}, 5},  // a tie: more reads
        {{{4, -60}, {2, -60}}, 2},            // a tie in reads too: the lower
        {{{3, std::nullopt}, {3, std::nullopt}, {6, std::nullopt}}, 3},  // no RSSI: reads
        {{{3, std::nullopt}, {3, std::nullopt}, {6, -70}}, 6},           // a number beats none
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        const std::string epc = "E3" + std::to_string(10 + n++);
        for (const auto& [antenna, rssi] : c.reads) read(epc, 0, antenna, rssi, kStart);
        const TagFigures::Tag* tag = nullptr;
        if (const TagStats* stats = table_.find(hexBytes(epc))) {
            (void)stats;
            // This case's tag was the latest to be added, and ids count up from 0, so its id is
            // the table's size less one.
            tag = &figures_.tag(static_cast<TagId>(table_.size() - 1));
        }
        EXPECT_EQ(tag ? TagFigures::bestAntenna(*tag) : 0, c.best);
    }
}

TEST_F(Figures, RateOverTheLastWholeSeconds) {
    // 10 reads in each of six seconds; the rate at the start of the seventh counts the last
    // five whole seconds.
    for (int s = 0; s < 6; ++s) {
        for (int i = 0; i < 10; ++i) read("E201", 0, 1, -50, kStart + s * kSecond + i * 1000);
    }
    const TagFigures::Tag& tag = figures_.tag(0);
    // At 6 s and 10 us the running second is left out; seconds 1 to 5 hold 50 reads, and 50 over 5
    // is 10.
    EXPECT_DOUBLE_EQ(TagFigures::rate(tag, kStart, kStart + 6 * kSecond + 10), 10.0);
    // Two seconds into its life: over those two only.
    EXPECT_DOUBLE_EQ(TagFigures::rate(tag, kStart, kStart + 2 * kSecond + 10), 10.0);
    // Long unread: none in the window.
    EXPECT_DOUBLE_EQ(TagFigures::rate(tag, kStart, kStart + 60 * kSecond), 0.0);
    // A new tag read once this second: never more than its reads over one second.
    read("E202", 0, 1, -50, kStart + 6 * kSecond);
    // One read in the single whole second of its life makes 1.0; dividing by a full five-second
    // window would give 0.2.
    EXPECT_DOUBLE_EQ(TagFigures::rate(figures_.tag(1), kStart + 6 * kSecond, kStart + 7 * kSecond),
                     1.0);
}

// E201 is read twice but listed once, at the place of its first change. Taking the list must also
// reset the tags' marks, or the later read of E202 would not be reported.
TEST_F(Figures, ChangedTagsOncePerRound) {
    read("E201", 0, 1, -50, kStart);
    read("E202", 0, 1, -50, kStart);
    read("E201", 0, 1, -50, kStart);
    EXPECT_EQ(figures_.takeChanged(), (std::vector<TagId>{0, 1}));
    EXPECT_TRUE(figures_.takeChanged().empty());
    read("E202", 0, 1, -50, kStart);
    EXPECT_EQ(figures_.takeChanged(), (std::vector<TagId>{1}));
}

TEST_F(Figures, TagJsonWithAndWithoutTheOptionalFields) {
    read("E2000001", 0, 2, -61, kStart, "E28011");
    read("E2000001", 0, 2, -63, kStart + kSecond / 2, "E28011");
    read("E2000002", 0, 1, std::nullopt, kStart);

    std::string text;
    TagView view;
    view.epc = table_.epc(0);
    view.stats = &table_.stats(0);
    view.figures = &figures_.tag(0);
    view.readerName = "dock-1";
    view.withLocation = true;
    view.location = "door";
    view.rate = 2;
    appendTagJson(view, text);
    const json a = json::parse(text);
    EXPECT_EQ(a["epc"], "E2000001");
    EXPECT_EQ(a["tid"], "E28011");
    EXPECT_EQ(a["reads"], 2);
    EXPECT_EQ(a["first_seen"], "2026-12-23T04:26:40.000000Z");
    EXPECT_EQ(a["last_seen"], "2026-12-23T04:26:40.500000Z");
    EXPECT_EQ(a["reader"], "dock-1");
    EXPECT_EQ(a["antenna"], 2);
    EXPECT_EQ(a["rssi"], -63);
    EXPECT_EQ(a["rssi_mean"], -62);
    EXPECT_EQ(a["location"], "door");
    EXPECT_EQ(a["rate"], 2);
    EXPECT_EQ(a["antennas"], json({{"2", 2}}));
    EXPECT_EQ(a["best_antenna"], 2);

    text.clear();
    view.epc = table_.epc(1);
    view.stats = &table_.stats(1);
    view.figures = &figures_.tag(1);
    // The view still holds the location door from before; the flag alone keeps it out of the text.
    view.withLocation = false;
    appendTagJson(view, text);
    const json b = json::parse(text);
    // Two ways of saying nothing: a missing TID or location drops the key, while a missing RSSI
    // keeps it with null.
    EXPECT_FALSE(b.contains("tid"));
    EXPECT_FALSE(b.contains("location"));
    EXPECT_TRUE(b["rssi"].is_null());
    EXPECT_TRUE(b["rssi_mean"].is_null());
    EXPECT_EQ(b["best_antenna"], 1);
}

TEST(ApiJson, ReaderHealthAndError) {
    std::string text;
    ReaderView reader;
    reader.name = "dock-\"1\"";
    reader.address = "127.0.0.1";
    reader.port = 9601;
    reader.state = "lost";
    reader.reason = "lost (connection reset)";
    reader.reads = 12;
    reader.distinct = 3;
    reader.reconnects = 1;
    appendReaderJson(reader, text);
    const json r = json::parse(text);
    EXPECT_EQ(r["name"], "dock-\"1\"");
    EXPECT_EQ(r["port"], 9601);
    EXPECT_EQ(r["state"], "lost");
    EXPECT_TRUE(r["identity"].is_null());
    EXPECT_EQ(r["reason"], "lost (connection reset)");
    EXPECT_EQ(r["reads"], 12);
    EXPECT_EQ(r["distinct"], 3);
    EXPECT_EQ(r["reconnects"], 1);

    text.clear();
    appendHealthJson({}, text);
    EXPECT_EQ(json::parse(text), json({{"status", "ok"}}));
    text.clear();
    appendHealthJson({"reader a: lost (connection reset)", "mqtt: not connected to h:1883"}, text);
    EXPECT_EQ(json::parse(text),
              json({{"status", "degraded"},
                    {"problems",
                     {"reader a: lost (connection reset)", "mqtt: not connected to h:1883"}}}));
    text.clear();
    // The byte 0xFF cannot occur in UTF-8 and would make the body invalid JSON; it comes out as
    // U+FFFD, the bytes EF BF BD.
    appendErrorJson("no \xff such", text);
    EXPECT_EQ(json::parse(text)["error"], "no \xEF\xBF\xBD such");
}

TEST(MetricsText, FamiliesWithHelpTypeAndLabels) {
    MetricsText metrics;
    metrics.family("rfid_reads_total", "Tag reads", MetricKind::Counter);
    // sample() takes its name from the family opened last, so a family's samples must follow it
    // before the next family() call.
    metrics.sample(7, {{"reader", "dock-1"}, {"antenna", "2"}});
    metrics.sample(0, {{"reader", "a\"b"}, {"antenna", "1"}});
    metrics.family("rfid_output_held_bytes", "Held", MetricKind::Gauge);
    metrics.sample(1.5);
    const std::string text = metrics.text();
    EXPECT_NE(text.find("# HELP rfid_reads_total Tag reads\n# TYPE rfid_reads_total counter\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("rfid_reads_total{reader=\"dock-1\",antenna=\"2\"} 7\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("reader=\"a\\\"b\""), std::string::npos) << text;
    EXPECT_NE(text.find("# TYPE rfid_output_held_bytes gauge\nrfid_output_held_bytes 1.5\n"),
              std::string::npos)
        << text;
}

TEST(BearerToken, OnlyTheWholeTokenAfterTheScheme) {
    struct Case {
        const char* header;
        bool matches;
    };
    // The scheme's case and extra spaces around the token do not matter; the token's case and
    // length do, so s3cre and s3cret1 both fail.
    const Case cases[] = {
        {"Bearer s3cret", true}, {"bearer s3cret", true},   {"BEARER  s3cret ", true},
        {"Bearer s3cre", false}, {"Bearer s3cret1", false}, {"Bearer S3cret", false},
        {"Basic s3cret", false}, {"s3cret", false},         {"Bearer ", false},
        {nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header ? c.header : "(none)");
        EXPECT_EQ(bearerMatches(c.header, "s3cret"), c.matches);
    }
    // An empty configured token must match nothing, although the header's empty token would equal
    // it.
    EXPECT_FALSE(bearerMatches("Bearer ", ""));
}

TEST(WebRoutes, PathsAndTheDashboardsFiles) {
    EXPECT_EQ(webRoute("/"), WebRoute::Asset);
    EXPECT_EQ(webRoute("/dashboard.js"), WebRoute::Asset);
    EXPECT_EQ(webRoute("/uPlot.iife.min.js"), WebRoute::Asset);
    EXPECT_EQ(webRoute("/healthz"), WebRoute::Healthz);
    EXPECT_EQ(webRoute("/metrics"), WebRoute::Metrics);
    EXPECT_EQ(webRoute("/api/v1/readers"), WebRoute::Readers);
    EXPECT_EQ(webRoute("/api/v1/tags"), WebRoute::Tags);
    EXPECT_EQ(webRoute("/api/v1/stream"), WebRoute::Stream);
    EXPECT_EQ(webRoute("/api/v1/run"), WebRoute::Run);
    EXPECT_EQ(webRoute("/api/v1/events"), WebRoute::Events);
    // The paths match as wholes: one with a trailing slash, a further segment or .. in it is not
    // reduced to a known path.
    for (const char* missing : {"", "/index", "/api/v1", "/api/v1/tags/", "/healthz/x",
                                "/../dashboard.js", "/vendor/uplot/LICENSE"}) {
        SCOPED_TRACE(missing);
        EXPECT_EQ(webRoute(missing), WebRoute::NotFound);
    }
}

}  // namespace

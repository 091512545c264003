// rfid-log --http as a process against rfid-sim, asked by a real HTTP client (libcurl): every
// endpoint and every error status, the stream against the records of the same run, clients
// that stop reading or send a byte at a time beside fast ones, the token, TLS, 65 connections,
// and a scrape that promtool accepts and that equals the run's summary.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "generated/rfid_version.h"
#include "tests/harness/broker_process.h"
#include "tests/harness/console_process.h"
#include "tests/harness/log_run.h"
#include "tests/harness/sim_process.h"
#include "tests/support/record_parsers.h"
#include "tests/support/test_support.h"
#include "tests/web/http_client.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// libcurl's global setup belongs before any other use of it and before threads start; as the
// initializer of a namespace-scope constant it runs ahead of the tests.
const bool kCurlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;

// The port is fixed, so two of these tests cannot run side by side on the same network stack.
constexpr const char* kBase = "http://127.0.0.1:8080";

// In ascending order, because the tag list is compared with this list as it stands. The prefix
// 3008 fits the first three and not the fourth, which the checks of the filters rely on.
const std::vector<std::string> kEpcs = {"300833B2DDD9014000000001", "300833B2DDD9014000000002",
                                        "300833B2DDD9014000000013", "E20000000000000000000001"};

// The tags in the field from the start until `leaveAt` seconds, two on each antenna.
std::string scenario(double leaveAt, bool tid = true) {
    std::ostringstream text;
    for (std::size_t i = 0; i < kEpcs.size(); ++i) {
        // Line i puts a tag on antenna 1 or 2 in turn with an RSSI of -50, -51 and so on: for i =
        // 1 it reads enter 2 -51. With tid set, the line ends in a TID whose last digit is i.
        text << "0 " << kEpcs[i] << " enter " << (i % 2 + 1) << " -" << (50 + i);
        if (tid) text << " E2801100000000000000000" << i;
        text << "\n";
    }
    for (const std::string& epc : kEpcs) text << leaveAt << " " << epc << " leave\n";
    return text.str();
}

// Waits until the server answers at all.
bool serving(const std::string& base = kBase, const std::string& caFile = "") {
    return pollUntil(
        [&] {
            HttpCall call;
            call.timeoutMs = 500;
            call.caFile = caFile;
            // Status 0 means there was no HTTP answer. Other statuses count, 401 and 503 too, so
            // this tells that the server is up, not that a reader is connected or that a token is
            // right.
            return httpCall(base + "/healthz", call).status != 0;
        },
        10s);
}

std::vector<json> readsOf(const std::vector<SseEvent>& events, const std::string& name) {
    std::vector<json> reads;
    for (const SseEvent& event : events) {
        if (event.name == name) reads.push_back(json::parse(event.data));
    }
    return reads;
}

// A record of the CSV file as the read's JSON object would carry it.
json recordAsJson(const CsvRow& row) {
    json read = {{"time", row[0]},
                 {"reader", row[1]},
                 {"antenna", std::stoi(row[2])},
                 {"pc", row[3]},
                 {"epc", row[4]}};
    // Absent values differ by column, as in the JSON: an empty TID leaves the key out, an empty
    // RSSI becomes null.
    if (!row[5].empty()) read["tid"] = row[5];
    read["rssi"] = row[6].empty() ? json(nullptr) : json(std::stod(row[6]));
    read["phase"] = std::stod(row[7]);
    read["frequency"] = std::stod(row[8]);
    return read;
}

// Every sample of the text format: "name{labels}" -> value.
std::map<std::string, double> samples(const std::string& text) {
    std::map<std::string, double> values;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        // The value follows the last space, searched from the end because a label value may hold
        // spaces itself. From rfid_reads_total{reader="dock-1",antenna="2"} 7 the key is
        // everything up to the closing brace and the value is 7.
        const auto space = line.rfind(' ');
        values[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return values;
}

TEST(WebProcess, EveryEndpointAndEveryErrorStatus) {
    TempDir dir("rfid-web");
    // The tags leave at 600, long after the run has ended, so the set of four stays the same for
    // all the requests below.
    TempFile tags(scenario(600));
    SimProcess sim({"--scenario", tags.path(), "--rate", "50", "--no-announce"});
    ASSERT_TRUE(sim.listening());
    LogProcess log({"dock-1=127.0.0.1:9600", "-a", "1-2", "--tid", "-t", "6", "-o",
                    dir.file("reads.csv"), "--http", "8080"});
    ASSERT_TRUE(serving());
    // The later checks on readers and tags expect all four tags, so they may not start until the
    // list is full.
    ASSERT_TRUE(pollUntil(
        [] {
            return json::parse(httpCall(std::string(kBase) + "/api/v1/tags").body).size() ==
                   kEpcs.size();
        },
        5s));

    const HttpAnswer health = httpCall(std::string(kBase) + "/healthz");
    EXPECT_EQ(health.header("content-type"), "application/json");
    EXPECT_EQ(json::parse(health.body), json({{"status", "ok"}}));

    // Every answer: no CORS, no sniffing, nothing from another origin.
    for (const char* path : {"/", "/healthz", "/nope", "/api/v1/tags?epc=zz"}) {
        SCOPED_TRACE(path);
        const HttpAnswer answer = httpCall(std::string(kBase) + path);
        EXPECT_EQ(answer.header("x-content-type-options"), "nosniff");
        EXPECT_EQ(answer.header("content-security-policy"), "default-src 'self'");
        for (const auto& [name, value] : answer.headers) {
            EXPECT_NE(name.rfind("access-control-", 0), 0u) << name;
        }
    }

    const HttpAnswer page = httpCall(std::string(kBase) + "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("<table id=\"tags\">"), std::string::npos);
    // Nothing on the page names another host.
    EXPECT_EQ(page.body.find("//"), std::string::npos);
    const HttpAnswer script = httpCall(std::string(kBase) + "/dashboard.js");
    EXPECT_EQ(script.status, 200);
    EXPECT_EQ(script.header("content-type"), "text/javascript; charset=utf-8");

    const HttpAnswer readers = httpCall(std::string(kBase) + "/api/v1/readers");
    EXPECT_EQ(readers.status, 200);
    EXPECT_EQ(readers.header("content-type"), "application/json");
    const json reader = json::parse(readers.body).at(0);
    EXPECT_EQ(reader["name"], "dock-1");
    EXPECT_EQ(reader["address"], "127.0.0.1");
    EXPECT_EQ(reader["port"], 9600);
    EXPECT_EQ(reader["state"], "connected");
    EXPECT_EQ(reader["identity"], "rfid-sim SIM-0001");
    EXPECT_GT(reader["reads"].get<int>(), 0);
    EXPECT_EQ(reader["distinct"], kEpcs.size());
    EXPECT_EQ(reader["reconnects"], 0);

    const HttpAnswer tagList = httpCall(std::string(kBase) + "/api/v1/tags");
    EXPECT_EQ(tagList.status, 200);
    std::vector<std::string> epcs;
    for (const json& tag : json::parse(tagList.body)) {
        epcs.push_back(tag["epc"]);
        EXPECT_EQ(tag["reader"], "dock-1");
        EXPECT_EQ(tag["tid"].get<std::string>().rfind("E28011", 0), 0u);
        EXPECT_TRUE(tag["rssi"].is_number());
        EXPECT_TRUE(tag["rssi_mean"].is_number());
        EXPECT_FALSE(tag.contains("location"));  // no --events
        // A time such as 2026-12-23T04:26:40.000000Z has 27 characters: 10 for the date, the T, 8
        // for the time, a point with six digits, and the Z.
        EXPECT_EQ(tag["first_seen"].get<std::string>().size(), 27u);
        EXPECT_GT(tag["reads"].get<int>(), 0);
    }
    EXPECT_EQ(epcs, kEpcs);  // in EPC order
    const json filtered = json::parse(httpCall(std::string(kBase) + "/api/v1/tags?epc=3008").body);
    EXPECT_EQ(filtered.size(), 3u);
    const HttpAnswer badPrefix = httpCall(std::string(kBase) + "/api/v1/tags?epc=zz");
    EXPECT_EQ(badPrefix.status, 400);
    EXPECT_EQ(badPrefix.header("content-type"), "application/json");
    EXPECT_NE(json::parse(badPrefix.body)["error"].get<std::string>().find("zz"),
              std::string::npos);

    const HttpAnswer metrics = httpCall(std::string(kBase) + "/metrics");
    EXPECT_EQ(metrics.status, 200);
    EXPECT_EQ(metrics.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_NE(metrics.body.find("# TYPE rfid_reads_total counter"), std::string::npos);

    const HttpAnswer run = httpCall(std::string(kBase) + "/api/v1/run");
    // There is no --events on the command line, and a client can learn here that the run has no
    // presence events.
    EXPECT_EQ(json::parse(run.body)["events"], false);

    const HttpAnswer missing = httpCall(std::string(kBase) + "/api/v2/tags");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.header("content-type"), "application/json");
    EXPECT_TRUE(json::parse(missing.body).contains("error"));

    for (const char* method : {"POST", "PUT", "DELETE"}) {
        SCOPED_TRACE(method);
        HttpCall call;
        call.method = method;
        const HttpAnswer wrong = httpCall(std::string(kBase) + "/api/v1/tags", call);
        EXPECT_EQ(wrong.status, 405);
        EXPECT_EQ(wrong.header("allow"), "GET, HEAD");
        EXPECT_TRUE(json::parse(wrong.body).contains("error"));
    }

    HttpCall head;
    head.method = "HEAD";
    const HttpAnswer headAnswer = httpCall(std::string(kBase) + "/healthz", head);
    EXPECT_EQ(headAnswer.status, 200);
    EXPECT_EQ(headAnswer.body, "");

    // A head over 8 KiB, and one far over what the server keeps per connection.
    for (const std::size_t size : {9 * 1024, 64 * 1024}) {
        SCOPED_TRACE(size);
        // The filler alone exceeds the limit in both sizes. With the larger one the server must
        // still answer 431 although it cannot hold the whole head, instead of just dropping the
        // connection.
        HttpCall big;
        big.headers = {"X-Filler: " + std::string(size, 'a')};
        EXPECT_EQ(httpCall(std::string(kBase) + "/healthz", big).status, 431);
    }
    // Just under the limit is still answered.
    HttpCall fits;
    fits.headers = {"X-Filler: " + std::string(6 * 1024, 'a')};
    EXPECT_EQ(httpCall(std::string(kBase) + "/healthz", fits).status, 200);

    EXPECT_EQ(log.wait(15s), 0) << log.error();
}

TEST(WebProcess, HealthAndReadersFollowTheReadersStates) {
    SimProcess sim({"--rate", "50", "--no-announce"});
    ASSERT_TRUE(sim.listening());
    // A second reader where nothing listens.
    LogProcess log({"dock-1=127.0.0.1:9600", "dead=127.0.0.1:9700", "-t", "8", "-o", "none",
                    "--http", "8080"});
    ASSERT_TRUE(serving());
    // Looks the reader up by name. When it is not listed the result is a null value, whose state
    // compares unequal to the text asked for, so the polls below simply try again.
    const auto readerState = [](const std::string& name) {
        for (const json& r : json::parse(httpCall(std::string(kBase) + "/api/v1/readers").body)) {
            if (r["name"] == name) return r;
        }
        return json();
    };
    ASSERT_TRUE(pollUntil([&] { return readerState("dock-1")["state"] == "connected"; }, 5s));
    // A reader that could not connect shows as waiting, with the reason; lost appears below for
    // one that had been connected.
    ASSERT_TRUE(pollUntil([&] { return readerState("dead")["state"] == "waiting"; }, 5s));
    EXPECT_EQ(readerState("dead")["reason"], "cannot connect (Connection refused)");
    EXPECT_TRUE(readerState("dead")["identity"].is_null());

    // One reader of the two is connected, and still the answer is 503: a single problem is enough.
    // The connected one is not among the problems.
    HttpAnswer health = httpCall(std::string(kBase) + "/healthz");
    EXPECT_EQ(health.status, 503);
    EXPECT_EQ(json::parse(health.body),
              json({{"status", "degraded"},
                    {"problems", {"reader dead: cannot connect (Connection refused)"}}}));

    // Ending the simulator closes the connection of dock-1 from the reader's side, which gives the
    // reason expected below.
    sim.terminate();
    ASSERT_TRUE(pollUntil([&] { return readerState("dock-1")["state"] == "lost"; }, 5s));
    EXPECT_EQ(readerState("dock-1")["reason"], "closed (closed by the reader)");
    health = httpCall(std::string(kBase) + "/healthz");
    EXPECT_EQ(health.status, 503);
    // Two readers are down now, so the new entry is searched for instead of comparing the whole
    // list and its order.
    const json problems = json::parse(health.body)["problems"];
    EXPECT_NE(
        std::find(problems.begin(), problems.end(), "reader dock-1: closed (closed by the reader)"),
        problems.end())
        << health.body;
    // Readers that are down do not make the run fail: it ends by its own time with 0.
    EXPECT_EQ(log.wait(15s), 0) << log.error();
}

TEST(WebProcess, TheStreamsReadsAreTheRecordsOfTheRun) {
    TempDir dir("rfid-web");
    TempFile tags(scenario(600));
    // The reader comes only once the stream listens: every read of the run is streamed.
    LogProcess log({"dock-1=127.0.0.1:9600", "-a", "1-2", "--tid", "-t", "5", "-o",
                    dir.file("reads.csv"), "--http", "8080"});
    ASSERT_TRUE(serving());
    StreamReader stream(std::string(kBase) + "/api/v1/stream", 15000);
    // The prefix is given in lower case while the reads carry upper case, so the server has to
    // match them regardless of case.
    StreamReader some(std::string(kBase) + "/api/v1/stream?epc=300833b2ddd901400000000", 15000);
    // The first status event proves that a stream is attached. Starting the simulator before both
    // have one could lose reads at the front, and the comparison with the file would fail.
    ASSERT_TRUE(pollUntil(
        [&] {
            return stream.text().find("event: status") != std::string::npos &&
                   some.text().find("event: status") != std::string::npos;
        },
        5s));
    SimProcess sim({"--scenario", tags.path(), "--rate", "100", "--no-announce"});
    ASSERT_TRUE(sim.listening());
    // The process comes first, then the stream, then the file: once the process has exited the CSV
    // file is complete, and after join() the text of the stream no longer grows.
    EXPECT_EQ(log.wait(20s), 0) << log.error();
    stream.join();
    EXPECT_TRUE(stream.endedCleanly()) << "the stream did not end with the run";

    const std::vector<json> streamed = readsOf(parseSse(stream.text()), "read");
    const CsvRows rows = parseCsv(readFile(dir.file("reads.csv")));
    ASSERT_GT(rows.size(), 100u);
    // The first row of the file is the header, so read i stands in row i + 1.
    ASSERT_EQ(streamed.size(), rows.size() - 1);
    for (std::size_t i = 0; i < streamed.size(); ++i) {
        SCOPED_TRACE(i);
        // ASSERT stops at the first difference; one missing read would shift all that follow and
        // report each of them.
        ASSERT_EQ(streamed[i], recordAsJson(rows[i + 1]));
    }
    // A prefix keeps the reads of its EPCs, every one of them.
    some.join();
    std::vector<json> matching;
    for (const json& read : streamed) {
        if (read["epc"].get<std::string>().rfind("300833B2DDD901400000000", 0) == 0) {
            matching.push_back(read);
        }
    }
    EXPECT_EQ(readsOf(parseSse(some.text()), "read"), matching);
    // The filter must have dropped something and kept something, or the equality above would say
    // little.
    EXPECT_LT(matching.size(), streamed.size());
    EXPECT_FALSE(matching.empty());
    // The readers' status came along, the last one with the reader done.
    const std::vector<json> statuses = readsOf(parseSse(stream.text()), "status");
    ASSERT_FALSE(statuses.empty());
    // A status event carries an array with one entry per reader; this run has one.
    EXPECT_EQ(statuses.back().at(0)["state"], "done");
}

// With --gs1 the tags and the stream's reads carry the identity (the standard's own example
// here), and a tag that is no GS1 one carries none.
TEST(WebProcess, WithGs1TheTagsAndTheStreamCarryTheIdentities) {
    // The strings expected below follow from this EPC: company prefix 0614141, item reference
    // 812345, serial 6789. The GTIN moves the item's first digit to the front, 8 0614141 12345,
    // and adds the check digit 8, giving 80614141123458.
    const std::string sgtin = "3074257BF7194E4000001A85";
    const std::string other = "E20000000000000000000001";
    TempFile tags("0 " + sgtin + " enter 1 -50\n0 " + other + " enter 1 -60\n");
    LogProcess log({"dock-1=127.0.0.1:9600", "-t", "4", "-o", "none", "--gs1", "--http", "8080"});
    ASSERT_TRUE(serving());
    StreamReader stream(std::string(kBase) + "/api/v1/stream", 15000);
    ASSERT_TRUE(
        pollUntil([&] { return stream.text().find("event: status") != std::string::npos; }, 5s));
    SimProcess sim({"--scenario", tags.path(), "--rate", "50", "--no-announce"});
    ASSERT_TRUE(sim.listening());
    json listed;
    ASSERT_TRUE(pollUntil(
        [&] {
            listed = json::parse(httpCall(std::string(kBase) + "/api/v1/tags").body);
            return listed.size() == 2;
        },
        8s))
        << listed.dump();
    for (const json& tag : listed) {
        SCOPED_TRACE(tag.dump());
        if (tag["epc"] == sgtin) {
            EXPECT_EQ(tag["epc_uri"], "urn:epc:id:sgtin:0614141.812345.6789");
            EXPECT_EQ(tag["gs1"], "(01)80614141123458(21)6789");
        } else {
            EXPECT_EQ(tag["epc"], other);
            EXPECT_FALSE(tag.contains("epc_uri") || tag.contains("gs1"));
        }
    }
    EXPECT_EQ(log.wait(20s), 0) << log.error();
    stream.join();
    // Counts the reads with the right URI. The loop would also pass on a stream without a read of
    // this tag, so the count has to be above 0.
    std::size_t identified = 0;
    for (const json& read : readsOf(parseSse(stream.text()), "read")) {
        const bool gs1 = read["epc"] == sgtin;
        EXPECT_EQ(read.contains("epc_uri"), gs1) << read.dump();
        if (gs1) identified += read["epc_uri"] == "urn:epc:id:sgtin:0614141.812345.6789";
    }
    EXPECT_GT(identified, 0u);
}

// A receiver that cannot be reached shows in the health and the metrics while it lasts.
TEST(WebProcess, APostReceiverThatIsDownShowsInTheHealthAndTheMetrics) {
    SimProcess sim({"--rate", "100", "--no-announce"});
    ASSERT_TRUE(sim.listening());
    LogProcess log({"dock-1=127.0.0.1:9600", "-t", "30", "-o", "none", "--post",
                    "http://127.0.0.1:9/reads", "--post-batch-ms", "100", "--http", "8080"});
    ASSERT_TRUE(serving());
    json health;
    ASSERT_TRUE(pollUntil(
        [&] {
            health = json::parse(httpCall(std::string(kBase) + "/healthz").body);
            // A healthy answer has no problems key, hence the empty array as default. The text is
            // matched by its start because the cause may follow it.
            for (const json& problem : health.value("problems", json::array())) {
                if (problem.get<std::string>().rfind("post: cannot deliver to http://127.0.0.1:9",
                                                     0) == 0) {
                    return true;
                }
            }
            return false;
        },
        8s))
        << health.dump();
    const auto values = samples(httpCall(std::string(kBase) + "/metrics").body);
    // Nothing has been delivered and the queue has not overflowed, so there must be records held
    // back for the receiver.
    EXPECT_GT(values.at("rfid_post_held_records"), 0);
    EXPECT_EQ(values.at("rfid_post_delivered_total"), 0);
    EXPECT_EQ(values.at("rfid_post_dropped_total{why=\"queue\"}"), 0);
    // A second signal gives up the wait for the receiver.
    ::kill(log.pid(), SIGINT);
    // A signal that arrives while the same one is still pending is merged with it. The pause lets
    // the first SIGINT be handled, so that the second counts as a second.
    std::this_thread::sleep_for(300ms);
    ::kill(log.pid(), SIGINT);
    EXPECT_EQ(log.wait(15s), 0) << log.error();
}

// Thousands of changing tags: their rows reach a dashboard over a few ticks, never as one
// event bigger than a client may hold.
TEST(WebProcess, TheRowsOfABigFieldReachTheDashboardsStream) {
    SimProcess sim({"--rate", "0", "--tags", "6000", "--no-announce"});
    ASSERT_TRUE(sim.listening());
    LogProcess log({"dock-1=127.0.0.1:9600", "-t", "30", "-o", "none", "--http", "8080"});
    ASSERT_TRUE(serving());
    StreamReader rows(std::string(kBase) + "/api/v1/stream?reads=tags", 20000);
    std::set<std::string> seen;
    ASSERT_TRUE(pollUntil(
        [&] {
            // Each look parses the whole text again and starts from an empty set; a tag that
            // changed more than once may appear in several rows and counts once.
            seen.clear();
            for (const json& batch : readsOf(parseSse(rows.text()), "tags")) {
                for (const json& row : batch) seen.insert(row["epc"].get<std::string>());
            }
            return seen.size() >= 6000;
        },
        20s, 250ms))  // each look parses all that came so far
        << seen.size() << " tags seen";
    const auto values = samples(httpCall(std::string(kBase) + "/metrics").body);
    // The rows must arrive without the server giving the client up: a dropped stream would be
    // counted here.
    EXPECT_EQ(values.at("rfid_http_stream_dropped_total"), 0);
    ::kill(log.pid(), SIGINT);
    EXPECT_EQ(log.wait(15s), 0) << log.error();
    rows.join();
}

TEST(WebProcess, AStalledClientIsDroppedWhileFastOnesAndTheFileLoseNothing) {
    TempDir dir("rfid-web");
    // The log starts before the simulator, so the streams and the file begin with the same first
    // read and can be counted against each other at the end.
    LogProcess log({"dock-1=127.0.0.1:9600", "-a", "1-4", "-t", "9", "-o", dir.file("reads.csv"),
                    "--http", "8080"});
    ASSERT_TRUE(serving());
    StreamReader fast(std::string(kBase) + "/api/v1/stream", 20000);
    // There is no --events in this run, so with events=only this stream gets status events and no
    // reads, as checked at the end.
    StreamReader filtered(std::string(kBase) + "/api/v1/stream?events=only", 20000);
    // Asks for the stream and reads nothing, through a small window.
    RawConnection stalled(8080, 4096);
    ASSERT_TRUE(stalled.connected());
    // The request is complete, so the server streams to this client; as nothing is read, the small
    // window fills and the rest piles up on the server's side until its limit.
    ASSERT_TRUE(stalled.send("GET /api/v1/stream HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Sends its request head a byte at a time.
    RawConnection trickle(8080);
    ASSERT_TRUE(trickle.connected());
    ASSERT_TRUE(
        pollUntil([&] { return fast.text().find("event: status") != std::string::npos; }, 5s));
    // Fills what the stalled one is let hold within some four seconds, while a reader on a
    // busy machine (two cores, a sanitizer) still keeps up with it.
    SimProcess sim({"--rate", "10000", "--tags", "50", "--no-announce"});
    ASSERT_TRUE(sim.listening());

    // The head lacks the blank line that would end it. Twenty rounds send 20 of its 32 bytes,
    // which is short of the first line's 23, so this request stays unfinished for the whole test.
    const std::string head = "GET /healthz HTTP/1.1\r\nHost: x\r\n";
    std::size_t sent = 0;
    const auto dropped = [&] {
        const auto values = samples(httpCall(std::string(kBase) + "/metrics").body);
        // The count must be exactly 1: a second dropped client would be one that should have been
        // kept. A missing sample counts as not yet.
        const auto found = values.find("rfid_http_stream_dropped_total");
        return found != values.end() && found->second == 1;
    };
    // Meanwhile every plain request is answered at once.
    bool wasDropped = false;
    // Twenty rounds with 100 ms between them keep asking for at least two seconds while the
    // backlog builds up.
    for (int i = 0; i < 20; ++i) {
        if (sent < head.size()) trickle.send(head.substr(sent++, 1));
        const auto start = std::chrono::steady_clock::now();
        HttpCall call;
        call.timeoutMs = 1000;
        // 200 once the reader is there, 503 before: answered either way.
        EXPECT_NE(httpCall(std::string(kBase) + "/healthz", call).status, 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
        wasDropped = wasDropped || dropped();
        std::this_thread::sleep_for(100ms);
    }
    // The backlog may take longer to fill than the loop lasts, so the drop gets another six
    // seconds.
    EXPECT_TRUE(wasDropped || pollUntil(dropped, 6s));
    // The server let the stalled one go: what it had, then the end of the connection.
    stalled.receive(3s);
    EXPECT_TRUE(stalled.closed());

    // The trickling connection is still open here; it must not hold up the end of the run.
    EXPECT_EQ(log.wait(20s), 0) << log.error();
    fast.join();
    filtered.join();
    sim.terminate();
    const CsvRows rows = parseCsv(readFile(dir.file("reads.csv")));
    // The simulator's own totals over its connections are the reference. The rows of the file, the
    // log's summary and the reads of the fast stream all have to equal it, so a read lost on the
    // stalled client's account shows at once.
    long long sentBySim = 0;
    for (const SimSummary& s : sim.summaries("connection")) sentBySim += s.number("total");
    EXPECT_EQ(static_cast<long long>(rows.size()) - 1, sentBySim);
    EXPECT_EQ(parseLogSummary(log.error()).logged, sentBySim);
    const std::vector<json> streamed = readsOf(parseSse(fast.text()), "read");
    EXPECT_EQ(static_cast<long long>(streamed.size()), sentBySim);
    EXPECT_TRUE(fast.endedCleanly());
    EXPECT_TRUE(readsOf(parseSse(filtered.text()), "read").empty());
    EXPECT_FALSE(readsOf(parseSse(filtered.text()), "status").empty());
}

TEST(WebProcess, TheTokenIsAskedForOffLoopbackAndNeverShown) {
    const std::string token = "s3cret-token-4711";
    // The file ends in a newline and the token sent below has none, so the line end must not count
    // as part of the token.
    TempFile tokenFile(token + "\n");
    TempDir dir("rfid-web");
    SimProcess sim({"--rate", "50", "--no-announce"});
    ASSERT_TRUE(sim.listening());
    // Every address of the namespace; asked for through loopback.
    LogProcess log({"127.0.0.1", "-t", "4", "-o", dir.file("reads.csv"), "--http", "0.0.0.0:8080",
                    "--http-token-file", tokenFile.path()});
    // serving() would not do here, as a 401 satisfies it. The checks with the right token expect
    // 200 from /healthz, which is 503 until the reader is connected.
    ASSERT_TRUE(log.waitForError("connected", 10s)) << log.error();
    HttpCall none;
    HttpAnswer answer = httpCall(std::string(kBase) + "/api/v1/readers", none);
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(answer.header("www-authenticate"), "Bearer realm=\"rfid-log\"");
    EXPECT_TRUE(json::parse(answer.body).contains("error"));
    // One character short, the right token under the wrong scheme, and one character too long.
    for (const std::string& wrong :
         {std::string("Authorization: Bearer s3cret-token-471"), "Authorization: Basic " + token,
          "Authorization: Bearer " + token + "x"}) {
        SCOPED_TRACE(wrong);
        HttpCall call;
        call.headers = {wrong};
        EXPECT_EQ(httpCall(std::string(kBase) + "/metrics", call).status, 401);
    }
    // Not in the URL either.
    EXPECT_EQ(httpCall(std::string(kBase) + "/healthz?token=" + token).status, 401);
    HttpCall right;
    right.headers = {"Authorization: Bearer " + token};
    for (const char* path : {"/healthz", "/metrics", "/api/v1/readers", "/api/v1/tags"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(httpCall(std::string(kBase) + path, right).status, 200);
        EXPECT_EQ(httpCall(std::string(kBase) + path).status, 401);
    }
    // The page itself holds no figures: it loads, and asks for the token.
    EXPECT_EQ(httpCall(std::string(kBase) + "/").status, 200);
    {
        StreamReader stream(std::string(kBase) + "/api/v1/stream", 1500, right.headers);
        stream.join();
        EXPECT_NE(stream.text().find("event: status"), std::string::npos);
    }
    // This run has to be over before the next one starts, since both listen on port 8080.
    EXPECT_EQ(log.wait(15s), 0) << log.error();
    // Neither the messages, nor the output, nor the records may hold the token, even after the
    // refused requests above.
    EXPECT_EQ(log.error().find(token), std::string::npos);
    EXPECT_EQ(log.output().find(token), std::string::npos);
    EXPECT_EQ(readFile(dir.file("reads.csv")).find(token), std::string::npos);

    // Explicitly without a token, another address serves anyone.
    LogProcess open(
        {"127.0.0.1", "-t", "2", "-o", "none", "--http", "0.0.0.0:8080", "--http-no-auth"});
    ASSERT_TRUE(serving());
    EXPECT_EQ(httpCall(std::string(kBase) + "/api/v1/readers").status, 200);
    EXPECT_EQ(open.wait(10s), 0) << open.error();
}

TEST(WebProcess, APortThatCannotBeListenedOnEndsTheRunBeforeAnyReader) {
    SimProcess sim({"--rate", "50", "--no-announce"});
    ASSERT_TRUE(sim.listening());
    // The simulator's own port is taken.
    LogProcess log({"127.0.0.1", "-t", "3", "-o", "none", "--http", "9600"});
    // A port that is taken ends the run with 1 instead of letting it go on without the web server.
    EXPECT_EQ(log.wait(10s), 1);
    EXPECT_NE(log.error().find("rfid-log: cannot listen on 127.0.0.1:9600: Address already in use"),
              std::string::npos)
        << log.error();
    // No message about a reader may appear: the port is claimed before one is contacted.
    EXPECT_EQ(log.error().find("reader "), std::string::npos) << log.error();
    // The first line of this file is empty, and an empty token has to end the run at the start.
    const TempFile empty("\n");
    LogProcess noToken({"127.0.0.1", "-t", "3", "-o", "none", "--http", "8080", "--http-token-file",
                        empty.path()});
    EXPECT_EQ(noToken.wait(10s), 1);
    EXPECT_NE(noToken.error().find("--http-token-file: the first line of"), std::string::npos)
        << noToken.error();
}

TEST(WebProcess, HttpsWithTheCertificateAndKeyGiven) {
    TempDir dir("rfid-web");
    const TestCertificates certificates = makeTestCertificates(dir.path());
    SimProcess sim({"--rate", "50", "--no-announce"});
    ASSERT_TRUE(sim.listening());
    LogProcess log({"127.0.0.1", "-t", "3", "-o", "none", "--http", "8443", "--http-cert",
                    certificates.serverCert, "--http-key", certificates.serverKey});
    // The test CA has to be given, since without it the client would refuse the certificate and
    // report status 0.
    ASSERT_TRUE(serving("https://127.0.0.1:8443", certificates.caFile));
    HttpCall call;
    call.caFile = certificates.caFile;
    const HttpAnswer answer = httpCall("https://127.0.0.1:8443/api/v1/readers", call);
    EXPECT_EQ(answer.status, 200) << answer.error;
    EXPECT_EQ(json::parse(answer.body).size(), 1u);
    // Plain HTTP gets no answer on the TLS port.
    EXPECT_EQ(httpCall("http://127.0.0.1:8443/healthz").status, 0);
    EXPECT_EQ(log.wait(10s), 0) << log.error();
}

TEST(WebProcess, SixtyFiveConnectionsAndAFlood) {
    SimProcess sim({"--rate", "50", "--no-announce"});
    ASSERT_TRUE(sim.listening());
    LogProcess log({"127.0.0.1", "-t", "8", "-o", "none", "--http", "8080"});
    ASSERT_TRUE(serving());
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 64; ++i) {
        held.push_back(std::make_unique<RawConnection>(8080));
        ASSERT_TRUE(held.back()->connected());
    }
    // The 65th: told why, and let go.
    const HttpAnswer over = httpCall(std::string(kBase) + "/healthz");
    EXPECT_EQ(over.status, 503);
    EXPECT_EQ(over.header("connection"), "close");
    EXPECT_NE(json::parse(over.body)["error"].get<std::string>().find("64"), std::string::npos);
    // Destroying one connection closes it and frees a place. The server notices that in its own
    // time, hence the poll.
    held.pop_back();
    EXPECT_TRUE(
        pollUntil([] { return httpCall(std::string(kBase) + "/healthz").status == 200; }, 3s));
    held.clear();

    // Far more at once than it serves, gone before their heads are whole: each costs a
    // moment, and then it serves again.
    std::vector<std::unique_ptr<RawConnection>> flood;
    for (int i = 0; i < 400; ++i) {
        flood.push_back(std::make_unique<RawConnection>(8080));
        // The result is not checked, because the server may already have closed a connection over
        // its limit. The head lacks its blank line, so none of these is a finished request.
        flood.back()->send("GET /healthz HTTP/1.1\r\n");
    }
    flood.clear();
    EXPECT_TRUE(
        pollUntil([] { return httpCall(std::string(kBase) + "/healthz").status == 200; }, 5s));
    EXPECT_EQ(log.wait(15s), 0) << log.error();
}

TEST(WebProcess, ScrapeEqualsTheSummaryAndPassesPromtool) {
    TempDir dir("rfid-web");
    // The tags leave after one second, so the counts come to rest while the run goes on and the
    // scrape can equal the final summary.
    TempFile tags(scenario(1.0, false));
    BrokerProcess broker;
    SimProcess sim({"--scenario", tags.path(), "--rate", "40", "--no-announce"});
    ASSERT_TRUE(sim.listening());
    LogProcess log({"dock-1=127.0.0.1:9600", "-a", "1-2", "-t", "6", "--events", "--depart-after",
                    "0.5", "-f", "jsonl", "-o", dir.file("events.jsonl"), "--mqtt",
                    "mqtt://127.0.0.1:" + std::to_string(broker.port()), "--http", "8080"});
    ASSERT_TRUE(serving());
    StreamReader stream(std::string(kBase) + "/api/v1/stream?events=only", 15000);
    ASSERT_TRUE(pollUntil(
        [&] {
            const auto tagsNow = json::parse(httpCall(std::string(kBase) + "/api/v1/tags").body);
            return tagsNow.size() == kEpcs.size();
        },
        3s));
    for (const json& tag : json::parse(httpCall(std::string(kBase) + "/api/v1/tags").body)) {
        // With --events a tag carries its location, the reader and the antenna joined by a slash.
        EXPECT_TRUE(tag["location"] == "dock-1/1" || tag["location"] == "dock-1/2") << tag;
    }
    // The tags left at one second and departed half a second later: nothing changes now.
    ASSERT_TRUE(pollUntil(
        [] {
            const auto values = samples(httpCall(std::string(kBase) + "/metrics").body);
            const auto found = values.find("rfid_events_total{event=\"departed\"}");
            return found != values.end() && found->second == 4;
        },
        5s));
    std::this_thread::sleep_for(300ms);
    const HttpAnswer scrape = httpCall(std::string(kBase) + "/metrics");
    ASSERT_EQ(scrape.status, 200);
    // Both answers are fetched while the process runs, since nothing answers after it; their
    // contents are checked once it has ended.
    const HttpAnswer keptEvents = httpCall(std::string(kBase) + "/api/v1/events");
    ASSERT_EQ(keptEvents.status, 200);
    EXPECT_EQ(log.wait(15s), 0) << log.error();
    stream.join();

    ConsoleProcess promtool("/usr/bin/promtool", {"check", "metrics"});
    promtool.write(scrape.body);
    // promtool reads the metrics from its standard input until the end, so the input has to be
    // closed before the wait.
    promtool.closeInput();
    EXPECT_EQ(promtool.wait(10s), 0) << promtool.output() << promtool.error() << scrape.body;

    const auto values = samples(scrape.body);
    const LogSummary summary = parseLogSummary(log.error());
    ASSERT_GT(summary.reads, 0);
    double reads = 0;
    for (const auto& [antenna, count] : summary.antennaReads) {
        // Each antenna of the summary must have its own sample, as at() throws on a missing key;
        // the sum then shows that together they make the total.
        const std::string key =
            "rfid_reads_total{reader=\"dock-1\",antenna=\"" + std::to_string(antenna) + "\"}";
        EXPECT_EQ(values.at(key), count) << key;
        reads += values.at(key);
    }
    EXPECT_EQ(reads, summary.reads);
    EXPECT_EQ(values.at("rfid_records_total"), summary.logged);
    EXPECT_EQ(values.at("rfid_tags_distinct"), summary.distinct);
    EXPECT_EQ(values.at("rfid_malformed_frames_total{reader=\"dock-1\"}"), summary.malformed);
    EXPECT_EQ(values.at("rfid_nonframe_bytes_total{reader=\"dock-1\"}"), summary.nonFrameBytes);
    EXPECT_EQ(values.at("rfid_reader_connected{reader=\"dock-1\"}"), 1);
    EXPECT_EQ(values.at("rfid_reader_reconnects_total{reader=\"dock-1\"}"), 0);
    EXPECT_EQ(values.at("rfid_build_info{version=\"" RFID_VERSION "\"}"), 1);
    EXPECT_NEAR(values.at("rfid_start_time_seconds"), static_cast<double>(std::time(nullptr)), 30);
    EXPECT_EQ(values.at("rfid_mqtt_connected"), 1);
    EXPECT_EQ(values.at("rfid_mqtt_dropped_total"), 0);
    EXPECT_EQ(values.count("rfid_mqtt_queued_messages"), 1u);
    EXPECT_EQ(values.at("rfid_presence_tags{location=\"dock-1/1\"}"), 0);
    // Each tag stays on one antenna, so the four tags make four arrivals, four departures and no
    // move.
    const auto tagCount = static_cast<double>(kEpcs.size());
    EXPECT_EQ(values.at("rfid_events_total{event=\"arrived\"}"), tagCount);
    EXPECT_EQ(values.at("rfid_events_total{event=\"departed\"}"), tagCount);
    EXPECT_EQ(values.at("rfid_events_total{event=\"moved\"}"), 0);
    EXPECT_EQ(values.at("rfid_http_stream_dropped_total"), 0);
    EXPECT_EQ(values.at("rfid_output_held_bytes"), 0);
    // The event stream is still open during the scrape, so at least one client is counted; more
    // are allowed.
    EXPECT_GE(values.at("rfid_http_clients"), 1);

    // The stream's presence events are the event records, byte for byte.
    std::vector<std::string> streamed;
    for (const SseEvent& event : parseSse(stream.text())) {
        if (event.name == "presence") streamed.push_back(event.data);
    }
    std::vector<std::string> records;
    std::istringstream lines(readFile(dir.file("events.jsonl")));
    for (std::string line; std::getline(lines, line);) records.push_back(line);
    EXPECT_EQ(streamed, records);
    // An arrival and a departure for each of the four tags make 8 records.
    EXPECT_EQ(records.size(), 2 * kEpcs.size());
    std::vector<std::string> kept;
    // The events come as one JSON array, so their text can differ in spacing or key order. Parsing
    // and dumping both sides puts them into the same form before they are compared.
    for (const json& event : json::parse(keptEvents.body)) kept.push_back(event.dump());
    std::vector<std::string> recordsParsed;
    for (const std::string& record : records) recordsParsed.push_back(json::parse(record).dump());
    EXPECT_EQ(kept, recordsParsed);
}

}  // namespace

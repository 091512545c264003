// rfid-log with --post as a process, against simulated readers and a scripted receiver of the
// test's own: every batch's JSON is parsed back and compared with the CSV file of the same
// run, through refusals, outages, stalls, a small bound and TLS; secrets stay out of every
// output.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "tests/harness/http_receiver.h"
#include "tests/harness/log_run.h"
#include "tests/harness/sim_process.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Row = std::vector<std::string>;

std::string gunzip(const std::string& body) {
    z_stream stream{};
    if (inflateInit2(&stream, 15 + 16) != Z_OK) return {};
    std::string out;
    char buffer[65536];
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    stream.avail_in = static_cast<uInt>(body.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        rc = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - stream.avail_out);
    }
    inflateEnd(&stream);
    if (rc != Z_STREAM_END) ADD_FAILURE() << "a body is no whole gzip member";
    return out;
}

// Numbers as the same text whichever format carried them.
std::string number(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.6f", value);
    return text;
}

// A read record as the CSV file has it, with its numbers in one form.
Row canonicalRow(const Row& row) {
    Row out = row;
    for (std::size_t i : {2u, 6u, 7u, 8u}) {
        if (i < out.size() && !out[i].empty()) out[i] = number(std::stod(out[i]));
    }
    return out;
}

Row rowOf(const json& read) {
    const auto text = [&](const char* key) {
        return read.contains(key) && !read[key].is_null() ? read[key].get<std::string>()
                                                          : std::string();
    };
    const auto numeric = [&](const char* key) {
        return read.contains(key) && !read[key].is_null() ? number(read[key].get<double>())
                                                          : std::string();
    };
    return {text("time"), text("reader"),  numeric("antenna"), text("pc"),          text("epc"),
            text("tid"),  numeric("rssi"), numeric("phase"),   numeric("frequency")};
}

// The CSV file's read records, without the header.
std::vector<Row> fileRows(const std::string& path) {
    bool complete = false;
    auto rows = parseCsvRows(readFile(path), &complete);
    EXPECT_TRUE(complete) << path;
    if (!rows.empty()) rows.erase(rows.begin());
    for (Row& row : rows) row = canonicalRow(row);
    return rows;
}

// A request's body as the JSON array it holds, inflated when it says gzip.
json bodyOf(const ReceivedRequest& request) {
    const bool gzip = request.header("Content-Encoding") == "gzip";
    return json::parse(gzip ? gunzip(request.body) : request.body);
}

// What the receiver took: the records of each batch answered 2xx, the first time it was.
std::vector<Row> deliveredRows(const std::vector<ReceivedRequest>& requests) {
    std::vector<Row> rows;
    std::set<std::string> taken;
    for (const ReceivedRequest& request : requests) {
        if (request.status / 100 != 2) continue;
        if (!taken.insert(request.header("X-Batch-Id")).second) continue;
        for (const json& read : bodyOf(request)) rows.push_back(rowOf(read));
    }
    return rows;
}

// The figures of the post's summary line; -1 each when there is none.
struct PostSummary {
    long long delivered = -1, batches = -1, retries = -1, dropped = -1, overBound = -1,
              refused = -1, refusedBatches = -1, givenUp = -1;
};
PostSummary postSummary(const std::string& err) {
    PostSummary s;
    // The figures' line; a line of what was kept for the next run may follow it.
    auto at = err.rfind("\npost: ");
    while (at != std::string::npos && err.find(" delivered in ", at) > err.find('\n', at + 1)) {
        at = at == 0 ? std::string::npos : err.rfind("\npost: ", at - 1);
    }
    if (at == std::string::npos) return s;
    if (std::sscanf(err.c_str() + at + 1,
                    "post: %lld delivered in %lld batches, %lld retries, %lld dropped (%lld past "
                    "--post-queue, %lld refused in %lld batches, %lld given up at the end)",
                    &s.delivered, &s.batches, &s.retries, &s.dropped, &s.overBound, &s.refused,
                    &s.refusedBatches, &s.givenUp) != 8) {
        return PostSummary{};
    }
    return s;
}

// Milliseconds between two requests, for messages that say so.
long long millisecondsApart(const ReceivedRequest& earlier, const ReceivedRequest& later) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(later.time - earlier.time).count();
}

std::vector<std::string> simArgs(int port, const std::string& serial, const std::string& rate) {
    return {"--no-announce", "--port", std::to_string(port), "--serial", serial, "--rate", rate};
}

// A run against one or two simulators into a CSV file in the receiver's directory.
class PostRun : public testing::Test {
  protected:
    std::vector<std::string> logArgs(const HttpReceiver& receiver, const std::string& seconds,
                                     std::vector<std::string> more) {
        file_ = receiver.dir() + "/reads.csv";
        std::vector<std::string> args = {"a=127.0.0.1:9641", "-t",          seconds, "-o", file_,
                                         "--post",           receiver.url()};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    void startSims(const std::string& rate = "400") {
        sim_ = std::make_unique<SimProcess>(simArgs(9641, "SIM-A", rate));
        ASSERT_TRUE(sim_->listening());
    }

    std::unique_ptr<SimProcess> sim_;
    std::string file_;
};

class EveryRead : public PostRun, public testing::WithParamInterface<bool> {};

TEST_P(EveryRead, ArrivesOnceInOrderInBatchesNumberedFromOne) {
    const bool gzip = GetParam();
    HttpReceiver receiver;
    startSims("600");
    SimProcess b(simArgs(9642, "SIM-B", "600"));
    ASSERT_TRUE(b.listening());
    auto args =
        logArgs(receiver, "2",
                {"b=127.0.0.1:9642", "--post-batch-ms", "200", "--post-header", "X-Site: dock 4"});
    if (gzip) args.push_back("--post-gzip");
    LogProcess log(args);
    ASSERT_EQ(log.wait(15s), 0) << log.error();
    const auto file = fileRows(file_);
    const auto requests = receiver.requests();
    EXPECT_GT(file.size(), 800u) << log.error();
    EXPECT_EQ(deliveredRows(requests), file);
    // Each batch once, numbered from 1 with the default client id, and with every header.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    const std::string client = "rfid-log-" + std::string(host) + "-" + std::to_string(log.pid());
    ASSERT_GT(requests.size(), 4u);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(i);
        const ReceivedRequest& request = requests[i];
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, "/reads");
        EXPECT_EQ(request.header("X-Batch-Id"), client + "-" + std::to_string(i + 1));
        EXPECT_EQ(request.header("Content-Type"), "application/json");
        EXPECT_EQ(request.header("Content-Encoding"), gzip ? "gzip" : "");
        EXPECT_EQ(request.header("X-Site"), "dock 4");
        EXPECT_LE(bodyOf(request).size(), file.size());
    }
    const PostSummary summary = postSummary(log.error());
    EXPECT_EQ(summary.delivered, static_cast<long long>(file.size())) << log.error();
    EXPECT_EQ(summary.batches, static_cast<long long>(requests.size()));
    EXPECT_EQ(summary.dropped, 0);
    EXPECT_EQ(summary.retries, 0);
}

INSTANTIATE_TEST_SUITE_P(Bodies, EveryRead, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Gzip" : "Plain"; });

// With --gs1 the posted reads carry the identities the file's records carry.
TEST_F(PostRun, WithGs1EveryPostedReadCarriesItsTagsIdentity) {
    HttpReceiver receiver;
    sim_ = std::make_unique<SimProcess>(
        std::vector<std::string>{"--no-announce", "--port", "9641", "--rate", "400", "--epc-uri",
                                 "urn:epc:tag:sgtin-96:3.0614141.812345.[1-20]", "--epc-uri",
                                 "urn:epc:tag:gid-96:31.5.[1-5]"});
    ASSERT_TRUE(sim_->listening());
    LogProcess log(logArgs(receiver, "1.5", {"--gs1", "--post-batch-ms", "100"}));
    ASSERT_EQ(log.wait(15s), 0) << log.error();
    auto rows = parseCsvRows(readFile(file_));
    ASSERT_GT(rows.size(), 50u);
    ASSERT_EQ(rows[0].size(), 11u);
    rows.erase(rows.begin());
    std::vector<std::pair<std::string, std::string>> filed, posted;
    for (const Row& row : rows) filed.emplace_back(row.at(9), row.at(10));
    std::set<std::string> taken;
    for (const ReceivedRequest& request : receiver.requests()) {
        if (request.status / 100 != 2 || !taken.insert(request.header("X-Batch-Id")).second) {
            continue;
        }
        for (const json& read : bodyOf(request)) {
            ASSERT_TRUE(read.contains("epc_uri")) << read.dump();
            posted.emplace_back(read.at("epc_uri"), read.value("gs1", ""));
        }
    }
    EXPECT_EQ(posted, filed);
    EXPECT_NE(std::find(filed.begin(), filed.end(),
                        std::make_pair(std::string("urn:epc:id:sgtin:0614141.812345.7"),
                                       std::string("(01)80614141123458(21)7"))),
              filed.end());
}

// Batch ids in the order they first came, and how often each came.
std::vector<std::pair<std::string, int>> attempts(const std::vector<ReceivedRequest>& requests) {
    std::vector<std::pair<std::string, int>> ids;
    for (const ReceivedRequest& request : requests) {
        const std::string id = request.header("X-Batch-Id");
        if (ids.empty() || ids.back().first != id) {
            ids.emplace_back(id, 0);
        }
        ++ids.back().second;
    }
    return ids;
}

TEST_F(PostRun, AReceiverAnswering503ForFiveSecondsLosesNothingAndRetriesCarryTheSameId) {
    ReceiverSetup setup;
    setup.script = R"({"rules": [{"until": 5, "status": 503}]})";
    HttpReceiver receiver(setup);
    startSims();
    LogProcess log(logArgs(receiver, "4", {"--post-batch-ms", "300"}));
    ASSERT_EQ(log.wait(20s), 0) << log.error();
    const auto requests = receiver.requests();
    EXPECT_EQ(deliveredRows(requests), fileRows(file_));
    // The first batch went again and again, the same each time, until the receiver took it.
    const auto ids = attempts(requests);
    ASSERT_FALSE(ids.empty());
    EXPECT_GE(ids.front().second, 4);
    std::set<std::string> seen;
    for (const auto& [id, count] : ids) EXPECT_TRUE(seen.insert(id).second) << id;
    for (std::size_t i = 1; i < requests.size(); ++i) {
        if (requests[i - 1].status == 503 &&
            requests[i].header("X-Batch-Id") == requests[i - 1].header("X-Batch-Id")) {
            EXPECT_EQ(requests[i].body, requests[i - 1].body);
            EXPECT_GE(millisecondsApart(requests[i - 1], requests[i]), 450);
        }
    }
    const PostSummary summary = postSummary(log.error());
    EXPECT_EQ(summary.dropped, 0) << log.error();
    EXPECT_GE(summary.retries, 4);
    EXPECT_NE(log.error().find("post: cannot deliver to http://127.0.0.1:" +
                               std::to_string(receiver.port()) + " (answered 503)"),
              std::string::npos)
        << log.error();
    EXPECT_NE(log.error().find("post: delivering to http://127.0.0.1:"), std::string::npos);
}

TEST_F(PostRun, RetryAfterIsWaitedFor) {
    ReceiverSetup setup;
    setup.script = R"({"rules": [{"request": 1, "status": 429, "headers": {"Retry-After": "2"}}]})";
    HttpReceiver receiver(setup);
    startSims();
    LogProcess log(logArgs(receiver, "2", {"--post-batch-ms", "200"}));
    ASSERT_EQ(log.wait(15s), 0) << log.error();
    const auto requests = receiver.requests();
    ASSERT_GE(requests.size(), 2u) << log.error();
    EXPECT_EQ(requests[1].header("X-Batch-Id"), requests[0].header("X-Batch-Id"));
    EXPECT_GE(millisecondsApart(requests[0], requests[1]), 2000);
    EXPECT_LT(millisecondsApart(requests[0], requests[1]), 3000);
    EXPECT_EQ(deliveredRows(requests), fileRows(file_));
    EXPECT_NE(log.error().find("retrying in 2 s as it asked"), std::string::npos) << log.error();
}

// A refusal drops exactly its batch, counted, and tells the status and the answer's start;
// the next batch goes on. 3xx is a refusal too: a redirect is not followed.
struct Refusal {
    const char* name;
    int status;
    const char* headers;
};
void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }
class Refused : public PostRun, public testing::WithParamInterface<Refusal> {};

TEST_P(Refused, DropsThatBatchAloneAndSaysWhy) {
    const std::string answer = "no such site: " + std::string(186, 'x') + "NOT-SHOWN";
    ReceiverSetup setup;
    setup.script = R"({"rules": [{"batch": 2, "status": )" + std::to_string(GetParam().status) +
                   R"(, "headers": )" + GetParam().headers + R"(, "body": ")" + answer + R"("}]})";
    HttpReceiver receiver(setup);
    startSims();
    LogProcess log(logArgs(receiver, "2", {"--post-batch-ms", "200"}));
    ASSERT_EQ(log.wait(15s), 0) << log.error();
    const auto requests = receiver.requests();
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[1].status, GetParam().status);
    for (const auto& request : requests) EXPECT_EQ(request.path, "/reads");  // not followed
    auto expected = fileRows(file_);
    const std::size_t before = bodyOf(requests[0]).size(), refused = bodyOf(requests[1]).size();
    expected.erase(expected.begin() + static_cast<long>(before),
                   expected.begin() + static_cast<long>(before + refused));
    EXPECT_EQ(deliveredRows(requests), expected);
    const PostSummary summary = postSummary(log.error());
    EXPECT_EQ(summary.refused, static_cast<long long>(refused)) << log.error();
    EXPECT_EQ(summary.refusedBatches, 1);
    EXPECT_EQ(summary.dropped, static_cast<long long>(refused));
    const std::string line =
        "post: http://127.0.0.1:" + std::to_string(receiver.port()) + " refused batch " +
        requests[1].header("X-Batch-Id") + " (" + std::to_string(refused) + " records) with " +
        std::to_string(GetParam().status) + ": " + answer.substr(0, 200) + "\n";
    EXPECT_NE(log.error().find(line), std::string::npos) << log.error();
    EXPECT_EQ(log.error().find("NOT-SHOWN"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Statuses, Refused,
                         testing::Values(Refusal{"BadRequest", 400, "{}"},
                                         Refusal{"Redirect", 307, R"({"Location": "/elsewhere"})"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PostRun, AReceiverDownAtTheStartGetsEverythingOnceItIsUp) {
    ReceiverSetup setup;
    setup.started = false;
    HttpReceiver receiver(setup);
    startSims();
    LogProcess log(logArgs(receiver, "2.5", {"--post-batch-ms", "200"}));
    ASSERT_TRUE(log.waitForError("post: cannot deliver", 5s)) << log.error();
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(receiver.start());
    ASSERT_EQ(log.wait(15s), 0) << log.error();
    EXPECT_EQ(deliveredRows(receiver.requests()), fileRows(file_));
    EXPECT_NE(log.error().find("Couldn't connect"), std::string::npos) << log.error();
    EXPECT_EQ(postSummary(log.error()).dropped, 0);
}

// What the receiver never took outlives the run in the state directory and goes first at the
// next start: across the two runs the receiver gets every read of the file once, in order.
TEST_F(PostRun, WhatIsHeldAtTheEndIsPostedFirstAtTheNextStart) {
    ReceiverSetup setup;
    setup.started = false;
    HttpReceiver receiver(setup);
    startSims();
    const std::string state = receiver.dir() + "/state";
    {
        LogProcess log(logArgs(receiver, "30", {"--post-batch-ms", "200", "--state-dir", state}));
        ASSERT_TRUE(log.waitForError("post: cannot deliver", 5s)) << log.error();
        std::this_thread::sleep_for(500ms);
        // A second signal gives up waiting for the receiver: what is held is kept, not lost.
        ::kill(log.pid(), SIGINT);
        std::this_thread::sleep_for(300ms);
        ::kill(log.pid(), SIGINT);
        ASSERT_EQ(log.wait(15s), 0) << log.error();
        EXPECT_EQ(postSummary(log.error()).dropped, 0) << log.error();
    }
    ASSERT_TRUE(std::ifstream(state + "/post").good()) << "nothing kept in the state directory";
    const std::size_t firstRun = fileRows(file_).size();
    // Neither a run without --post nor one that never starts (its output cannot be opened)
    // takes what is kept.
    {
        LogProcess plain({"a=127.0.0.1:9641", "-t", "0.5", "-o", receiver.dir() + "/plain.csv",
                          "--state-dir", state});
        EXPECT_EQ(plain.wait(15s), 0) << plain.error();
        LogProcess broken({"a=127.0.0.1:9641", "-t", "0.5", "-o", receiver.dir() + "/none/x.csv",
                           "--post", receiver.url(), "--state-dir", state});
        EXPECT_EQ(broken.wait(15s), 1) << broken.error();
    }
    ASSERT_TRUE(std::ifstream(state + "/post").good()) << "what was kept is gone";
    ASSERT_GT(firstRun, 0u);
    ASSERT_TRUE(receiver.start());
    LogProcess again(logArgs(receiver, "1.5", {"--post-batch-ms", "200", "--state-dir", state}));
    ASSERT_EQ(again.wait(15s), 0) << again.error();
    const auto file = fileRows(file_);
    EXPECT_GT(file.size(), firstRun);
    EXPECT_EQ(deliveredRows(receiver.requests()), file);
    EXPECT_FALSE(std::ifstream(state + "/post").good()) << "delivered, yet still kept";
}

TEST_F(PostRun, AReceiverThatStallsPastTheTimeOutGetsTheSameBatchAgain) {
    ReceiverSetup setup;
    setup.script = R"({"rules": [{"request": 1, "stall": 3}]})";
    HttpReceiver receiver(setup);
    startSims();
    // Long enough that the retry's wait is over before the run's end hurries it.
    LogProcess log(logArgs(receiver, "3", {"--post-batch-ms", "200", "--post-timeout", "0.8"}));
    ASSERT_EQ(log.wait(15s), 0) << log.error();
    const auto requests = receiver.requests();
    ASSERT_GE(requests.size(), 2u);
    // The stalled one was taken as well: the receiver drops the copy by its id.
    EXPECT_EQ(requests[1].header("X-Batch-Id"), requests[0].header("X-Batch-Id"));
    EXPECT_EQ(requests[1].body, requests[0].body);
    EXPECT_GE(millisecondsApart(requests[0], requests[1]), 800 + 450);
    EXPECT_EQ(deliveredRows(requests), fileRows(file_));
    EXPECT_NE(log.error().find("timed out"), std::string::npos) << log.error();
}

TEST_F(PostRun, PastASmallQueueTheReadsLostAreTheDroppedCount) {
    ReceiverSetup setup;
    setup.script = R"({"rules": [{"until": 2.5, "status": 503}]})";
    HttpReceiver receiver(setup);
    startSims();
    LogProcess log(logArgs(receiver, "2", {"--post-batch-ms", "100", "--post-queue", "50"}));
    ASSERT_EQ(log.wait(15s), 0) << log.error();
    const auto file = fileRows(file_);
    const auto delivered = deliveredRows(receiver.requests());
    // What came is the file with holes, in order.
    std::size_t at = 0;
    for (const Row& row : delivered) {
        while (at < file.size() && file[at] != row) ++at;
        ASSERT_LT(at, file.size()) << "a record out of order or not in the file";
        ++at;
    }
    const PostSummary summary = postSummary(log.error());
    EXPECT_GT(summary.overBound, 100) << log.error();
    EXPECT_EQ(static_cast<long long>(file.size() - delivered.size()), summary.overBound);
    EXPECT_EQ(summary.dropped, summary.overBound);
}

TEST_F(PostRun, AHugeAnswerIsCutAndTheBatchCountsAsDelivered) {
    ReceiverSetup setup;
    setup.script = R"({"rules": [{"request": 1, "body_bytes": 1000000000}]})";
    HttpReceiver receiver(setup);
    startSims();
    LogProcess log(logArgs(receiver, "2", {"--post-batch-ms", "200"}));
    ASSERT_EQ(log.wait(15s), 0) << log.error();
    const auto requests = receiver.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_NE(requests[1].header("X-Batch-Id"), requests[0].header("X-Batch-Id"));
    EXPECT_LT(millisecondsApart(requests[0], requests[1]), 1000);
    EXPECT_EQ(deliveredRows(requests), fileRows(file_));
    EXPECT_EQ(postSummary(log.error()).retries, 0) << log.error();
}

TEST_F(PostRun, EventsArePostedInPlaceOfReads) {
    HttpReceiver receiver;
    startSims();
    LogProcess log(logArgs(receiver, "2", {"--events", "--post-batch-ms", "200"}));
    ASSERT_EQ(log.wait(15s), 0) << log.error();
    bool complete = false;
    auto rows = parseCsvRows(readFile(file_), &complete);
    ASSERT_TRUE(complete);
    ASSERT_FALSE(rows.empty());
    ASSERT_EQ(rows[0][1], "event");
    rows.erase(rows.begin());
    std::vector<Row> posted;
    for (const auto& request : receiver.requests()) {
        for (const json& event : bodyOf(request)) {
            posted.push_back({event.at("time"), event.at("event"), event.at("epc"),
                              event.value("tid", ""), event.at("location"), event.value("from", ""),
                              event.at("last_seen"),
                              std::to_string(event.at("reads").get<long long>())});
        }
    }
    EXPECT_GT(rows.size(), 4u);  // arrivals, and the departures at the end
    EXPECT_EQ(posted, rows);
}

// TLS: the receiver's certificate is checked against the CA given (or the system's store) and
// must name the host of the URL; a client certificate when the receiver asks for one.
struct Tls {
    const char* name;
    bool clientCert;
    const char* serverNames;
    bool giveCa;
    bool delivered;
};
void PrintTo(const Tls& tls, std::ostream* out) { *out << tls.name; }
class PostTls : public PostRun, public testing::WithParamInterface<Tls> {};

TEST_P(PostTls, VerifiesTheReceiver) {
    const Tls& c = GetParam();
    ReceiverSetup setup;
    setup.tls = true;
    setup.requireClientCert = c.clientCert;
    setup.serverNames = c.serverNames;
    HttpReceiver receiver(setup);
    startSims();
    std::vector<std::string> more = {"--post-batch-ms", "200"};
    if (c.giveCa) more.insert(more.end(), {"--post-cafile", receiver.certificates().caFile});
    if (c.clientCert) {
        more.insert(more.end(), {"--post-cert", receiver.certificates().clientCert, "--post-key",
                                 receiver.certificates().clientKey});
    }
    LogProcess log(logArgs(receiver, c.delivered ? "2" : "30", more));
    if (c.delivered) {
        ASSERT_EQ(log.wait(15s), 0) << log.error();
        EXPECT_EQ(deliveredRows(receiver.requests()), fileRows(file_));
        return;
    }
    // Refused before any request; what is held waits, and a second signal gives it up.
    ASSERT_TRUE(log.waitForError("post: cannot deliver", 5s)) << log.error();
    std::this_thread::sleep_for(500ms);
    ::kill(log.pid(), SIGINT);
    ASSERT_TRUE(log.waitForError("a second signal ends at once", 5s)) << log.error();
    ::kill(log.pid(), SIGINT);
    ASSERT_EQ(log.wait(5s), 0) << log.error();
    EXPECT_TRUE(receiver.requests().empty());
    EXPECT_NE(log.error().find("SSL"), std::string::npos) << log.error();
    const auto file = fileRows(file_);
    EXPECT_GT(file.size(), 0u);
    EXPECT_EQ(postSummary(log.error()).givenUp, static_cast<long long>(file.size())) << log.error();
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, PostTls,
    testing::Values(Tls{"TestCa", false, "IP:127.0.0.1", true, true},
                    Tls{"ClientCertificate", true, "IP:127.0.0.1", true, true},
                    Tls{"AnotherHostsCertificate", false, "DNS:elsewhere.test", true, false},
                    Tls{"SystemStoreKnowsNoTestCa", false, "IP:127.0.0.1", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PostRun, TheHeaderFilesSecretIsSentAndNeverShown) {
    const std::string secret = "Bearer TOPSECRET-4242";
    ReceiverSetup setup;
    setup.script = R"({"rules": [{"request": 1, "status": 401, "body": "who are you"},
                                 {"request": 2, "status": 503}]})";
    HttpReceiver receiver(setup);
    startSims();
    const std::string headers = receiver.dir() + "/headers";
    std::ofstream(headers) << "# the receiver's token\nAuthorization: " << secret << "\n";
    LogProcess log(
        logArgs(receiver, "2", {"--post-batch-ms", "200", "--post-header-file", headers}));
    ASSERT_EQ(log.wait(15s), 0) << log.error();
    const auto requests = receiver.requests();
    ASSERT_GE(requests.size(), 3u);
    for (const auto& request : requests) EXPECT_EQ(request.header("Authorization"), secret);
    EXPECT_NE(log.error().find("refused batch"), std::string::npos) << log.error();
    EXPECT_EQ(log.error().find("TOPSECRET"), std::string::npos) << log.error();
    EXPECT_EQ(log.output().find("TOPSECRET"), std::string::npos);
    EXPECT_EQ(readFile(file_).find("TOPSECRET"), std::string::npos);

    // Nor on the command line, where it is refused, nor from a broken line of the file.
    LogProcess onCommandLine(
        {"127.0.0.1:9641", "--post", receiver.url(), "--post-header", "Authorization: " + secret});
    EXPECT_EQ(onCommandLine.wait(5s), 2);
    EXPECT_NE(onCommandLine.error().find("--post-header-file"), std::string::npos);
    std::ofstream(headers) << "X-Tenant: 7\nAuthorization " << secret << "\n";
    LogProcess broken(logArgs(receiver, "2", {"--post-header-file", headers}));
    EXPECT_EQ(broken.wait(5s), 1);
    EXPECT_NE(broken.error().find("line 2"), std::string::npos) << broken.error();
    for (const LogProcess* run : {&onCommandLine, &broken}) {
        EXPECT_EQ(run->error().find("TOPSECRET"), std::string::npos) << run->error();
    }
}

// rfid-log in a mount namespace of its own, where `files` (name, text) replace those of /etc.
std::vector<std::string> withOwnEtc(const std::vector<std::pair<std::string, std::string>>& files,
                                    const std::string& dir, const std::vector<std::string>& args) {
    std::string command;
    for (const auto& [name, text] : files) {
        std::ofstream(dir + "/" + name) << text;
        command += "mount --bind " + dir + "/" + name + " /etc/" + name + " && ";
    }
    std::vector<std::string> wrapped = {"--mount", "sh", "-c", command + "exec \"$0\" \"$@\"",
                                        logPath()};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    return wrapped;
}

std::vector<std::string> withUrl(std::vector<std::string> args, const std::string& from,
                                 const std::string& to) {
    for (auto& arg : args) {
        if (arg == from) arg = to;
    }
    return args;
}

// A receiver named in a hosts file of the test's own (in a mount namespace of rfid-log's own)
// is reached by its name.
TEST_F(PostRun, AHostNameIsResolved) {
    HttpReceiver receiver;
    startSims();
    const std::string url = "http://receiver.test:" + std::to_string(receiver.port()) + "/reads";
    ConsoleProcess log("/usr/bin/unshare",
                       withOwnEtc({{"hosts", "127.0.0.1 receiver.test\n"}}, receiver.dir(),
                                  withUrl(logArgs(receiver, "2", {"--post-batch-ms", "200"}),
                                          receiver.url(), url)));
    ASSERT_EQ(log.wait(15s), 0) << log.error();
    const auto requests = receiver.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].header("Host"), "receiver.test:" + std::to_string(receiver.port()));
    EXPECT_EQ(deliveredRows(requests), fileRows(file_));
}

// A name server that never answers keeps the name unresolved, but not the loop waiting: the
// reads go on into the file, the run ends on time, and the resolve is given up on by the
// request's time-out.
TEST_F(PostRun, ANameServerThatNeverAnswersStopsNoRead) {
    HttpReceiver receiver;
    startSims();
    // Queries reach this socket and are never answered.
    const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string url = "http://receiver.test:" + std::to_string(receiver.port()) + "/reads";
    const auto start = std::chrono::steady_clock::now();
    ConsoleProcess log(
        "/usr/bin/unshare",
        withOwnEtc(
            {{"hosts", "127.0.0.1 localhost\n"}, {"resolv.conf", "nameserver 127.0.0.1\n"}},
            receiver.dir(),
            withUrl(logArgs(receiver, "3", {"--post-batch-ms", "200", "--post-timeout", "1"}),
                    receiver.url(), url)));
    ASSERT_TRUE(log.waitForError("Resolving timed out", 6s)) << log.error();
    ASSERT_TRUE(log.waitForError("a second signal ends at once", 6s)) << log.error();
    // The run's duration was kept, with the resolve still hanging.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4500ms);
    // The run ended by its duration: two signals give up what is held (apart, or the system
    // may deliver them as one).
    ::kill(log.pid(), SIGINT);
    std::this_thread::sleep_for(200ms);
    ::kill(log.pid(), SIGINT);
    ASSERT_EQ(log.wait(5s), 0) << log.error();
    ::close(silent);
    EXPECT_TRUE(receiver.requests().empty());
    // Reads came all along, none held up for a resolve.
    bool complete = false;
    auto rows = parseCsvRows(readFile(file_), &complete);
    ASSERT_GT(rows.size(), 300u);
    rows.erase(rows.begin());
    const auto microseconds = [](const Row& row) {
        // 2026-12-22T04:10:00.123456Z: the seconds of the minute and below are enough here.
        const std::string& time = row[0];
        return std::stoll(time.substr(14, 2)) * 60000000 +
               std::stoll(time.substr(17, 2)) * 1000000 + std::stoll(time.substr(20, 6));
    };
    long long longestGap = 0;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const long long gap = microseconds(rows[i]) - microseconds(rows[i - 1]);
        if (gap >= 0) longestGap = std::max(longestGap, gap);
    }
    EXPECT_LT(longestGap, 300000) << "the loop stood still for " << longestGap << " us";
    EXPECT_EQ(postSummary(log.error()).givenUp, static_cast<long long>(rows.size())) << log.error();
}

}  // namespace

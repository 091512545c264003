// The sink against a real broker, driven by a small poll loop in the test: what arrives, in
// which order, across an outage, with the bound, with logins and TLS.
#include "mqtt/mqtt_sink.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "records/record_format.h"
#include "records/tag_identities.h"
#include "tests/harness/broker_process.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Reads that differ in EPC and time, so that order and duplicates show.
class ReadMaker {
  public:
    TagRead make(std::size_t reader, std::uint32_t serial) {
        epcs_.emplace_back(12, '\0');
        std::string& epc = epcs_.back();
        for (int i = 0; i < 4; ++i) epc[8 + i] = static_cast<char>(serial >> (24 - 8 * i));
        epc[0] = static_cast<char>(0xE2);
        epc[1] = static_cast<char>(reader);
        TagReport report;
        report.antennaMask = static_cast<std::uint8_t>(1u << (serial % 4));
        report.pc[0] = 0x30;
        report.epc = epc;
        report.rssi[0] = '-';
        report.rssi[1] = '6';
        report.rssi[2] = static_cast<char>('0' + serial % 10);
        report.phase = static_cast<std::uint8_t>(serial);
        report.frequency[1] = 0x0D;
        report.frequency[2] = 0xF8;
        return makeTagRead(report, 1'800'000'000'000'000 + serial, reader);
    }

  private:
    std::deque<std::string> epcs_;  // the views of the reads point here
};

MqttOptions optionsFor(std::uint16_t port, int batchMs, int qos = 1) {
    MqttOptions options;
    options.enabled = true;
    options.host = "127.0.0.1";
    options.port = port;
    options.batchMs = batchMs;
    options.qos = qos;
    options.clientId = "sink-test";
    return options;
}

// The gateway's loop, reduced to the broker's socket.
void drive(MqttSink& sink, std::chrono::milliseconds limit, const std::function<bool()>& done) {
    const auto end = LoopClock::now() + limit;
    do {
        auto wake = std::min(LoopClock::now() + 20ms, end);
        if (const auto next = sink.nextDeadline()) wake = std::min(wake, *next);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(wake - LoopClock::now());
        std::vector<pollfd> fds;
        sink.addPollFds(fds);
        if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(0, ms.count()))) >
            0) {
            sink.onPoll(fds.data(), fds.size(), LoopClock::now());
        }
        sink.advance(LoopClock::now());
    } while (!done() && LoopClock::now() < end);
}

// As drive(), with the time handed to the sink standing still at `now`: only what the broker
// answers can move the sink on, none of its time-outs.
void driveAt(MqttSink& sink, LoopClock::time_point now, std::chrono::milliseconds limit,
             const std::function<bool()>& done) {
    const auto end = LoopClock::now() + limit;
    do {
        std::vector<pollfd> fds;
        sink.addPollFds(fds);
        if (::poll(fds.data(), fds.size(), 20) > 0) sink.onPoll(fds.data(), fds.size(), now);
        sink.advance(now);
    } while (!done() && LoopClock::now() < end);
}

// The run's end as the loop carries it out: the last delivery is served until it is over, which
// takes the sink a few seconds at most.
void endRun(MqttSink& sink) {
    sink.onRunEnd(0);
    drive(sink, 10s, [&] { return sink.drained(); });
    ASSERT_TRUE(sink.drained());
}

// Every read object that came on READER/reads, in order of arrival, as parsed JSON.
std::vector<json> readsIn(const std::vector<ReceivedMessage>& messages, const std::string& topic) {
    std::vector<json> reads;
    for (const auto& message : messages) {
        if (message.topic != topic) continue;
        const json payload = json::parse(message.payload);
        if (payload.is_array()) {
            for (const auto& read : payload) reads.push_back(read);
        } else {
            reads.push_back(payload);
        }
    }
    return reads;
}

// The same count without parsing, for waiting on many messages.
std::size_t countReads(const std::vector<ReceivedMessage>& messages, const std::string& topic) {
    std::size_t count = 0;
    for (const auto& message : messages) {
        if (message.topic != topic) continue;
        for (std::size_t at = message.payload.find("{\"time\""); at != std::string::npos;
             at = message.payload.find("{\"time\"", at + 1)) {
            ++count;
        }
    }
    return count;
}

std::vector<json> readsOn(const MqttSubscriber& subscriber, const std::string& topic) {
    return readsIn(subscriber.messages(), topic);
}

std::string jsonOf(const TagRead& read, const std::string& name) {
    std::string text;
    appendReadJson(read, name, text);
    return text;
}

struct DeliveryCase {
    int batchMs;
    int qos;
};

void PrintTo(const DeliveryCase& c, std::ostream* out) {
    *out << "batch " << c.batchMs << " ms, QoS " << c.qos;
}

class MqttSinkDelivery : public testing::TestWithParam<DeliveryCase> {};

TEST_P(MqttSinkDelivery, EveryReadArrivesOnceInOrderPerReader) {
    const auto [batchMs, qos] = GetParam();
    BrokerProcess broker;
    MqttSubscriber subscriber(broker.port(), "rfid/#");
    ASSERT_TRUE(subscriber.subscribed());
    const std::vector<std::string> names = {"dock-1", "dock-2", "127.0.0.1:9601"};
    std::ostringstream log;
    MqttSink sink(optionsFor(broker.port(), batchMs, qos), names, std::nullopt, &log);
    std::string error;
    ASSERT_TRUE(sink.connect(5s, error)) << error;

    ReadMaker maker;
    std::map<std::size_t, std::vector<json>> sent;
    const std::uint32_t perReader = 1500;  // a full batch and a part
    for (std::uint32_t serial = 0; serial < perReader; ++serial) {
        for (std::size_t reader = 0; reader < names.size(); ++reader) {
            const TagRead read = maker.make(reader, serial);
            sent[reader].push_back(json::parse(jsonOf(read, names[reader])));
            sink.onRead(read);
        }
        if (serial % 100 == 0) drive(sink, 0ms, [] { return false; });
    }
    endRun(sink);
    EXPECT_EQ(sink.dropped(), 0u) << log.str();
    for (std::size_t reader = 0; reader < names.size(); ++reader) {
        const std::string topic = "rfid/" + names[reader] + "/reads";
        EXPECT_TRUE(
            subscriber.waitUntil([&](auto& m) { return countReads(m, topic) >= perReader; }, 10s));
        const std::vector<json> arrived = readsOn(subscriber, topic);
        ASSERT_EQ(arrived.size(), sent[reader].size()) << topic;
        EXPECT_EQ(arrived, sent[reader]) << topic;
        for (const auto& message : subscriber.on(topic)) {
            const json payload = json::parse(message.payload);
            EXPECT_EQ(payload.is_array(), batchMs > 0);
            if (payload.is_array()) {
                EXPECT_LE(payload.size(), 1000u);
            }
            EXPECT_EQ(message.qos, qos);
            EXPECT_FALSE(message.retained);
        }
    }
    EXPECT_EQ(log.str(), "mqtt: connected to 127.0.0.1:" + std::to_string(broker.port()) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, MqttSinkDelivery,
                         testing::Values(DeliveryCase{250, 1}, DeliveryCase{0, 1},
                                         DeliveryCase{20, 0}, DeliveryCase{0, 0}),
                         [](const testing::TestParamInfo<DeliveryCase>& info) {
                             return "batch" + std::to_string(info.param.batchMs) + "msQos" +
                                    std::to_string(info.param.qos);
                         });

TEST(MqttSink, BatchesByTimeWhenFewReadsCome) {
    BrokerProcess broker;
    MqttSubscriber subscriber(broker.port(), "rfid/+/reads");
    ASSERT_TRUE(subscriber.subscribed());
    MqttSink sink(optionsFor(broker.port(), 100), {"r"}, std::nullopt, nullptr);
    std::string error;
    ASSERT_TRUE(sink.connect(5s, error)) << error;
    ReadMaker maker;
    for (std::uint32_t serial = 0; serial < 5; ++serial) sink.onRead(maker.make(0, serial));
    const auto fed = LoopClock::now();
    drive(sink, 50ms, [] { return false; });
    // Unless the machine stalled the test past the batch's time.
    if (LoopClock::now() - fed < 90ms) {
        EXPECT_TRUE(subscriber.messages().empty()) << "a batch went before its time";
    }
    drive(sink, 2s, [&] { return !subscriber.messages().empty(); });
    ASSERT_EQ(subscriber.messages().size(), 1u);
    EXPECT_EQ(json::parse(subscriber.messages()[0].payload).size(), 5u);

    // The next batch gathers for its own time, from its own first read.
    for (std::uint32_t serial = 5; serial < 8; ++serial) sink.onRead(maker.make(0, serial));
    const auto fedAgain = LoopClock::now();
    drive(sink, 50ms, [] { return false; });
    if (LoopClock::now() - fedAgain < 90ms) {
        EXPECT_EQ(subscriber.messages().size(), 1u) << "the second batch went before its time";
    }
    drive(sink, 2s, [&] { return subscriber.messages().size() >= 2; });
    ASSERT_EQ(subscriber.messages().size(), 2u);
    EXPECT_EQ(json::parse(subscriber.messages()[1].payload).size(), 3u);
    endRun(sink);
}

// Reads that keep coming, slower than the batch time but never pausing for it: a batch goes
// every batch time, counted from its first read, not only once the reads stop.
TEST(MqttSink, SteadyReadsGoOutEveryBatchTime) {
    BrokerProcess broker;
    MqttSubscriber subscriber(broker.port(), "rfid/+/reads");
    ASSERT_TRUE(subscriber.subscribed());
    MqttSink sink(optionsFor(broker.port(), 100), {"r"}, std::nullopt, nullptr);
    std::string error;
    ASSERT_TRUE(sink.connect(5s, error)) << error;
    ReadMaker maker;
    const auto start = LoopClock::now();
    std::uint32_t serial = 0;
    while (LoopClock::now() - start < 600ms) {
        sink.onRead(maker.make(0, serial++));
        drive(sink, 30ms, [] { return false; });
    }
    // Batches have gone meanwhile: not every read is still held (some may await the broker's
    // acknowledgement).
    EXPECT_LT(sink.held(), serial) << serial << " reads";
    endRun(sink);
    EXPECT_TRUE(
        subscriber.waitUntil([&](auto& m) { return countReads(m, "rfid/r/reads") >= serial; }, 5s));
    EXPECT_GE(subscriber.messages().size(), 3u);
}

TEST(MqttSink, RetainedStatusesOfReadersAndGateway) {
    BrokerProcess broker;
    MqttSink sink(optionsFor(broker.port(), 250), {"dock-1", "dock-2"}, std::nullopt, nullptr);
    std::string error;
    ASSERT_TRUE(sink.connect(5s, error)) << error;
    sink.onReaderState(0, ReaderState::Connecting, {});
    sink.onReaderState(1, ReaderState::Connecting, {});
    sink.onReaderState(0, ReaderState::Online, "rfid-sim \"SIM-0001\"");
    drive(sink, 300ms, [] { return false; });

    // A subscriber that comes later sees the last state of each, retained.
    MqttSubscriber late(broker.port(), "rfid/#");
    ASSERT_TRUE(late.subscribed());
    ASSERT_TRUE(late.waitUntil([](auto& m) { return m.size() >= 3; }, 5s));
    std::map<std::string, json> retained;
    for (const auto& message : late.messages()) {
        EXPECT_TRUE(message.retained) << message.topic;
        retained[message.topic] = json::parse(message.payload);
    }
    EXPECT_EQ(retained["rfid/dock-1/status"],
              json({{"state", "online"}, {"identity", "rfid-sim \"SIM-0001\""}}));
    EXPECT_EQ(retained["rfid/dock-2/status"], json({{"state", "offline"}}));
    EXPECT_EQ(retained["rfid/gateway/sink-test"], json({{"state", "online"}, {"dropped", 0}}));

    endRun(sink);  // a clean end: everything offline, and no will left to fire
    ASSERT_TRUE(
        late.waitUntil([](auto& m) { return m.back().topic == "rfid/gateway/sink-test"; }, 5s));
    EXPECT_EQ(json::parse(late.on("rfid/dock-1/status").back().payload),
              json({{"state", "offline"}}));
    EXPECT_EQ(json::parse(late.on("rfid/gateway/sink-test").back().payload),
              json({{"state", "offline"}}));
    // And they are retained: one who subscribes after the end learns every one is offline.
    MqttSubscriber afterEnd(broker.port(), "rfid/#");
    ASSERT_TRUE(afterEnd.subscribed());
    ASSERT_TRUE(afterEnd.waitUntil([](auto& m) { return m.size() >= 3; }, 5s));
    std::map<std::string, json> left;
    for (const auto& message : afterEnd.messages()) {
        EXPECT_TRUE(message.retained) << message.topic;
        left[message.topic] = json::parse(message.payload);
    }
    const json offline = {{"state", "offline"}};
    EXPECT_EQ(left, (std::map<std::string, json>{{"rfid/dock-1/status", offline},
                                                 {"rfid/dock-2/status", offline},
                                                 {"rfid/gateway/sink-test", offline}}));
}

TEST(MqttSink, HoldsReadsThroughAnOutageAndSendsThemInOrder) {
    BrokerProcess broker;
    MqttSubscriber before(broker.port(), "rfid/#");
    std::ostringstream log;
    MqttSink sink(optionsFor(broker.port(), 50), {"r"}, std::nullopt, &log);
    std::string error;
    ASSERT_TRUE(sink.connect(5s, error)) << error;
    sink.onReaderState(0, ReaderState::Online, "sim");
    ReadMaker maker;
    std::vector<json> sent;
    auto feed = [&](std::uint32_t from, std::uint32_t to) {
        for (std::uint32_t serial = from; serial < to; ++serial) {
            const TagRead read = maker.make(0, serial);
            sent.push_back(json::parse(jsonOf(read, "r")));
            sink.onRead(read);
            if (serial % 50 == 0) drive(sink, 0ms, [] { return false; });
        }
    };
    feed(0, 3000);
    drive(sink, 5s, [&] { return sink.held() == 0; });
    broker.stop();
    drive(sink, 5s, [&] { return !sink.connected(); });
    ASSERT_FALSE(sink.connected());
    feed(3000, 6000);  // the broker is away
    EXPECT_EQ(sink.held(), 3000u);
    ASSERT_TRUE(broker.start());
    MqttSubscriber after(broker.port(), "rfid/#");
    drive(sink, 15s, [&] { return sink.connected() && sink.held() == 0; });
    EXPECT_EQ(sink.held(), 0u);
    endRun(sink);

    after.waitUntil([](auto& m) { return countReads(m, "rfid/r/reads") >= 3000; });
    std::vector<json> arrived = readsOn(before, "rfid/r/reads");
    const std::vector<json> later = readsOn(after, "rfid/r/reads");
    arrived.insert(arrived.end(), later.begin(), later.end());
    EXPECT_EQ(arrived, sent);
    EXPECT_EQ(sink.dropped(), 0u);
    // After the outage every status is published again.
    ASSERT_FALSE(after.on("rfid/r/status").empty());
    EXPECT_EQ(json::parse(after.on("rfid/r/status").front().payload)["state"], "online");
    EXPECT_NE(log.str().find("lost the broker at 127.0.0.1:"), std::string::npos) << log.str();
    EXPECT_NE(log.str().find("connected again to 127.0.0.1:"), std::string::npos) << log.str();
}

// With --gs1 a held read keeps its tag id, and the payload carries the identity the run's
// identities know for it; a tag that is none has no keys for it.
TEST(MqttSink, WithGs1EveryReadCarriesItsTagsIdentity) {
    BrokerProcess broker;
    MqttSubscriber subscriber(broker.port(), "rfid/#");
    MqttSink sink(optionsFor(broker.port(), 50), {"r"}, std::nullopt, nullptr);
    TagIdentities identities;
    sink.setIdentities(&identities);
    std::string error;
    ASSERT_TRUE(sink.connect(5s, error)) << error;
    // SGTIN-96 of urn:epc:tag:sgtin-96:3.0614141.812345.N for N 1 to 3, and a random EPC.
    std::deque<std::string> epcs;
    for (int n = 1; n <= 3; ++n) {
        epcs.push_back(std::string("\x30\x74\x25\x7B\xF7\x19\x4E\x40\x00\x00\x00", 11) +
                       static_cast<char>(n));
    }
    epcs.push_back(std::string(12, '\xAB'));
    std::vector<json> sent;
    for (std::uint32_t i = 0; i < 40; ++i) {
        TagReport report;
        report.pc[0] = 0x30;
        report.epc = epcs[i % 4];
        std::copy_n("-55", 3, report.rssi);
        TagRead read = makeTagRead(report, 1'800'000'000'000'000 + i, 0);
        read.tag = i % 4;
        identities.onRead(read);
        sink.onRead(read);
        std::string text;
        const Gs1Texts texts = identities.texts(read.tag);
        appendReadJson(read, "r", text, &texts);
        sent.push_back(json::parse(text));
    }
    drive(sink, 5s, [&] { return sink.held() == 0; });
    endRun(sink);
    subscriber.waitUntil([](auto& m) { return countReads(m, "rfid/r/reads") >= 40; });
    const std::vector<json> arrived = readsOn(subscriber, "rfid/r/reads");
    EXPECT_EQ(arrived, sent);
    ASSERT_EQ(arrived.size(), 40u);
    EXPECT_EQ(arrived[1].at("epc_uri"), "urn:epc:id:sgtin:0614141.812345.2");
    EXPECT_EQ(arrived[1].at("gs1"), "(01)80614141123458(21)2");
    EXPECT_FALSE(arrived[3].contains("epc_uri"));
}

// The lines that said the broker was lost, in order.
std::vector<std::string> lossLines(const std::string& log) {
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.find("lost the broker") != std::string::npos) lines.push_back(line);
    }
    return lines;
}

// A good connection starts the backoff over: an outage long enough to double it, then a second
// one, which waits the first retry delay again.
TEST(MqttSink, ASecondOutageStartsAgainAtTheFirstRetryDelay) {
    BrokerProcess broker;
    std::ostringstream log;
    MqttSink sink(optionsFor(broker.port(), 50), {"r"}, std::nullopt, &log);
    std::string error;
    ASSERT_TRUE(sink.connect(5s, error)) << error;
    broker.stop();
    drive(sink, 5s, [&] { return !sink.connected(); });
    ASSERT_FALSE(sink.connected());
    // The retry after 0.5 s fails; the next is 1 s after it.
    drive(sink, 800ms, [] { return false; });
    ASSERT_FALSE(sink.connected());
    ASSERT_TRUE(broker.start());
    drive(sink, 5s, [&] { return sink.connected(); });
    ASSERT_TRUE(sink.connected()) << log.str();

    broker.stop();
    drive(sink, 5s, [&] { return !sink.connected(); });
    ASSERT_FALSE(sink.connected());
    const std::vector<std::string> lines = lossLines(log.str());
    ASSERT_EQ(lines.size(), 2u) << log.str();
    for (const std::string& line : lines) {
        EXPECT_NE(line.find("; retrying in 0.5 s"), std::string::npos) << line;
    }
    ASSERT_TRUE(broker.start());
    endRun(sink);
}

// The retry pauses as the sink's deadlines show them, the time handed to it as the loop would
// after each wait: a refused retry doubles the pause up to eight seconds; during the run's last
// delivery, every retry comes half a second after the one before, until it gives up.
TEST(MqttSink, RetryPausesDoubleUpToTheLongestButStayShortDuringTheLastDelivery) {
    BrokerProcess broker;
    std::ostringstream log;
    MqttSink sink(optionsFor(broker.port(), 50), {"r"}, std::nullopt, &log);
    std::string error;
    ASSERT_TRUE(sink.connect(5s, error)) << error;
    broker.stop();
    drive(sink, 5s, [&] { return !sink.connected(); });
    ASSERT_FALSE(sink.connected());
    const auto pausesUntil = [&sink](std::size_t count) {
        std::vector<std::chrono::milliseconds::rep> pauses;
        auto at = sink.nextDeadline();
        while (at && pauses.size() < count && !sink.drained()) {
            sink.advance(*at);  // the retry, refused at once on loopback
            const auto next = sink.nextDeadline();
            if (next) {
                pauses.push_back(
                    std::chrono::duration_cast<std::chrono::milliseconds>(*next - *at).count());
            }
            at = next;
        }
        return pauses;
    };
    EXPECT_EQ(pausesUntil(6),
              (std::vector<std::chrono::milliseconds::rep>{1000, 2000, 4000, 8000, 8000, 8000}))
        << log.str();

    ReadMaker maker;
    sink.onRead(maker.make(0, 1));
    sink.onRunEnd(0);  // tries at once, then every half second for five seconds
    const auto flushPauses = pausesUntil(100);
    ASSERT_GE(flushPauses.size(), 8u) << log.str();
    for (std::size_t i = 0; i + 1 < flushPauses.size(); ++i) {
        EXPECT_EQ(flushPauses[i], 500) << "retry " << i << " of the last delivery";
    }
    EXPECT_TRUE(sink.drained());
    EXPECT_EQ(sink.dropped(), 1u);
}

// The clean end goes as fast as the broker answers: the offline status once the broker has taken
// what was held, then the DISCONNECT, and the end is over when the broker has closed; none of
// it waits for a time-out. The clock stands still meanwhile, so a wait for one would never end.
TEST(MqttSink, TheCleanEndFollowsTheBrokersAnswersNotItsTimeOuts) {
    BrokerProcess broker;
    MqttSubscriber subscriber(broker.port(), "rfid/#");
    ASSERT_TRUE(subscriber.subscribed());
    std::ostringstream log;
    MqttSink sink(optionsFor(broker.port(), 250), {"r"}, std::nullopt, &log);
    std::string error;
    ASSERT_TRUE(sink.connect(5s, error)) << error;
    sink.onReaderState(0, ReaderState::Online, "sim");
    ReadMaker maker;
    for (std::uint32_t serial = 0; serial < 30; ++serial) sink.onRead(maker.make(0, serial));
    const auto endAt = LoopClock::now();
    sink.onRunEnd(0);
    driveAt(sink, endAt, 2s, [&] { return sink.drained(); });
    EXPECT_TRUE(sink.drained()) << "the end waited for a time-out" << log.str();
    EXPECT_EQ(sink.dropped(), 0u);
    EXPECT_TRUE(subscriber.waitUntil([](auto& m) { return countReads(m, "rfid/r/reads") >= 30; }));
    ASSERT_TRUE(subscriber.waitUntil(
        [](auto& m) { return !m.empty() && m.back().topic == "rfid/gateway/sink-test"; }));
    EXPECT_EQ(json::parse(subscriber.on("rfid/gateway/sink-test").back().payload),
              json({{"state", "offline"}}));
    EXPECT_EQ(log.str().find("lost the broker"), std::string::npos) << log.str();
}

// The broker comes back while the next retry is still a while off (the backoff has grown);
// the run's end does not wait for that retry but tries at once, so nothing held is lost.
TEST(MqttSink, TheEndOfTheRunRetriesAtOnce) {
    BrokerProcess broker;
    std::ostringstream log;
    MqttSink sink(optionsFor(broker.port(), 50), {"r"}, std::nullopt, &log);
    std::string error;
    ASSERT_TRUE(sink.connect(5s, error)) << error;
    broker.stop();
    drive(sink, 5s, [&] { return !sink.connected(); });
    ReadMaker maker;
    for (std::uint32_t serial = 0; serial < 300; ++serial) sink.onRead(maker.make(0, serial));
    // Retries after 0.5 s and 1 s fail; the next is 2 s away.
    drive(sink, 1700ms, [] { return false; });
    ASSERT_FALSE(sink.connected());
    ASSERT_TRUE(broker.start());
    MqttSubscriber subscriber(broker.port(), "rfid/#");
    ASSERT_TRUE(subscriber.subscribed());
    const auto ended = LoopClock::now();
    endRun(sink);
    // An upper bound far above a connection on loopback, below the 1.8 s to the next retry.
    EXPECT_LT(LoopClock::now() - ended, 1s);
    EXPECT_EQ(sink.dropped(), 0u) << log.str();
    EXPECT_TRUE(subscriber.waitUntil([](auto& m) { return countReads(m, "rfid/r/reads") >= 300; }))
        << log.str();
}

// Reads come in bursts (a receive's worth at a time), the broker answering in between. A batch
// in flight must leave room under the bound for the next burst: with the whole bound in one
// batch, every read before its acknowledgement would be dropped.
TEST(MqttSink, BurstsUnderHalfTheBoundAreNeverDropped) {
    BrokerProcess broker;
    MqttSubscriber subscriber(broker.port(), "rfid/#");
    ASSERT_TRUE(subscriber.subscribed());
    MqttOptions options = optionsFor(broker.port(), 10000);  // only full batches go
    options.queueLimit = 1000;
    MqttSink sink(options, {"r"}, std::nullopt, nullptr);
    std::string error;
    ASSERT_TRUE(sink.connect(5s, error)) << error;
    ReadMaker maker;
    std::uint32_t serial = 0;
    for (int burst = 0; burst < 8; ++burst) {
        for (int i = 0; i < 400; ++i) sink.onRead(maker.make(0, serial++));
        // Until the broker has taken enough that the next burst fits.
        drive(sink, 2s, [&] { return sink.held() <= 500; });
    }
    EXPECT_EQ(sink.dropped(), 0u);
    endRun(sink);
    EXPECT_TRUE(
        subscriber.waitUntil([&](auto& m) { return countReads(m, "rfid/r/reads") >= serial; }));
    EXPECT_EQ(sink.dropped(), 0u);
}

// With the broker slow to acknowledge, at most half the bound is in flight: reads that come
// meanwhile push out the oldest not yet sent, never the newest, as the bound promises.
TEST(MqttSink, AtTheBoundWithReadsInFlightTheOldestUnsentGoFirst) {
    BrokerProcess broker;
    MqttSubscriber subscriber(broker.port(), "rfid/#");
    ASSERT_TRUE(subscriber.subscribed());
    MqttOptions options = optionsFor(broker.port(), 0);  // a message per read
    options.queueLimit = 100;
    MqttSink sink(options, {"r"}, std::nullopt, nullptr);
    std::string error;
    ASSERT_TRUE(sink.connect(5s, error)) << error;
    // No acknowledgement is read while they come: nothing drives the sink meanwhile.
    ReadMaker maker;
    std::vector<json> sent;
    for (std::uint32_t serial = 0; serial < 130; ++serial) {
        const TagRead read = maker.make(0, serial);
        sent.push_back(json::parse(jsonOf(read, "r")));
        sink.onRead(read);
    }
    EXPECT_EQ(sink.dropped(), 30u);
    endRun(sink);
    ASSERT_TRUE(subscriber.waitUntil([](auto& m) { return countReads(m, "rfid/r/reads") >= 100; }));
    // The first half went out at once; of the rest, the thirty oldest made room.
    std::vector<json> expected(sent.begin(), sent.begin() + 50);
    expected.insert(expected.end(), sent.begin() + 80, sent.end());
    EXPECT_EQ(readsOn(subscriber, "rfid/r/reads"), expected);
    // Dropped within the second after the last status, the count still goes out before the end.
    ASSERT_TRUE(subscriber.waitUntil([](auto& m) {
        return !m.empty() && m.back().topic == "rfid/gateway/sink-test" &&
               json::parse(m.back().payload) == json({{"state", "offline"}});
    }));
    const auto statuses = subscriber.on("rfid/gateway/sink-test");
    ASSERT_GE(statuses.size(), 2u);
    EXPECT_EQ(json::parse(statuses[statuses.size() - 2].payload),
              json({{"state", "online"}, {"dropped", 30}}));
    EXPECT_EQ(json::parse(statuses.back().payload), json({{"state", "offline"}}));
}

// What the last run held when it ended goes out before anything of this run, in its order, also
// when this run's reads come while the last run's are still going out.
TEST(MqttSink, TheLastRunsHeldReadsGoOutBeforeThisRunsOwn) {
    BrokerProcess broker;
    TempDir dir;
    const StateFile state(dir.path(), MqttSink::kStateName, MqttSink::kStateVersion);
    MqttOptions options = optionsFor(broker.port(), 0);  // a message per read
    options.queueLimit = 1000;                           // at most 500 in flight
    ReadMaker maker;
    std::vector<json> sent;
    {
        std::ostringstream log;
        MqttSink last(options, {"r"}, std::nullopt, &log);
        last.keepState(state);
        std::string error;
        ASSERT_TRUE(last.connect(5s, error)) << error;
        broker.stop();
        drive(last, 5s, [&] { return !last.connected(); });
        for (std::uint32_t serial = 0; serial < 600; ++serial) {
            const TagRead read = maker.make(0, serial);
            sent.push_back(json::parse(jsonOf(read, "r")));
            last.onRead(read);
        }
        last.onRunEnd(0);
        last.advance(LoopClock::now() + 10s);  // past the last delivery's wait
        ASSERT_TRUE(last.drained());
        EXPECT_NE(log.str().find("600 held reads and events kept in"), std::string::npos)
            << log.str();
    }
    ASSERT_TRUE(broker.start());
    MqttSubscriber subscriber(broker.port(), "rfid/+/reads");
    ASSERT_TRUE(subscriber.subscribed());
    std::ostringstream log;
    MqttSink sink(options, {"r"}, std::nullopt, &log);
    sink.keepState(state);
    std::string error;
    ASSERT_TRUE(sink.connect(5s, error)) << error;
    // The window is full of the last run's reads; this run's come meanwhile.
    for (std::uint32_t serial = 600; serial < 610; ++serial) {
        const TagRead read = maker.make(0, serial);
        sent.push_back(json::parse(jsonOf(read, "r")));
        sink.onRead(read);
    }
    endRun(sink);
    EXPECT_EQ(sink.dropped(), 0u) << log.str();
    ASSERT_TRUE(subscriber.waitUntil([](auto& m) { return countReads(m, "rfid/r/reads") >= 610; }))
        << log.str();
    EXPECT_EQ(readsOn(subscriber, "rfid/r/reads"), sent);
}

TEST(MqttSink, PastTheBoundTheOldestAreDroppedAndCounted) {
    BrokerProcess broker;
    MqttOptions options = optionsFor(broker.port(), 0);
    options.queueLimit = 100;
    MqttSink sink(options, {"r"}, std::nullopt, nullptr);
    std::string error;
    ASSERT_TRUE(sink.connect(5s, error)) << error;
    broker.stop();
    drive(sink, 5s, [&] { return !sink.connected(); });
    ReadMaker maker;
    std::vector<json> sent;
    for (std::uint32_t serial = 0; serial < 350; ++serial) {
        const TagRead read = maker.make(0, serial);
        sent.push_back(json::parse(jsonOf(read, "r")));
        sink.onRead(read);
    }
    EXPECT_EQ(sink.dropped(), 250u);
    ASSERT_TRUE(broker.start());
    MqttSubscriber subscriber(broker.port(), "rfid/#");
    drive(sink, 15s, [&] { return sink.connected() && sink.held() == 0; });
    drive(sink, 1500ms, [] { return false; });  // the gateway's status follows within a second
    endRun(sink);
    subscriber.waitUntil([](auto& m) { return countReads(m, "rfid/r/reads") >= 100; });
    EXPECT_EQ(readsOn(subscriber, "rfid/r/reads"), std::vector<json>(sent.end() - 100, sent.end()));
    bool countShown = false;
    for (const auto& message : subscriber.on("rfid/gateway/sink-test")) {
        if (json::parse(message.payload) == json({{"state", "online"}, {"dropped", 250}})) {
            countShown = true;
        }
    }
    EXPECT_TRUE(countShown);
}

TEST(MqttSink, EventsGoOneMessageEachToTheirLocation) {
    BrokerProcess broker;
    MqttSubscriber subscriber(broker.port(), "rfid/events/#");
    MqttOptions options = optionsFor(broker.port(), 250);
    options.noReads = true;
    MqttSink sink(options, {"dock-1"}, std::nullopt, nullptr);
    std::string error;
    ASSERT_TRUE(sink.connect(5s, error)) << error;
    ReadMaker maker;
    sink.onRead(maker.make(0, 1));  // not published: --mqtt-no-reads
    sink.publishEvent("dock-1/2", R"({"event":"arrived","n":1})");
    sink.publishEvent("door", R"({"event":"arrived","n":2})");
    sink.publishEvent("dock-1/2", R"({"event":"departed","n":3})");
    endRun(sink);
    ASSERT_TRUE(subscriber.waitUntil([](auto& m) { return m.size() >= 3; }, 5s));
    const auto messages = subscriber.messages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].topic, "rfid/events/dock-1/2");
    EXPECT_EQ(json::parse(messages[0].payload)["n"], 1);
    EXPECT_EQ(messages[1].topic, "rfid/events/door");
    EXPECT_EQ(messages[2].topic, "rfid/events/dock-1/2");
    EXPECT_EQ(json::parse(messages[2].payload)["n"], 3);
}

struct LoginCase {
    const char* name;
    std::optional<std::string> password;
    bool works;
};

TEST(MqttSink, LoginsWithAndWithoutTheRightPassword) {
    BrokerSetup setup;
    setup.users = {{"gateway", "s3cret pass"}};
    BrokerProcess broker(setup);
    for (const LoginCase& c :
         {LoginCase{"right", "s3cret pass", true}, LoginCase{"wrong", "guess", false},
          LoginCase{"none", std::nullopt, false}}) {
        SCOPED_TRACE(c.name);
        MqttOptions options = optionsFor(broker.port(), 250);
        options.user = "gateway";
        MqttSink sink(options, {"r"}, c.password, nullptr);
        std::string error;
        EXPECT_EQ(sink.connect(5s, error), c.works) << error;
        if (!c.works) {
            EXPECT_EQ(error.rfind("mqtt: the broker at 127.0.0.1:" + std::to_string(broker.port()) +
                                      " refused the login: ",
                                  0),
                      0u)
                << error;
            EXPECT_EQ(error.find("guess"), std::string::npos) << "the password shows";
        }
    }
}

// The password: the first line of the file (without its line end, LF or CRLF) wins over the
// environment's; the environment's when no file is given; none without either.
TEST(MqttPassword, TheFilesFirstLineOrTheEnvironments) {
    TempDir dir;
    struct Case {
        const char* name;
        std::optional<std::string> file;  // its content; none: no file given
        const char* environment;
        std::optional<std::string> password;
    };
    const Case cases[] = {
        {"LF", "s3cret pass\n", nullptr, "s3cret pass"},
        {"CRLF", "s3cret pass\r\n", nullptr, "s3cret pass"},
        {"no line end", "s3cret", nullptr, "s3cret"},
        {"first line only", "one\r\ntwo\r\n", nullptr, "one"},
        {"a CR inside stays", "a\rb\n", nullptr, "a\rb"},
        {"empty file", "", nullptr, ""},
        {"the file wins", "from file\n", "from environment", "from file"},
        {"environment", std::nullopt, "from environment", "from environment"},
        {"neither", std::nullopt, nullptr, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MqttOptions options;
        if (c.file) {
            options.passwordFile = dir.file("password");
            std::ofstream(options.passwordFile, std::ios::binary | std::ios::trunc) << *c.file;
        }
        std::optional<std::string> password = "sentinel";
        std::string error;
        EXPECT_TRUE(resolveMqttPassword(options, c.environment, password, error)) << error;
        EXPECT_EQ(password, c.password);
    }
    MqttOptions missing;
    missing.passwordFile = dir.file("none");
    std::optional<std::string> password;
    std::string error;
    EXPECT_FALSE(resolveMqttPassword(missing, "from environment", password, error));
    EXPECT_EQ(error, "mqtt: cannot read the password file " + missing.passwordFile +
                         ": No such file or directory");
}

// A reload's new connection settings: the link is made again with them, what it holds kept. A
// broker the new settings cannot reach is said to be lost, and under a new client id the
// gateway's status (and its will) go to the new id's topic.
TEST(MqttSink, AReconfiguredLinkConnectsWithTheNewSettings) {
    BrokerProcess broker;
    MqttSubscriber subscriber(broker.port(), "rfid/#");
    ASSERT_TRUE(subscriber.subscribed());
    std::ostringstream log;
    const MqttOptions options = optionsFor(broker.port(), 0);
    MqttSink sink(options, {"r"}, std::nullopt, &log);
    std::string error;
    ASSERT_TRUE(sink.connect(5s, error)) << error;
    EXPECT_FALSE(sink.reconfigure(options, std::nullopt)) << "nothing of the link changed";

    MqttOptions away = options;
    away.port = freeLoopbackPort();  // nothing listens there
    EXPECT_TRUE(sink.reconfigure(away, std::nullopt));
    sink.advance(LoopClock::now());  // the new link, refused at once on loopback
    EXPECT_FALSE(sink.connected());
    EXPECT_NE(log.str().find("lost the broker at 127.0.0.1:" + std::to_string(away.port) +
                             " (Connection refused); retrying in 0.5 s\n"),
              std::string::npos)
        << log.str();
    ReadMaker maker;
    sink.onRead(maker.make(0, 1));  // held meanwhile

    MqttOptions renamed = options;
    renamed.clientId = "sink-renamed";
    EXPECT_TRUE(sink.reconfigure(renamed, std::nullopt));
    drive(sink, 5s, [&] { return sink.connected() && sink.held() == 0; });
    ASSERT_TRUE(sink.connected()) << log.str();
    endRun(sink);
    // The gateway's last word comes after the held read: its offline status.
    ASSERT_TRUE(subscriber.waitUntil([](auto& m) {
        return countReads(m, "rfid/r/reads") == 1 &&
               m.back().topic.rfind("rfid/gateway/", 0) == 0 &&
               json::parse(m.back().payload) == json({{"state", "offline"}});
    })) << log.str();
    EXPECT_EQ(subscriber.messages().back().topic, "rfid/gateway/sink-renamed");
    const auto statuses = subscriber.on("rfid/gateway/sink-renamed");
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(json::parse(statuses[0].payload), json({{"state", "online"}, {"dropped", 0}}));
    EXPECT_EQ(readsOn(subscriber, "rfid/r/reads").size(), 1u);
    // The old id's connection was dropped without a goodbye: its will says it is gone.
    EXPECT_EQ(json::parse(subscriber.on("rfid/gateway/sink-test").back().payload),
              json({{"state", "offline"}}));
}

TEST(MqttSink, AnUnreachableBrokerFailsAtOnceWithOneLine) {
    const std::uint16_t port = freeLoopbackPort();  // nothing listens there
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "mqtts" : "mqtt");
        MqttOptions options = optionsFor(port, 250);
        options.tls = tls;
        MqttSink sink(options, {"r"}, std::nullopt, nullptr);
        std::string error;
        EXPECT_FALSE(sink.connect(5s, error));
        EXPECT_EQ(error, "mqtt: cannot reach the broker at 127.0.0.1:" + std::to_string(port) +
                             ": Connection refused");
    }
}

// A retry that is refused over TLS fails at once instead of holding the connection attempt
// (and the loop, which the hang-up wakes again and again) until the attempt's time-out.
TEST(MqttSink, ARefusedRetryFailsAtOnceOverTls) {
    BrokerSetup setup;
    setup.tls = true;
    BrokerProcess broker(setup);
    MqttOptions options = optionsFor(broker.tlsPort(), 0);
    options.tls = true;
    options.caFile = broker.certificates().caFile;
    MqttSink sink(options, {"r"}, std::nullopt, nullptr);
    std::string error;
    ASSERT_TRUE(sink.connect(5s, error)) << error;
    broker.stop();
    drive(sink, 5s, [&] { return !sink.connected(); });
    ASSERT_FALSE(sink.connected());
    // Waiting to retry: no socket. The retry comes within a second and has a socket while
    // it connects; refused, it is gone again long before the attempt's 5 s time-out.
    const auto polled = [&sink] {
        std::vector<pollfd> fds;
        sink.addPollFds(fds);
        return !fds.empty();
    };
    drive(sink, 3s, polled);
    ASSERT_TRUE(polled());
    drive(sink, 2s, [&] { return !polled(); });
    EXPECT_FALSE(polled()) << "the refused retry was not seen";
}

TEST(MqttSink, TlsChecksTheServerAndGivesTheClientCertificate) {
    BrokerSetup setup;
    setup.tls = true;
    setup.requireClientCert = true;
    BrokerProcess broker(setup);
    const TestCertificates& certs = broker.certificates();
    struct Case {
        const char* name;
        std::string host, ca;
        bool clientCert, works;
        const char* failure;
    };
    for (const Case& c :
         {Case{"good", "127.0.0.1", certs.caFile, true, true, ""},
          Case{"by name", "localhost", certs.caFile, true, true, ""},
          Case{"wrong CA", "127.0.0.1", certs.otherCaFile, true, false,
               "the TLS check of the broker at "},
          Case{"system CAs", "127.0.0.1", "", true, false, "the TLS check of the broker at "},
          Case{"no client certificate", "127.0.0.1", certs.caFile, false, false, ""}}) {
        SCOPED_TRACE(c.name);
        MqttOptions options = optionsFor(broker.tlsPort(), 0);
        options.tls = true;
        options.host = c.host;
        options.caFile = c.ca;
        if (c.clientCert) {
            options.certFile = certs.clientCert;
            options.keyFile = certs.clientKey;
        }
        MqttSubscriber subscriber(broker.port(), "rfid/#");
        MqttSink sink(options, {"r"}, std::nullopt, nullptr);
        std::string error;
        EXPECT_EQ(sink.connect(5s, error), c.works) << error;
        if (c.works) {
            ReadMaker maker;
            sink.onRead(maker.make(0, 7));
            endRun(sink);
            EXPECT_TRUE(subscriber.waitUntil(
                [](auto& m) {
                    for (auto& message : m) {
                        if (message.topic == "rfid/r/reads") return true;
                    }
                    return false;
                },
                5s));
        } else {
            EXPECT_NE(error.find(c.failure), std::string::npos) << error;
            EXPECT_EQ(error.find('\n'), std::string::npos);
        }
    }
}

TEST(MqttSink, TlsRefusesACertificateForAnotherHost) {
    BrokerSetup setup;
    setup.tls = true;
    setup.serverNames = "DNS:broker.example";  // signed by the right CA, but not for 127.0.0.1
    BrokerProcess broker(setup);
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        MqttOptions options = optionsFor(broker.tlsPort(), 0);
        options.tls = true;
        options.host = host;
        options.caFile = broker.certificates().caFile;
        MqttSink sink(options, {"r"}, std::nullopt, nullptr);
        std::string error;
        EXPECT_FALSE(sink.connect(5s, error));
        EXPECT_EQ(error.rfind(std::string("mqtt: the TLS check of the broker at ") + host, 0), 0u)
            << error;
    }
}

}  // namespace

namespace {

// A relay to the broker whose listening queue is full when the sink connects: the connection
// completes a second later, at the retried SYN, so the TLS handshake starts before it and
// first has to wait for its turn to write.
class LateRelay {
  public:
    explicit LateRelay(std::uint16_t to) : to_(to) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length);
        ::listen(listener_, 0);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Fills the queue of one.
        filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(filler_, reinterpret_cast<sockaddr*>(&address), length);
        thread_ = std::thread([this] { relay(); });
    }
    ~LateRelay() {
        stop_ = true;
        thread_.join();
        for (int fd : {listener_, filler_}) ::close(fd);
    }
    std::uint16_t port() const { return port_; }

  private:
    void relay() {
        std::this_thread::sleep_for(300ms);  // the sink's connect is under way meanwhile
        ::close(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
        pollfd wait{listener_, POLLIN, 0};
        if (!waitFor(wait)) return;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        const int broker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(to_);
        if (::connect(broker, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            pollfd ends[2] = {{client, POLLIN, 0}, {broker, POLLIN, 0}};
            char buffer[16384];
            bool open = true;
            while (open && !stop_) {
                if (::poll(ends, 2, 50) <= 0) continue;
                for (int i = 0; i < 2 && open; ++i) {
                    if (ends[i].revents == 0) continue;
                    const ssize_t got = ::read(ends[i].fd, buffer, sizeof buffer);
                    open = got > 0 &&
                           ::write(ends[1 - i].fd, buffer, static_cast<std::size_t>(got)) == got;
                }
            }
        }
        ::close(client);
        ::close(broker);
    }
    bool waitFor(pollfd& fd) {
        while (!stop_) {
            if (::poll(&fd, 1, 50) > 0) return true;
        }
        return false;
    }

    std::uint16_t to_, port_ = 0;
    int listener_ = -1, filler_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

TEST(MqttSink, ATlsConnectionThatCompletesLateStillGetsItsHandshake) {
    BrokerSetup setup;
    setup.tls = true;
    BrokerProcess broker(setup);
    LateRelay relay(broker.tlsPort());
    MqttOptions options = optionsFor(relay.port(), 0);
    options.tls = true;
    options.caFile = broker.certificates().caFile;
    MqttSink sink(options, {"r"}, std::nullopt, nullptr);
    std::string error;
    const auto start = LoopClock::now();
    EXPECT_TRUE(sink.connect(3s, error)) << error;
    // Else the case is not the one it means to be.
    EXPECT_GT(LoopClock::now() - start, 500ms) << "the connection was not late";
}

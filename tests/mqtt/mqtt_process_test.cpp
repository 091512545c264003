// rfid-log with --mqtt as a process, against simulated readers and a real broker: what the
// broker carries is the JSON Lines file of the same run, read for read, through outages, with
// the bound, the retained statuses and the last will; and the setup faults end the run before
// any reader is asked for anything.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "tests/harness/broker_process.h"
#include "tests/harness/sim_process.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Records = std::vector<json>;

std::map<std::string, Records> fileByReader(const std::string& path) {
    std::map<std::string, Records> records;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        const json record = json::parse(line);
        records[record.at("reader").get<std::string>()].push_back(record);
    }
    return records;
}

std::map<std::string, Records> brokerByReader(const std::vector<ReceivedMessage>& messages) {
    std::map<std::string, Records> records;
    for (const auto& message : messages) {
        if (message.topic.size() < 6 ||
            message.topic.compare(message.topic.size() - 6, 6, "/reads"))
            continue;
        const json payload = json::parse(message.payload);
        const std::string reader =
            message.topic.substr(5, message.topic.size() - 5 - 6);  // rfid/READER/reads
        if (payload.is_array()) {
            for (const auto& read : payload) records[reader].push_back(read);
        } else {
            records[reader].push_back(payload);
        }
    }
    return records;
}

std::size_t readCount(const std::vector<ReceivedMessage>& messages) {
    std::size_t count = 0;
    for (const auto& message : messages) {
        for (auto at = message.payload.find("{\"time\""); at != std::string::npos;
             at = message.payload.find("{\"time\"", at + 1)) {
            ++count;
        }
    }
    return count;
}

// Walks the file's records in order, matching each record that came from the broker to the
// next equal one: a record sent again after a reconnect matches nothing ahead and is counted
// as a repeat; file records passed over never arrived.
struct Coverage {
    std::size_t missing = 0;
    std::size_t repeats = 0;
};
Coverage cover(const Records& file, const Records& arrived) {
    Coverage coverage;
    std::size_t next = 0;
    for (const json& record : arrived) {
        std::size_t at = next;
        while (at < file.size() && file[at] != record) ++at;
        if (at == file.size()) {
            ++coverage.repeats;
        } else {
            coverage.missing += at - next;
            next = at + 1;
        }
    }
    coverage.missing += file.size() - next;
    return coverage;
}

std::vector<std::string> simArgs(int port, const std::string& serial, const std::string& rate) {
    return {"--no-announce", "--port", std::to_string(port), "--serial", serial, "--rate", rate};
}

std::uint64_t summaryDropped(const std::string& err) {
    const auto at = err.rfind("mqtt: ");
    const auto line = err.find(" dropped\n", at);
    if (at == std::string::npos || line == std::string::npos) return UINT64_MAX;
    return std::stoull(err.substr(at + 6, line - at - 6));
}

// --mqtt-batch-ms of the run.
class MqttRun : public testing::TestWithParam<int> {};

TEST_P(MqttRun, TheBrokerCarriesEveryReadOfTheFileOnceInOrderPerReader) {
    BrokerProcess broker;
    MqttSubscriber subscriber(broker.port(), "rfid/#");
    ASSERT_TRUE(subscriber.subscribed());
    SimProcess a(simArgs(9611, "SIM-A", "800")), b(simArgs(9612, "SIM-B", "800")),
        c(simArgs(9613, "SIM-C", "800"));
    ASSERT_TRUE(a.listening() && b.listening() && c.listening());
    const std::string file = broker.dir() + "/reads.jsonl";
    ConsoleProcess log(
        logPath(),
        {"a=127.0.0.1:9611", "b=127.0.0.1:9612", "c=127.0.0.1:9613", "-t", "1.5", "-f", "jsonl",
         "-o", file, "--mqtt", "mqtt://127.0.0.1:" + std::to_string(broker.port()),
         "--mqtt-batch-ms", std::to_string(GetParam()), "--mqtt-client-id", "gw"});
    ASSERT_EQ(log.wait(20s), 0) << log.error();
    const auto records = fileByReader(file);
    std::size_t total = 0;
    for (const auto& [reader, list] : records) total += list.size();
    ASSERT_TRUE(subscriber.waitUntil([&](auto& m) { return readCount(m) >= total; }, 10s));
    const auto arrived = brokerByReader(subscriber.messages());
    ASSERT_EQ(records.size(), 3u);
    for (const auto& [reader, list] : records) {
        SCOPED_TRACE(reader);
        EXPECT_GT(list.size(), 100u);
        ASSERT_EQ(arrived.count(reader), 1u);
        EXPECT_EQ(arrived.at(reader), list);
    }
    // The simulators' own counts: every read they sent is in the file.
    for (SimProcess* sim : {&a, &b, &c}) sim->terminate();
    EXPECT_EQ(a.summaries("summary").back().number("total"), long(records.at("a").size()));
    EXPECT_EQ(summaryDropped(log.error()), 0u) << log.error();
    // A clean end leaves every status offline, retained.
    for (const char* topic : {"rfid/a/status", "rfid/gateway/gw"}) {
        ASSERT_FALSE(subscriber.on(topic).empty()) << topic;
        EXPECT_EQ(json::parse(subscriber.on(topic).back().payload), json({{"state", "offline"}}));
    }
}

INSTANTIATE_TEST_SUITE_P(Batching, MqttRun, testing::Values(250, 0));

// --unique thins the records of the file, not what the broker carries: every read goes out,
// and the file holds the first of each EPC among them.
TEST(MqttUnique, TheFileIsThinnedNotWhatTheBrokerCarries) {
    BrokerProcess broker;
    MqttSubscriber subscriber(broker.port(), "rfid/#");
    ASSERT_TRUE(subscriber.subscribed());
    std::vector<std::string> args = simArgs(9615, "SIM-A", "400");
    args.insert(args.end(), {"--tags", "5"});
    SimProcess sim(args);
    ASSERT_TRUE(sim.listening());
    const std::string file = broker.dir() + "/reads.jsonl";
    ConsoleProcess log(logPath(),
                       {"r=127.0.0.1:9615", "-t", "1.8", "-f", "jsonl", "-o", file, "--unique",
                        "--mqtt", "mqtt://127.0.0.1:" + std::to_string(broker.port()),
                        "--mqtt-batch-ms", "50", "--mqtt-client-id", "gw"});
    ASSERT_EQ(log.wait(20s), 0) << log.error();
    ASSERT_TRUE(sim.waitForSummaries("run", 1));
    const long long sent = sim.summaries("run")[0].number("total");
    EXPECT_GT(sent, 50);
    // The gateway goes offline only once the broker has taken every read, and the broker hands
    // one client's messages on in the order it took them: what came before it is all there is.
    ASSERT_TRUE(subscriber.waitUntil(
        [](auto& m) {
            return !m.empty() && m.back().topic == "rfid/gateway/gw" &&
                   json::parse(m.back().payload) == json({{"state", "offline"}});
        },
        10s));
    const Records arrived = brokerByReader(subscriber.messages())["r"];
    EXPECT_EQ(static_cast<long long>(arrived.size()), sent);
    Records firsts;
    std::set<std::string> epcs;
    for (const json& read : arrived) {
        if (epcs.insert(read.at("epc").get<std::string>()).second) firsts.push_back(read);
    }
    EXPECT_EQ(epcs.size(), 5u);
    const auto records = fileByReader(file);
    ASSERT_EQ(records.count("r"), 1u);
    EXPECT_EQ(records.at("r"), firsts);
}

// The broker is stopped mid-run and started again; the subscriber's session is kept by the
// broker, so whatever the broker accepted reaches it, and what it did not the gateway sends
// again. `queue` small: the oldest are dropped, and exactly those are counted.
void runOutage(const std::string& queue, bool expectDrops) {
    BrokerSetup setup;
    setup.persistence = true;
    BrokerProcess broker(setup);
    MqttSubscriber subscriber(broker.port(), "rfid/#", 1, {}, {}, "outage-subscriber");
    ASSERT_TRUE(subscriber.subscribed());
    SimProcess a(simArgs(9621, "SIM-A", "400")), b(simArgs(9622, "SIM-B", "400"));
    ASSERT_TRUE(a.listening() && b.listening());
    const std::string file = broker.dir() + "/reads.jsonl";
    ConsoleProcess log(
        logPath(), {"a=127.0.0.1:9621", "b=127.0.0.1:9622", "-t", "4", "-f", "jsonl", "-o", file,
                    "--mqtt", "mqtt://127.0.0.1:" + std::to_string(broker.port()),
                    "--mqtt-batch-ms", "100", "--mqtt-queue", queue, "--mqtt-client-id", "gw"});
    ASSERT_TRUE(log.waitForError("reader b: connected", 10s)) << log.error();
    std::this_thread::sleep_for(800ms);  // reads flow to the broker first
    broker.stop();
    ASSERT_TRUE(log.waitForError("mqtt: lost the broker", 5s)) << log.error();
    std::this_thread::sleep_for(1500ms);  // the outage: reads go on
    ASSERT_TRUE(broker.start());
    ASSERT_EQ(log.wait(20s), 0) << log.error();
    EXPECT_NE(log.error().find("mqtt: connected again to 127.0.0.1:"), std::string::npos)
        << log.error();
    const auto records = fileByReader(file);
    std::size_t total = 0;
    for (const auto& [reader, list] : records) total += list.size();
    const std::uint64_t dropped = summaryDropped(log.error());
    ASSERT_NE(dropped, UINT64_MAX) << log.error();
    // Everything that was not dropped comes, repeats aside.
    subscriber.waitUntil([&](auto& m) { return readCount(m) >= total - dropped; }, 10s);
    const auto arrived = brokerByReader(subscriber.messages());
    std::size_t missing = 0;
    for (const auto& [reader, list] : records) {
        SCOPED_TRACE(reader);
        const Coverage coverage =
            cover(list, arrived.count(reader) ? arrived.at(reader) : Records{});
        missing += coverage.missing;
        EXPECT_LE(coverage.repeats, 1000u);  // at most what was in flight at the stop
    }
    EXPECT_EQ(missing, dropped);
    if (expectDrops) {
        EXPECT_GT(dropped, 0u);
        // The gateway's status said so too, once the broker was back: its last online status
        // carries the final count.
        json lastOnline;
        for (const auto& message : subscriber.on("rfid/gateway/gw")) {
            const json status = json::parse(message.payload);
            if (status.at("state") == "online") lastOnline = status;
        }
        EXPECT_EQ(lastOnline, json({{"state", "online"}, {"dropped", dropped}}));
    } else {
        EXPECT_EQ(dropped, 0u);
    }
}

TEST(MqttOutage, EveryReadArrivesAfterTheBrokerComesBack) { runOutage("1000000", false); }

TEST(MqttOutage, PastASmallQueueTheDroppedCountIsExact) { runOutage("50", true); }

// The first signal ends the run, whose end waits for the broker that is away; the second
// ends that wait at once, and what was held is counted as dropped.
TEST(MqttOutage, ASecondSignalEndsTheWaitForTheBrokerAtOnce) {
    BrokerProcess broker;
    SimProcess sim(simArgs(9625, "SIM-A", "400"));
    ASSERT_TRUE(sim.listening());
    ConsoleProcess log(logPath(), {"a=127.0.0.1:9625", "--output", "none", "--mqtt",
                                   "mqtt://127.0.0.1:" + std::to_string(broker.port())});
    ASSERT_TRUE(log.waitForError("reader a: connected", 10s)) << log.error();
    broker.stop();
    ASSERT_TRUE(log.waitForError("mqtt: lost the broker", 5s)) << log.error();
    ::kill(log.pid(), SIGINT);
    ASSERT_TRUE(log.waitForError("mqtt: waiting up to 5 s for the broker to take ", 5s))
        << log.error();
    const auto second = std::chrono::steady_clock::now();
    ::kill(log.pid(), SIGINT);
    EXPECT_EQ(log.wait(10s), 0) << log.error();
    EXPECT_LT(std::chrono::steady_clock::now() - second, 1s) << "the wait went on";
    const std::string err = log.error();
    const auto at = err.find("mqtt: ", err.find("mqtt: waiting up to") + 1);
    ASSERT_NE(at, std::string::npos) << err;
    const std::uint64_t held = std::stoull(err.substr(at + 6));
    EXPECT_EQ(
        err.compare(at, err.find('\n', at) - at,
                    "mqtt: " + std::to_string(held) + " held reads and events could not go out"),
        0)
        << err;
    EXPECT_GT(held, 0u);
    EXPECT_EQ(summaryDropped(err), held) << err;
}

TEST(MqttStatus, ALateSubscriberSeesOnlineAndAKilledGatewayTurnsOffline) {
    BrokerProcess broker;
    SimProcess sim(simArgs(9631, "SIM-A", "20"));
    ASSERT_TRUE(sim.listening());
    ConsoleProcess log(logPath(), {"dock=127.0.0.1:9631", "--output", "none", "--mqtt",
                                   "mqtt://127.0.0.1:" + std::to_string(broker.port()),
                                   "--mqtt-client-id", "gw", "--mqtt-prefix", "site"});
    ASSERT_TRUE(log.waitForError("reader dock: connected", 10s)) << log.error();
    MqttSubscriber late(broker.port(), "site/+/status");
    MqttSubscriber gateway(broker.port(), "site/gateway/gw");
    ASSERT_TRUE(late.waitUntil([](auto& m) { return !m.empty(); }, 5s));
    ASSERT_TRUE(gateway.waitUntil([](auto& m) { return !m.empty(); }, 5s));
    EXPECT_TRUE(late.messages()[0].retained);
    EXPECT_EQ(late.messages()[0].topic, "site/dock/status");
    EXPECT_EQ(json::parse(late.messages()[0].payload),
              json({{"state", "online"}, {"identity", "rfid-sim SIM-A"}}));
    EXPECT_TRUE(gateway.messages()[0].retained);
    EXPECT_EQ(json::parse(gateway.messages()[0].payload),
              json({{"state", "online"}, {"dropped", 0}}));

    ::kill(log.pid(), SIGKILL);
    log.wait(5s);
    // The broker publishes the will for the gateway that could not say goodbye.
    ASSERT_TRUE(gateway.waitUntil([](auto& m) { return m.size() >= 2; }, 10s));
    EXPECT_EQ(json::parse(gateway.messages().back().payload), json({{"state", "offline"}}));
    // The will is retained: whoever subscribes after the gateway died learns it is offline,
    // not the online status it left behind.
    MqttSubscriber after(broker.port(), "site/gateway/gw");
    ASSERT_TRUE(after.waitUntil([](auto& m) { return !m.empty(); }, 5s));
    EXPECT_TRUE(after.messages()[0].retained);
    EXPECT_EQ(json::parse(after.messages()[0].payload), json({{"state", "offline"}}));
}

TEST(MqttSetup, TlsWithTheTestsCaAndAClientCertificate) {
    BrokerSetup setup;
    setup.tls = true;
    setup.requireClientCert = true;
    BrokerProcess broker(setup);
    MqttSubscriber subscriber(broker.port(), "rfid/+/reads");
    SimProcess sim(simArgs(9641, "SIM-A", "200"));
    const auto& certs = broker.certificates();
    ConsoleProcess log(
        logPath(), {"127.0.0.1:9641", "-n", "50", "--output", "none", "--mqtt",
                    "mqtts://localhost:" + std::to_string(broker.tlsPort()), "--mqtt-cafile",
                    certs.caFile, "--mqtt-cert", certs.clientCert, "--mqtt-key", certs.clientKey});
    ASSERT_EQ(log.wait(20s), 0) << log.error();
    EXPECT_EQ(log.output(), "");  // --output none: no records anywhere but the broker
    EXPECT_TRUE(subscriber.waitUntil([](auto& m) { return readCount(m) >= 50; }, 5s));
    EXPECT_EQ(subscriber.messages()[0].topic, "rfid/127.0.0.1:9641/reads");
}

TEST(MqttSetup, AFaultyBrokerSetupEndsWithOneLineBeforeAnyReaderIsAsked) {
    BrokerSetup setup;
    setup.tls = true;
    setup.users = {{"gateway", "right one"}};
    BrokerProcess broker(setup);
    const auto& certs = broker.certificates();
    const std::string passwordFile = broker.dir() + "/wrong-password";
    std::ofstream(passwordFile) << "wrong one\nsecond line\n";
    const std::string plain = "mqtt://127.0.0.1:" + std::to_string(broker.port());
    const std::string tls = "mqtts://127.0.0.1:" + std::to_string(broker.tlsPort());
    const std::uint16_t unused = freeLoopbackPort();
    struct Case {
        const char* name;
        std::vector<std::string> mqtt;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"wrong password",
         {"--mqtt", plain, "--mqtt-user", "gateway", "--mqtt-password-file", passwordFile},
         "rfid-log: mqtt: the broker at 127.0.0.1:" + std::to_string(broker.port()) +
             " refused the login: "},
        {"wrong CA",
         {"--mqtt", tls, "--mqtt-cafile", certs.otherCaFile, "--mqtt-user", "gateway"},
         "rfid-log: mqtt: the TLS check of the broker at 127.0.0.1:" +
             std::to_string(broker.tlsPort()) + " failed: certificate verify failed"},
        {"unreachable",
         {"--mqtt", "mqtt://127.0.0.1:" + std::to_string(freeLoopbackPort())},
         "rfid-log: mqtt: cannot reach the broker at 127.0.0.1:"},
        {"unreachable over TLS",
         {"--mqtt", "mqtts://127.0.0.1:" + std::to_string(unused), "--mqtt-cafile", certs.caFile},
         "rfid-log: mqtt: cannot reach the broker at 127.0.0.1:" + std::to_string(unused) +
             ": Connection refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimProcess sim(simArgs(9651, "SIM-A", "100"));
        ASSERT_TRUE(sim.listening());
        std::vector<std::string> args = {"127.0.0.1:9651", "-t", "2"};
        args.insert(args.end(), c.mqtt.begin(), c.mqtt.end());
        ConsoleProcess log(logPath(), args);
        EXPECT_EQ(log.wait(10s), 1);
        const std::string err = log.error();
        EXPECT_EQ(err.rfind(c.line, 0), 0u) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(err.find("wrong one"), std::string::npos);
        EXPECT_EQ(log.output(), "");
        sim.terminate();
        // The reader was never even connected to, so it cannot have been started.
        EXPECT_EQ(sim.error().find("connection 1"), std::string::npos) << sim.error();
    }
}

}  // namespace

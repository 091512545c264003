// rfid-log --events as a process against rfid-sim playing scenarios with a known answer:
// exactly the expected events, read back with real parsers, in the CSV and JSON Lines records.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/harness/broker_process.h"
#include "tests/harness/console_process.h"
#include "tests/harness/sim_process.h"
#include "tests/support/record_parsers.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;

const std::string kEpcA = "300833B2DDD9014000000001";
const std::string kEpcB = "300833B2DDD9014000000002";

// 2026-12-22T04:10:00.123456Z in microseconds since the epoch; -1 when malformed.
std::int64_t parseTime(const std::string& text) {
    std::tm tm{};
    int micros = 0;
    char zone = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6d%c", &tm.tm_year, &tm.tm_mon,
                    &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &micros, &zone) != 8 ||
        zone != 'Z' || text.size() != 27) {
        return -1;
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<std::int64_t>(::timegm(&tm)) * 1'000'000 + micros;
}

// One event as the records give it, the times as microseconds.
struct Event {
    std::string event, epc, tid, location, from;
    std::int64_t time = -1, lastSeen = -1;
    long long reads = -1;
};

// What the test compares exactly: everything but the times.
std::string describe(const Event& e) {
    return e.event + " " + e.epc + " tid=" + e.tid + " at=" + e.location + " from=" + e.from +
           " reads=" + std::to_string(e.reads);
}

std::vector<Event> eventsFromCsv(const std::string& text) {
    const CsvRows rows = parseCsv(text);
    EXPECT_FALSE(rows.empty());
    if (rows.empty()) return {};
    EXPECT_EQ(rows[0], (std::vector<std::string>{"time", "event", "epc", "tid", "location", "from",
                                                 "last_seen", "reads"}));
    std::vector<Event> events;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const auto& row = rows[i];
        EXPECT_EQ(row.size(), 8u);
        if (row.size() != 8) continue;
        events.push_back({row[1], row[2], row[3], row[4], row[5], parseTime(row[0]),
                          parseTime(row[6]), std::stoll(row[7])});
    }
    return events;
}

std::vector<Event> eventsFromJsonl(const std::string& text) {
    std::vector<Event> events;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        EXPECT_NE(end, std::string::npos) << "a record without its line end";
        if (end == std::string::npos) break;
        const auto object = nlohmann::json::parse(text.substr(at, end - at));
        at = end + 1;
        Event e;
        e.event = object.at("event");
        e.epc = object.at("epc");
        e.tid = object.value("tid", "");
        e.location = object.at("location");
        e.from = object.value("from", "");
        e.time = parseTime(object.at("time"));
        e.lastSeen = parseTime(object.at("last_seen"));
        e.reads = object.at("reads");
        EXPECT_EQ(object.contains("from"), e.event == "moved");
        EXPECT_EQ(object.size(), 6u + object.contains("from") + object.contains("tid"));
        events.push_back(std::move(e));
    }
    return events;
}

// Scenario lines with the tags written as A and B.
std::string scenario(std::string text) {
    for (std::size_t at = text.find(" A "); at != std::string::npos; at = text.find(" A ", at)) {
        text.replace(at + 1, 1, kEpcA);
    }
    for (std::size_t at = text.find(" B "); at != std::string::npos; at = text.find(" B ", at)) {
        text.replace(at + 1, 1, kEpcB);
    }
    return text;
}

std::size_t occurrences(const std::string& text, const std::string& word) {
    std::size_t count = 0;
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        ++count;
    }
    return count;
}

struct Played {
    std::string records;
    std::string errors;
    int status = -1;
    std::vector<SimSummary> simRuns;
};

// Plays `scenario` at 20 reads per second and tag to rfid-log with `args` (the reader is
// dock-1). With `departures`, the run is ended by SIGTERM once that many have been written;
// otherwise by its own --duration.
Played play(const std::string& scenario, std::vector<std::string> args, std::size_t departures) {
    const TempFile file(scenario, "rfid-presence");
    SimProcess sim({"--scenario", file.path(), "--rate", "20", "--no-announce"});
    EXPECT_TRUE(sim.listening()) << sim.error();
    args.insert(args.begin(), {"dock-1=127.0.0.1", "--events", "-q"});
    ConsoleProcess log(logPath(), args);
    Played run;
    if (departures > 0) {
        EXPECT_TRUE(
            pollUntil([&] { return occurrences(log.output(), "departed") >= departures; }, 10s))
            << log.output() << log.error();
        ::kill(log.pid(), SIGTERM);
    }
    run.status = log.wait(15s);
    run.records = log.output();
    run.errors = log.error();
    EXPECT_TRUE(sim.waitForSummaries("run", 1, 5s)) << sim.output();
    run.simRuns = sim.summaries("run");
    return run;
}

void expectEvents(const std::vector<Event>& events, const std::vector<std::string>& expected) {
    std::vector<std::string> got;
    for (const Event& e : events) got.push_back(describe(e));
    EXPECT_EQ(got, expected);
    for (const Event& e : events) {
        EXPECT_GT(e.time, 0) << describe(e);
        EXPECT_GT(e.lastSeen, 0) << describe(e);
        // Arrivals and moves are decided by the tag's latest read.
        if (e.event != "departed") {
            EXPECT_EQ(e.time, e.lastSeen) << describe(e);
        }
    }
}

TEST(PresenceProcessTest, ArrivesMovesFromAntennaOneToTwoAndLeaves) {
    const Played run = play(scenario("0 A enter 1 -65 E2801105200074CF\n"
                                     "0.5 A move 2 -50\n"
                                     "1.0 A leave\n"),
                            {"-a", "1-2", "--tid", "--depart-after", "1", "-t", "10"}, 1);
    EXPECT_EQ(run.status, 0) << run.errors;
    const auto events = eventsFromCsv(run.records);
    // Read at 0, 0.05 ... 0.45 s on antenna 1, at 0.5 ... 0.95 s on antenna 2; the second
    // read there decides the move.
    const std::string tid = " tid=E2801105200074CF";
    expectEvents(events, {"arrived " + kEpcA + tid + " at=dock-1/1 from= reads=1",
                          "moved " + kEpcA + tid + " at=dock-1/2 from=dock-1/1 reads=12",
                          "departed " + kEpcA + tid + " at=dock-1/2 from= reads=20"});
    ASSERT_EQ(events.size(), 3u);
    // Gone for --depart-after, noticed by a check that runs at least once a second.
    EXPECT_GE(events[2].time - events[2].lastSeen, 1'000'000);
    EXPECT_LT(events[2].time - events[2].lastSeen, 2'000'000);
    // Its last read, 0.4 s of the scenario after the one that moved it (give or take a
    // loaded machine's scheduling).
    EXPECT_GT(events[2].lastSeen - events[1].lastSeen, 100'000);
    EXPECT_LT(events[2].lastSeen - events[1].lastSeen, 1'000'000);
}

TEST(PresenceProcessTest, AntennasNamedAsOneLocationCountAsOne) {
    const Played run = play(scenario("0 A enter 1 -70\n"
                                     "0 B enter 3 -60\n"
                                     "0.5 A move 2 -40\n"
                                     "0.5 B move 1 -45\n"
                                     "1.0 A leave\n"
                                     "1.0 B leave\n"),
                            {"-a", "1-3", "-f", "jsonl", "--location", "door=dock-1/1,dock-1/2",
                             "--depart-after", "1", "-t", "10"},
                            2);
    EXPECT_EQ(run.status, 0) << run.errors;
    // A goes from antenna 1 to 2, both the door: no move. B comes to the door from antenna 3.
    expectEvents(eventsFromJsonl(run.records),
                 {"arrived " + kEpcA + " tid= at=door from= reads=1",
                  "arrived " + kEpcB + " tid= at=dock-1/3 from= reads=1",
                  "moved " + kEpcB + " tid= at=door from=dock-1/3 reads=12",
                  "departed " + kEpcA + " tid= at=door from= reads=20",
                  "departed " + kEpcB + " tid= at=door from= reads=20"});
}

TEST(PresenceProcessTest, ATagThatComesBackAfterDepartingArrivesAgain) {
    const Played run = play(scenario("0 A enter 1 -60\n"
                                     "0.3 A leave\n"
                                     "1.2 A enter 2 -60\n"
                                     "1.5 A leave\n"),
                            {"-a", "1-2", "--depart-after", "0.5", "-t", "10"}, 2);
    EXPECT_EQ(run.status, 0) << run.errors;
    const auto events = eventsFromCsv(run.records);
    expectEvents(events, {"arrived " + kEpcA + " tid= at=dock-1/1 from= reads=1",
                          "departed " + kEpcA + " tid= at=dock-1/1 from= reads=6",
                          "arrived " + kEpcA + " tid= at=dock-1/2 from= reads=1",
                          "departed " + kEpcA + " tid= at=dock-1/2 from= reads=6"});
    ASSERT_EQ(events.size(), 4u);
    EXPECT_LT(events[1].time, events[2].time);
}

TEST(PresenceProcessTest, TheEndOfARunDepartsEveryTagStillPresent) {
    const Played run = play(scenario("0 A enter 1 -60\n"
                                     "0.1 B enter 2 -55\n"),
                            {"-a", "1-2", "-t", "2.5"}, 0);
    EXPECT_EQ(run.status, 0) << run.errors;
    const auto events = eventsFromCsv(run.records);
    ASSERT_EQ(events.size(), 4u) << run.records;
    std::vector<std::string> kinds;
    for (const Event& e : events) kinds.push_back(e.event + " " + e.epc + " " + e.location);
    // Least recently read first: A is read before B in every round.
    EXPECT_EQ(kinds, (std::vector<std::string>{
                         "arrived " + kEpcA + " dock-1/1", "arrived " + kEpcB + " dock-1/2",
                         "departed " + kEpcA + " dock-1/1", "departed " + kEpcB + " dock-1/2"}));
    // Both at the moment the run ended, with every read the simulator sent.
    EXPECT_EQ(events[2].time, events[3].time);
    EXPECT_GT(events[2].time, events[1].time);
    ASSERT_EQ(run.simRuns.size(), 1u);
    EXPECT_EQ(events[2].reads + events[3].reads, run.simRuns[0].number("total"));
}

// --unique thins the read records, not what presence hears: tags read all along stay present
// past --depart-after, and their departures at the end count every read.
TEST(PresenceProcessTest, UniqueLeavesPresenceEveryRead) {
    const Played run = play(scenario("0 A enter 1 -60\n"
                                     "0.1 B enter 2 -55\n"),
                            {"-a", "1-2", "--unique", "--depart-after", "0.5", "-t", "2.5"}, 0);
    EXPECT_EQ(run.status, 0) << run.errors;
    const auto events = eventsFromCsv(run.records);
    std::vector<std::string> kinds;
    for (const Event& e : events) kinds.push_back(e.event + " " + e.epc);
    EXPECT_EQ(kinds, (std::vector<std::string>{"arrived " + kEpcA, "arrived " + kEpcB,
                                               "departed " + kEpcA, "departed " + kEpcB}));
    ASSERT_EQ(events.size(), 4u) << run.records;
    EXPECT_EQ(events[2].time, events[3].time) << "departed at the run's end";
    ASSERT_EQ(run.simRuns.size(), 1u);
    EXPECT_GT(run.simRuns[0].number("total"), 20);
    EXPECT_EQ(events[2].reads + events[3].reads, run.simRuns[0].number("total"));
}

TEST(PresenceProcessTest, EachEventGoesToTheBrokerOnItsLocationsTopic) {
    BrokerProcess broker;
    MqttSubscriber subscriber(broker.port(), "rfid/events/#");
    ASSERT_TRUE(subscriber.subscribed());
    // A leaves by itself; B is still there when SIGTERM ends the run, after A's departure.
    const Played run =
        play(scenario("0 A enter 1 -65\n"
                      "0 B enter 3 -60\n"
                      "0.5 A move 2 -50\n"
                      "1.0 A leave\n"),
             {"-a", "1-3", "-f", "jsonl", "--location", "door=dock-1/3", "--depart-after", "1",
              "-t", "10", "--mqtt", "mqtt://127.0.0.1:" + std::to_string(broker.port())},
             1);
    EXPECT_EQ(run.status, 0) << run.errors;
    auto events = eventsFromJsonl(run.records);
    ASSERT_EQ(events.size(), 5u) << run.records;
    ASSERT_EQ(run.simRuns.size(), 1u);
    EXPECT_EQ(20 + events[4].reads, run.simRuns[0].number("total"));
    events[4].reads = -1;  // checked against the simulator's count just above
    expectEvents(events, {"arrived " + kEpcA + " tid= at=dock-1/1 from= reads=1",
                          "arrived " + kEpcB + " tid= at=door from= reads=1",
                          "moved " + kEpcA + " tid= at=dock-1/2 from=dock-1/1 reads=12",
                          "departed " + kEpcA + " tid= at=dock-1/2 from= reads=20",
                          "departed " + kEpcB + " tid= at=door from= reads=-1"});

    // The very records of the file, one message each, on PREFIX/events/LOCATION.
    std::vector<std::pair<std::string, nlohmann::json>> expected;
    std::size_t at = 0;
    while (at < run.records.size()) {
        const std::size_t end = run.records.find('\n', at);
        if (end == std::string::npos) break;
        const auto object = nlohmann::json::parse(run.records.substr(at, end - at));
        expected.emplace_back("rfid/events/" + object.at("location").get<std::string>(), object);
        at = end + 1;
    }
    ASSERT_TRUE(subscriber.waitUntil(
        [&](const std::vector<ReceivedMessage>& got) { return got.size() >= expected.size(); },
        10s));
    std::vector<std::pair<std::string, nlohmann::json>> published;
    for (const ReceivedMessage& message : subscriber.messages()) {
        published.emplace_back(message.topic, nlohmann::json::parse(message.payload));
        EXPECT_FALSE(message.retained);
        EXPECT_EQ(message.qos, 1);
    }
    // In order per topic; the broker keeps no order between topics.
    const auto byTopic = [](const auto& a, const auto& b) { return a.first < b.first; };
    std::stable_sort(expected.begin(), expected.end(), byTopic);
    std::stable_sort(published.begin(), published.end(), byTopic);
    EXPECT_EQ(published, expected);
}

}  // namespace

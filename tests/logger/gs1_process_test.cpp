// rfid-sim carrying real identities into rfid-log --gs1, as processes on loopback: every URI
// and element string of the records (CSV and JSON Lines, parsed back) against what the test
// computes from the identities it gave (the independent model of tests/gs1), the stock count
// of --products against the simulator's tags, --gtin and --company-prefix against the
// unfiltered log of the same stream, and refusals as one line with status 2.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "tests/gs1/epc_model.h"
#include "tests/harness/log_run.h"
#include "tests/harness/sim_process.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using gs1_model::Case;
using nlohmann::json;

const std::vector<std::string> kHeader = {"time", "reader", "antenna",   "pc",      "epc", "tid",
                                          "rssi", "phase",  "frequency", "epc_uri", "gs1"};
constexpr std::size_t kPc = 3, kEpc = 4, kUri = 9, kGs1 = 10;

const gs1_model::Scheme& scheme(const std::string& name) {
    for (const auto& s : gs1_model::partitionedSchemes()) {
        if (name == s.name) return s;
    }
    throw std::logic_error("no scheme " + name);
}

// What the test knows of each tag it gave the simulator, by the EPC's hex.
using Known = std::map<std::string, Case>;

void know(Known& known, const Case& c) { known[gs1_model::hexOf(c.bytes)] = c; }

// The PC word of an EPC of `hex`: its words in the top five bits.
std::string pcOf(const std::string& hex) {
    const unsigned words = static_cast<unsigned>(hex.size() / 4);
    char text[8];
    std::snprintf(text, sizeof text, "%04X", words << 11);
    return text;
}

struct LogRun {
    int status = -1;
    std::string out, err;
};

LogRun runLog(std::vector<std::string> args) {
    LogProcess log(std::move(args));
    LogRun run;
    run.status = log.wait(30s);
    run.out = log.output();
    run.err = log.error();
    return run;
}

// The records after the header, which must be the --gs1 one.
std::vector<CsvRow> records(const std::string& csv) {
    bool complete = false;
    auto rows = parseCsvRows(csv, &complete);
    EXPECT_TRUE(complete) << "records cut or not CSV";
    if (rows.empty()) return rows;
    EXPECT_EQ(rows.front(), kHeader);
    rows.erase(rows.begin());
    for (const auto& row : rows) EXPECT_EQ(row.size(), kHeader.size());
    return rows;
}

TEST(Gs1Run, FiveHundredSerialsOfThreeProductsCountedPerGtinWithEveryUriRight) {
    // Three products of one company, 500 serials each, as the simulator is told them.
    const std::string references[] = {"812345", "012345", "412345"};
    Known known;
    // Flat out, so that 60,000 reads make it certain that every tag was read.
    std::vector<std::string> simArgs = {"--no-announce", "--rate", "0", "--reports", "60000"};
    for (const std::string& reference : references) {
        simArgs.push_back("--epc-uri");
        simArgs.push_back("urn:epc:tag:sgtin-96:3.0614141." + reference + ".[1-500]");
        for (int serial = 1; serial <= 500; ++serial) {
            know(known, gs1_model::makeCase(scheme("sgtin-96"), 5, 3, "0614141", reference,
                                            std::to_string(serial)));
        }
    }
    // Indicator digit, company prefix, item reference and check digit; sorted.
    const std::string gtins[] = {gs1_model::withCheckDigit("0061414112345"),
                                 gs1_model::withCheckDigit("4061414112345"),
                                 gs1_model::withCheckDigit("8061414112345")};
    SimProcess sim(simArgs);
    ASSERT_TRUE(sim.listening()) << sim.error();
    TempDir dir;
    const std::string stock = dir.file("stock.csv");
    const std::string tags = dir.file("tags.csv");
    const LogRun run =
        runLog({"127.0.0.1", "--gs1", "--products", stock, "--tags", tags, "-t", "1.5"});
    ASSERT_EQ(run.status, 0) << run.err;
    // The --tags rows: one per serial, each ending in its identity.
    const CsvRows tagRows = parseCsv(readFile(tags));
    ASSERT_EQ(tagRows.size(), 1501u);
    for (std::size_t i = 1; i < tagRows.size(); ++i) {
        ASSERT_EQ(tagRows[i].size(), 11u);
        const auto it = known.find(tagRows[i][0]);
        ASSERT_NE(it, known.end()) << tagRows[i][0];
        ASSERT_EQ(tagRows[i][9], it->second.pureUri);
        ASSERT_EQ(tagRows[i][10], it->second.elementString);
    }

    const auto rows = records(run.out);
    ASSERT_EQ(rows.size(), 60000u);
    std::set<std::string> seen;
    for (const auto& row : rows) {
        const auto it = known.find(row[kEpc]);
        ASSERT_NE(it, known.end()) << row[kEpc];
        ASSERT_EQ(row[kUri], it->second.pureUri);
        ASSERT_EQ(row[kGs1], it->second.elementString);
        ASSERT_EQ(row[kPc], pcOf(row[kEpc]));
        seen.insert(row[kEpc]);
    }
    ASSERT_EQ(seen.size(), 1500u) << "the run is long enough to read every tag";

    const CsvRows counted = parseCsv(readFile(stock));
    ASSERT_EQ(counted.size(), 4u) << readFile(stock);
    EXPECT_EQ(counted[0],
              (std::vector<std::string>{"gtin", "tags", "reads", "first_seen", "last_seen"}));
    long long reads = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(gtins[i]);
        ASSERT_EQ(counted[i + 1].size(), 5u);
        EXPECT_EQ(counted[i + 1][0], gtins[i]);
        EXPECT_EQ(counted[i + 1][1], "500");
        long long ofGtin = 0;
        std::string first = "~", last;
        for (const auto& row : rows) {
            if (row[kGs1].compare(4, 14, gtins[i]) != 0) continue;
            ++ofGtin;
            first = std::min(first, row[0]);
            last = std::max(last, row[0]);
        }
        EXPECT_EQ(counted[i + 1][2], std::to_string(ofGtin));
        EXPECT_EQ(counted[i + 1][3], first);
        EXPECT_EQ(counted[i + 1][4], last);
        reads += ofGtin;
    }
    EXPECT_EQ(reads, static_cast<long long>(rows.size()));
    ASSERT_TRUE(sim.waitForSummaries("connection", 1));
    EXPECT_EQ(sim.summaries("connection").at(0).number("total"),
              static_cast<long long>(rows.size()));
}

// A scenario of every kind of tag: schemes with escaped and awkward serials, a tag given by
// its URI on one line and its hex on another, and EPCs that are no GS1 identity.
TEST(Gs1Run, JsonLinesAndEventsCarryTheKeysOnlyWhereThereIsAText) {
    Known known;
    const std::vector<Case> cases = {
        gs1_model::makeCase(scheme("sgtin-96"), 5, 3, "0614141", "812345", "6789"),
        gs1_model::makeCase(scheme("sgtin-198"), 5, 1, "0614141", "712345", "a,\"%&/<>?"),
        gs1_model::makeCase(scheme("sscc-96"), 5, 0, "0614141", "1234567890", ""),
        gs1_model::makeCase(scheme("sgln-195"), 6, 2, "061414", "123456", "x/y"),
        gs1_model::makeCase(scheme("grai-96"), 4, 0, "06141411", "2345", "77"),
        gs1_model::makeGidCase(31, 5, 6),
    };
    std::string scenario;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        know(known, cases[i]);
        scenario += "0 " + cases[i].tagUri + " enter " + std::to_string(i % 4 + 1) + " -5" +
                    std::to_string(i) + "\n";
    }
    // The first tag again by its hex, moved; and an EPC that is none.
    scenario += "0.5 " + gs1_model::hexOf(cases[0].bytes) + " move 2 -40\n";
    scenario += "0 E2001122334455667788AABB enter 1 -60\n";
    const TempFile file(scenario, "rfid-gs1");
    // The records on 9600, the same scenario as presence events on 9601, side by side.
    SimProcess sim({"--no-announce", "--rate", "20", "--scenario", file.path()});
    SimProcess again(
        {"--no-announce", "--rate", "20", "--scenario", file.path(), "--port", "9601"});
    ASSERT_TRUE(sim.listening()) << sim.error();
    ASSERT_TRUE(again.listening()) << again.error();
    LogProcess jsonLog({"127.0.0.1", "-a", "1-4", "--gs1", "-f", "jsonl", "-t", "1.2"});
    LogProcess eventLog({"127.0.0.1:9601", "-a", "1-4", "--gs1", "--events", "-t", "1.2"});
    ASSERT_EQ(jsonLog.wait(20s), 0) << jsonLog.error();
    ASSERT_EQ(eventLog.wait(20s), 0) << eventLog.error();
    const LogRun run{0, jsonLog.output(), jsonLog.error()};
    const LogRun events{0, eventLog.output(), eventLog.error()};

    std::istringstream lines(run.out);
    std::set<std::string> seen;
    for (std::string line; std::getline(lines, line);) {
        const json record = json::parse(line);
        const std::string epc = record.at("epc");
        seen.insert(epc);
        SCOPED_TRACE(line);
        const auto it = known.find(epc);
        if (it == known.end()) {
            EXPECT_FALSE(record.contains("epc_uri"));
            EXPECT_FALSE(record.contains("gs1"));
            continue;
        }
        EXPECT_EQ(record.at("pc"), pcOf(epc));
        EXPECT_EQ(record.at("epc_uri"), it->second.pureUri);
        EXPECT_EQ(record.contains("gs1"), !it->second.elementString.empty());
        if (!it->second.elementString.empty()) {
            EXPECT_EQ(record.at("gs1"), it->second.elementString);
        }
    }
    EXPECT_EQ(seen.size(), cases.size() + 1);

    // As presence events: each arrival names its tag's identity.
    const auto rows = parseCsvRows(events.out);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0], (std::vector<std::string>{"time", "event", "epc", "tid", "location", "from",
                                                 "last_seen", "reads", "epc_uri", "gs1"}));
    std::size_t arrivals = 0;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].size(), 10u);
        if (rows[i][1] != "arrived") continue;
        ++arrivals;
        const auto it = known.find(rows[i][2]);
        EXPECT_EQ(rows[i][8], it == known.end() ? "" : it->second.pureUri);
        EXPECT_EQ(rows[i][9], it == known.end() ? "" : it->second.elementString);
    }
    EXPECT_EQ(arrivals, cases.size() + 1);
}

// Tags of two products, the SSCCs and another company's product: the same stream (two
// simulators of one seed, each on its first connection) unfiltered and filtered.
TEST(Gs1Run, FiltersKeepExactlyTheReadsOfTheirIdentitiesFromTheSameStream) {
    const std::vector<std::string> uris = {
        "urn:epc:tag:sgtin-96:3.0614141.812345.[1-40]",
        "urn:epc:tag:sgtin-96:3.0614141.012345.[1-40]",
        "urn:epc:tag:sscc-96:0.0614141.[1234567000-1234567019]",
        "urn:epc:tag:sgtin-96:3.0712345.112345.[1-30]",
        "urn:epc:tag:gid-96:614141.5.[1-10]",
    };
    const std::string gtinA = gs1_model::withCheckDigit("8061414112345");
    const std::string gtinB = gs1_model::withCheckDigit("0061414112345");
    Known known;
    for (int n = 1; n <= 40; ++n) {
        know(known,
             gs1_model::makeCase(scheme("sgtin-96"), 5, 3, "0614141", "812345", std::to_string(n)));
        know(known,
             gs1_model::makeCase(scheme("sgtin-96"), 5, 3, "0614141", "012345", std::to_string(n)));
    }
    for (int n = 0; n < 20; ++n) {
        know(known, gs1_model::makeCase(scheme("sscc-96"), 5, 0, "0614141",
                                        std::to_string(1234567000 + n), ""));
    }
    for (int n = 1; n <= 30; ++n) {
        know(known,
             gs1_model::makeCase(scheme("sgtin-96"), 5, 3, "0712345", "112345", std::to_string(n)));
    }
    for (int n = 1; n <= 10; ++n) know(known, gs1_model::makeGidCase(614141, 5, n));

    struct Filter {
        std::vector<std::string> args;
        std::function<bool(const Case&, int rssi)> keeps;
    };
    const Filter filters[] = {
        {{"--gtin", gtinA}, [&](const Case& c, int) { return c.gtin == gtinA; }},
        // A GTIN-13 is zero-padded; either of two values.
        {{"--gtin", gtinA, "--gtin", gtinB.substr(1)},
         [&](const Case& c, int) { return c.gtin == gtinA || c.gtin == gtinB; }},
        {{"--company-prefix", "0614141"},
         [](const Case& c, int) { return c.companyPrefix == "0614141"; }},
        // Every kind given: the prefix, the GTIN and the RSSI.
        {{"--company-prefix", "0614141", "--company-prefix", "0712345", "--gtin", gtinB,
          "--min-rssi", "-60"},
         [&](const Case& c, int rssi) { return c.gtin == gtinB && rssi >= -60; }},
    };
    // Each logger has a simulator of its own, all with one seed and count of reports, and
    // they run side by side: the unfiltered one on 9600, the filters' from 9601 on.
    std::vector<std::unique_ptr<SimProcess>> sims;
    std::vector<std::unique_ptr<LogProcess>> logs;
    for (std::size_t i = 0; i <= std::size(filters); ++i) {
        const std::string port = std::to_string(9600 + i);
        std::vector<std::string> simArgs = {"--no-announce", "--rate", "0", "--reports",
                                            "3000",          "--port", port};
        for (const auto& uri : uris) simArgs.insert(simArgs.end(), {"--epc-uri", uri});
        sims.push_back(std::make_unique<SimProcess>(simArgs));
        ASSERT_TRUE(sims.back()->listening()) << sims.back()->error();
        std::vector<std::string> args = {"127.0.0.1:" + port, "-t", "1.5"};
        if (i > 0) args.insert(args.end(), filters[i - 1].args.begin(), filters[i - 1].args.end());
        logs.push_back(std::make_unique<LogProcess>(args));
    }
    std::vector<std::vector<CsvRow>> logged;
    for (const auto& log : logs) {
        ASSERT_EQ(log->wait(20s), 0) << log->error();
        auto rows = parseCsvRows(log->output());
        ASSERT_FALSE(rows.empty());
        rows.erase(rows.begin());
        logged.push_back(std::move(rows));
    }
    const std::vector<CsvRow>& unfiltered = logged[0];
    ASSERT_EQ(unfiltered.size(), 3000u);
    // What a read is, without its time: the streams are the same bytes.
    const auto key = [](const CsvRow& row) {
        return row[2] + "," + row[kEpc] + "," + row[6] + "," + row[7] + "," + row[8];
    };
    for (std::size_t f = 0; f < std::size(filters); ++f) {
        SCOPED_TRACE(testing::PrintToString(filters[f].args));
        std::vector<std::string> expected, got;
        for (const auto& row : unfiltered) {
            const auto it = known.find(row[kEpc]);
            ASSERT_NE(it, known.end()) << row[kEpc];
            if (filters[f].keeps(it->second, std::stoi(row[6]))) expected.push_back(key(row));
        }
        for (const auto& row : logged[f + 1]) got.push_back(key(row));
        EXPECT_GT(expected.size(), 100u);
        EXPECT_LT(expected.size(), 3000u);
        EXPECT_EQ(got, expected);
    }
}

TEST(Gs1Run, BadUrisRangesAndGtinsAreOneLineAndStatusTwo) {
    const TempFile badScenario("0 urn:epc:tag:sgtin-96:3.0614141.812345.[1-5] enter 1 -50\n",
                               "rfid-gs1");
    const struct {
        bool sim;
        std::vector<std::string> args;
        std::string named;
    } cases[] = {
        {true, {"--epc-uri", "urn:epc:tag:sgtin-96:3.0614141.812345.06789"}, "no leading zeros"},
        {true, {"--epc-uri", "urn:epc:tag:sgtin-96:3.0614141.812345.[9-1]"}, "runs backwards"},
        {true,
         {"--epc-uri", "urn:epc:tag:sgtin-96:3.0614141.812345.[1-100001]"},
         "more than 100000 tags"},
        {true, {"--epc-uri", "urn:epc:tag:sgtin-96:3.0614141.812345.[3300-3400]"}, "0D 0A"},
        {true, {"--scenario", badScenario.path()}, "line 1: bad tag URI"},
        {false, {"127.0.0.1", "--gtin", "80614141123457"}, "wrong GTIN check digit 7, expected 8"},
        {false, {"127.0.0.1", "--company-prefix", "06141"}, "--company-prefix: '06141'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::vector<std::string> args = c.args;
        if (c.sim) args.push_back("--no-announce");
        ConsoleProcess process(c.sim ? simPath() : logPath(), args);
        EXPECT_EQ(process.wait(10s), 2);
        const std::string err = process.error();
        EXPECT_NE(err.find(c.named), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(process.output(), "");
    }
}

}  // namespace

// rfid-log --config: what each key of a file fills in, the command line over the file, each
// fault with its line and column, and --check's output read back with a TOML parser.
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "logger/log_options.h"
#include "tests/support/test_support.h"

namespace {

// Writes TOML text into a temporary directory, puts its path on a command line built by hand, and
// runs parseLogOptions on that, so file and command line are tested through one entry point. The
// tests then look at the returned outcome, at the options filled in, or at both. The fixture holds
// the options and the path of the last file, and both outlive a parse: a test that parses twice
// passes the same options object again. Text that needs readers gets kTwoReaders at its end, since
// a top-level key placed after a [[reader]] header would belong to that reader.
class ConfigFileTest : public ::testing::Test {
  protected:
    // The stream is a temporary, so it is flushed and closed by the end of its statement, before a
    // parse can open the file. Binary mode keeps the line ends as given. A second call with the
    // same name overwrites the first file.
    std::string write(const std::string& text, const std::string& name = "rfid-log.toml") {
        const std::string path = dir_.file(name);
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // The arguments are taken by value because the program name has to go in front, where argv[0]
    // is expected. The pointers are collected only after that insertion, which moves the strings,
    // and they stay valid until this method returns.
    ParseOutcome parse(std::vector<std::string> args) {
        args.insert(args.begin(), "rfid-log");
        std::vector<const char*> argv;
        for (const std::string& arg : args) argv.push_back(arg.c_str());
        return parseLogOptions(static_cast<int>(argv.size()), argv.data(), options_);
    }

    // Stores the path as well as passing it, because the fault test compares the start of each
    // message with it.
    ParseOutcome parseFile(const std::string& text, std::vector<std::string> extra = {}) {
        path_ = write(text);
        extra.insert(extra.begin(), {"--config", path_});
        return parse(extra);
    }

    TempDir dir_{"rfid-config"};
    LogOptions options_;
    std::string path_;
};

// The first reader leaves out port, antennas and tid, to show what stays unset or falls back; the
// second gives all three. The leading newline lets this text follow a last line that has no line
// end.
const std::string kTwoReaders = R"(
[[reader]]
name = "dock-1"
address = "127.0.0.1"

[[reader]]
name = "dock-2"
address = "127.0.0.2:9601"
antennas = [1, 3, 4]
tid = true
)";

TEST_F(ConfigFileTest, EveryKindOfKeyFillsWhatItsOptionFills) {
    const ParseOutcome outcome = parseFile(R"(
antennas = "1-2"
tid = false
format = "jsonl"
output = "/tmp/reads.jsonl"
epc = ["30", "e2"]
min-rssi = -70.5
unique = true
flush-ms = 50
connect-timeout = 2.5
no-reconnect = true
retry-max = 10
probe = 3
tags = "/tmp/tags.csv"
quiet = true
events = true
move-window = 4
move-threshold = 8
depart-after = 60
state-dir = "/tmp/state"

[location]
dock-door = ["dock-1/1", "dock-1/2"]

[mqtt]
url = "mqtts://127.0.0.1:8884"
prefix = "site"
qos = 0
client-id = "gw-1"
batch-ms = 0
no-reads = true
queue = 500
user = "gateway"
password-file = "/etc/pw"
cafile = "/etc/ca.pem"
cert = "/etc/c.pem"
key = "/etc/k.pem"
)" + kTwoReaders);
    ASSERT_TRUE(outcome.run) << outcome.err;
    const LogOptions& o = options_;
    ASSERT_EQ(o.run.readers.size(), 2u);
    EXPECT_EQ(o.run.readers[0].name, "dock-1");
    EXPECT_EQ(o.run.readers[0].port, 9600);
    // Unset, not a copy of the file's general antennas: the 1-2 given at the top level shows up
    // only in run.antennaMask.
    EXPECT_FALSE(o.run.readers[0].antennaMask);
    EXPECT_FALSE(o.run.readers[0].tid);
    EXPECT_EQ(o.run.readers[1].address, "127.0.0.2");
    EXPECT_EQ(o.run.readers[1].port, 9601);
    // Antenna n is bit n-1, so [1, 3, 4] gives 1 + 4 + 8 = 0x0D, and the range "1-2" below gives 1
    // + 2 = 0x03.
    EXPECT_EQ(o.run.readers[1].antennaMask, std::optional<std::uint8_t>(0x0D));
    EXPECT_EQ(o.run.readers[1].tid, std::optional<bool>(true));
    EXPECT_EQ(o.run.antennaMask, 0x03);
    EXPECT_FALSE(o.run.tid);
    EXPECT_EQ(o.records.format, OutputFormat::Jsonl);
    EXPECT_EQ(o.records.output, "/tmp/reads.jsonl");
    // The file says "e2"; prefixes are kept in upper case.
    EXPECT_EQ(o.filter.epcPrefixes, (std::vector<std::string>{"30", "E2"}));
    EXPECT_EQ(o.filter.minRssi, std::optional<double>(-70.5));
    EXPECT_TRUE(o.records.unique);
    EXPECT_EQ(o.records.flushMs, 50);
    EXPECT_EQ(o.run.connectTimeout, 2.5);
    EXPECT_FALSE(o.run.reconnect);
    EXPECT_EQ(o.run.retryMax, 10);
    EXPECT_EQ(o.run.probe, 3);
    EXPECT_EQ(o.records.tagsFile, "/tmp/tags.csv");
    EXPECT_TRUE(o.run.quiet);
    EXPECT_TRUE(o.presence.enabled);
    EXPECT_EQ(o.presence.moveWindow, 4);
    EXPECT_EQ(o.presence.moveThreshold, 8);
    EXPECT_EQ(o.presence.departAfter, 60);
    EXPECT_EQ(o.stateDir, "/tmp/state");
    ASSERT_EQ(o.presence.locations.size(), 1u);
    EXPECT_EQ(o.presence.locations[0].name, "dock-door");
    // Each "reader/antenna" text is split at the slash and the order of the file is kept.
    EXPECT_EQ(o.presence.locations[0].members,
              (std::vector<std::pair<std::string, int>>{{"dock-1", 1}, {"dock-1", 2}}));
    // TLS comes from the mqtts scheme of the url alone; no other key in the file asks for it. Host
    // and port are taken from the same url.
    EXPECT_TRUE(o.mqtt.enabled && o.mqtt.tls);
    EXPECT_EQ(o.mqtt.host, "127.0.0.1");
    EXPECT_EQ(o.mqtt.port, 8884);
    EXPECT_EQ(o.mqtt.prefix, "site");
    EXPECT_EQ(o.mqtt.qos, 0);
    EXPECT_EQ(o.mqtt.clientId, "gw-1");
    EXPECT_EQ(o.mqtt.batchMs, 0);
    EXPECT_TRUE(o.mqtt.noReads);
    EXPECT_EQ(o.mqtt.queueLimit, 500u);
    EXPECT_EQ(o.mqtt.user, "gateway");
    EXPECT_EQ(o.mqtt.passwordFile, "/etc/pw");
    EXPECT_EQ(o.mqtt.caFile, "/etc/ca.pem");
    EXPECT_EQ(o.mqtt.certFile, "/etc/c.pem");
    EXPECT_EQ(o.mqtt.keyFile, "/etc/k.pem");
}

TEST_F(ConfigFileTest, TheCommandLineOverridesTheFileOptionByOption) {
    const std::string file =
        "flush-ms = 50\nformat = \"jsonl\"\nepc = [\"30\", \"E2\"]\n" + kTwoReaders;
    // A list is replaced as a whole, not extended: --epc AB leaves neither 30 nor E2. The format,
    // which the command line does not mention, still comes from the file.
    ASSERT_TRUE(parseFile(file, {"--flush-ms", "7", "--epc", "AB"}).run);
    EXPECT_EQ(options_.records.flushMs, 7);
    EXPECT_EQ(options_.filter.epcPrefixes, std::vector<std::string>{"AB"});
    EXPECT_EQ(options_.records.format, OutputFormat::Jsonl);
    EXPECT_EQ(options_.run.readers.size(), 2u);

    // Readers on the command line replace the file's, with their own antennas and TID.
    ASSERT_TRUE(parseFile(file, {"x=127.0.0.9", "-t", "2"}).run);
    // One reader, although the file names two and options_ still held two from the parse before.
    ASSERT_EQ(options_.run.readers.size(), 1u);
    EXPECT_EQ(options_.run.readers[0].name, "x");
    EXPECT_FALSE(options_.run.readers[0].antennaMask);
    EXPECT_EQ(options_.run.durationSeconds, std::optional<double>(2));
}

struct Fault {
    std::string file;
    std::string where;  // "LINE:COLUMN"
    // Looked for anywhere in the message. An empty text matches every message, so the syntax error
    // row checks the position only.
    std::string what;
};

TEST_F(ConfigFileTest, EachFaultIsShownWhereItStandsWithStatus2) {
    // Columns count from 1. A wrong value is reported where the value starts: "flush-ms = " is 11
    // characters, hence 1:12. An unknown or misplaced key is reported at the key. A missing
    // address has no place of its own and is shown at its [[reader]] header, and a bad reader name
    // is shown at the address value.
    const std::vector<Fault> faults = {
        {"flush-ms = \"100\"\n", "1:12", "flush-ms: a number is wanted, not a string"},
        {"\n\nflsh-ms = 1\n", "3:1", "unknown key 'flsh-ms'"},
        {"format = \"xml\"\n", "1:10", "format: 'xml' is not csv, jsonl or text"},
        {"flush-ms = -1\n", "1:12", "flush-ms: '-1' is not a whole number"},
        {"events = \"yes\"\n", "1:10", "events: true or false is wanted, not a string"},
        {"epc = [\"30\", 4]\n", "1:14", "epc: a string is wanted, not an integer"},
        {"depart-after = 0\n", "1:16", "depart-after: 0 must be more than 0"},
        {"duration = 3\n", "1:1", "duration: --duration is for the command line only"},
        {"view = true\n", "1:1", "view: --view is for the command line only"},
        {"mqtt-prefix = \"a\"\n", "1:1", "the broker's options go into [mqtt] as 'prefix'"},
        {"[mqtt]\nprefx = \"a\"\n", "2:1", "unknown key 'mqtt.prefx'"},
        {"[mqtt]\nurl = \"http://x\"\n", "2:7", "mqtt.url: 'http://x' is not mqtt://"},
        {"[mqtt]\nurl = \"mqtt://127.0.0.1\"\nqos = 2\n", "3:7", "mqtt.qos: 2 is not in 0..1"},
        {"[mqtt]\nprefix = \"a\"\n", "2:10", "mqtt.prefix: needs --mqtt"},
        {"x = = 1\n", "1:5", ""},
        {"events = true\n[location]\nd = [\"nobody/1\"]\n", "3:5",
         "location.d: 'nobody' is not one of the readers"},
        {"[[reader]]\nname = \"a\"\naddress = \"1.2.3\"\n", "3:11",
         "reader a: '1.2.3' is not an IPv4 address"},
        {"[[reader]]\nname = \"a\"\naddress = \"127.0.0.1\"\nantennas = \"0\"\n", "4:12",
         "reader a: antennas: 0 is not an antenna 1-8"},
        {"[[reader]]\nname = \"a\"\naddress = \"127.0.0.1\"\nport = 1\n", "4:1",
         "unknown key 'reader.port'"},
        {"[[reader]]\nname = \"a\"\n", "1:1", "reader: a [[reader]] needs an address"},
        {"[[reader]]\nname = \"a b\"\naddress = \"127.0.0.1\"\n", "3:11",
         "'a b' is no reader name"},
    };
    // The readers go after the faulty text, so they shift none of its line numbers, and the lack
    // of a reader cannot be the fault that is reported.
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.file);
        const ParseOutcome outcome = parseFile(fault.file + kTwoReaders);
        EXPECT_FALSE(outcome.run);
        EXPECT_EQ(outcome.status, 2);
        EXPECT_EQ(outcome.out, "");
        // rfind with position 0 can match only at the start, so the message has to open with path,
        // line and column.
        EXPECT_EQ(outcome.err.rfind(path_ + ":" + fault.where + ": ", 0), 0u) << outcome.err;
        EXPECT_NE(outcome.err.find(fault.what), std::string::npos) << outcome.err;
        EXPECT_EQ(outcome.err.back(), '\n');
    }
}

TEST_F(ConfigFileTest, NoFileOrNoReaderIsAFaultToo) {
    // With no file to read there is no line or column, so the path is followed directly by the
    // message.
    ParseOutcome outcome = parse({"--config", dir_.file("missing.toml")});
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.err.rfind(dir_.file("missing.toml") + ": ", 0), 0u) << outcome.err;
    outcome = parseFile("flush-ms = 5\n");
    EXPECT_EQ(outcome.status, 2);
    EXPECT_NE(outcome.err.find("no READER given"), std::string::npos) << outcome.err;
    outcome = parse({"--check", "127.0.0.1"});
    EXPECT_EQ(outcome.status, 2);
    EXPECT_NE(outcome.err.find("--check: needs --config"), std::string::npos) << outcome.err;
}

TEST_F(ConfigFileTest, CheckPrintsTheConfigurationInEffectAsTomlThatReadsBackTheSame) {
    // Picks values that are easy to print wrongly: a dot inside a quoted key, which unquoted would
    // mean a nested table, and an apostrophe, which would end a single-quoted TOML string. The
    // move window comes from the command line, to show that the output merges both sources.
    const ParseOutcome outcome = parseFile(
        "flush-ms = 50\nmin-rssi = -70.5\nevents = true\nepc = [\"30\"]\n"
        "[location]\n\"dock.door\" = [\"dock-1/1\", \"dock-1/2\"]\n"
        "[mqtt]\nurl = \"mqtt://127.0.0.1\"\nprefix = \"it's\"\n" +
            kTwoReaders,
        {"--check", "--move-window", "1.5"});
    // Status 0 with run false is how a successful --check differs from a fault, which has status
    // 2.
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_FALSE(outcome.run);
    toml::table effective;
    ASSERT_NO_THROW(effective = toml::parse(outcome.out)) << outcome.out;
    EXPECT_EQ(effective["flush-ms"].value<std::int64_t>(), 50);
    EXPECT_EQ(effective["min-rssi"].value<double>(), -70.5);
    EXPECT_EQ(effective["move-window"].value<double>(), 1.5);
    EXPECT_EQ(effective["events"].value<bool>(), true);
    EXPECT_EQ(effective["unique"].value<bool>(), false);
    EXPECT_EQ(effective["epc"][0].value<std::string>(), "30");
    EXPECT_EQ(effective["location"]["dock.door"][1].value<std::string>(), "dock-1/2");
    EXPECT_EQ(effective["mqtt"]["url"].value<std::string>(), "mqtt://127.0.0.1");
    EXPECT_EQ(effective["mqtt"]["prefix"].value<std::string>(), "it's");
    const toml::array* readers = effective["reader"].as_array();
    ASSERT_NE(readers, nullptr);
    ASSERT_EQ(readers->size(), 2u);
    EXPECT_EQ((*readers)[1].as_table()->at("address").value<std::string>(), "127.0.0.2:9601");
    // The file gave an array; the output has the text form, which antennas accepts too.
    EXPECT_EQ((*readers)[1].as_table()->at("antennas").value<std::string>(), "1,3,4");
    EXPECT_EQ((*readers)[1].as_table()->at("tid").value<bool>(), true);
    // Defaults are there as comments, with their values.
    EXPECT_NE(outcome.out.find("\n# depart-after = 30\n"), std::string::npos) << outcome.out;

    // Read back, the printed configuration is the same configuration.
    const ParseOutcome again = parseFile(outcome.out, {"--check"});
    // No readers are appended this time, since the printed text already holds them. Equal output
    // also shows that the move window, now read from the file, prints as it did from the command
    // line.
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, outcome.out);
}

// The example the package installs names every option that a file may set, each once.
TEST_F(ConfigFileTest, TheExampleHoldsEveryKeyAndChecksWithReaders) {
    std::ifstream example(std::string(RFID_SOURCE_DIR) + "/packaging/service/rfid-log.toml");
    ASSERT_TRUE(example.good());
    std::stringstream text;
    text << example.rdbuf();
    const ParseOutcome outcome = parseFile(text.str() + kTwoReaders, {"--check"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;

    // Collects "table.key" names from live lines and from those commented out with "# ", because
    // unset options appear only as comments. Keys before the first header get an empty table name,
    // as in ".flush-ms". The set folds the same key of several readers into one entry.
    const auto keys = [](const std::string& toml) {
        std::set<std::string> found;
        std::string table;
        std::istringstream lines(toml);
        std::string line;
        const std::regex key(R"(^(# )?([a-z][a-z0-9-]*) =.*)");
        const std::regex header(R"(^(# )?\[\[?([a-z]+)\]\]?$)");
        std::smatch match;
        while (std::getline(lines, line)) {
            if (std::regex_match(line, match, header)) {
                // Holds for the lines that follow until the next header, even when this header is
                // itself commented out.
                table = match[2];
            } else if (std::regex_match(line, match, key)) {
                found.insert(table + "." + std::string(match[2]));
            }
        }
        return found;
    };
    std::set<std::string> inEffect = keys(outcome.out);
    // A location's name is chosen by the user and is no option, so it is taken out of both sets
    // before they are compared.
    inEffect.erase("location.dock-door");
    std::set<std::string> inExample = keys(text.str());
    inExample.erase("location.dock-door");
    EXPECT_EQ(inExample, inEffect);
    // Two empty sets would be equal as well; this fails if the patterns stop matching the lines.
    EXPECT_GT(inEffect.size(), 30u);
}

}  // namespace

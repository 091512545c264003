// rfid-log's command line: what each good one fills in, and that each bad one is a usage error
// naming its problem.
#include "logger/log_options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "generated/rfid_version.h"

namespace {

// Runs the parser as main would, with the program's name put in as argv[0]. The arguments come by
// value, so the insertion leaves the caller's table alone. The options are filled in place and the
// outcome says whether to run, with which status and which texts.
ParseOutcome parse(std::vector<std::string> args, LogOptions& options) {
    args.insert(args.begin(), "rfid-log");
    // These pointers borrow from the strings in args, so they are taken only after the insertion,
    // which may move the strings, and args must not change until the parser returns. No null
    // pointer closes the array: the count is all that marks its end.
    std::vector<const char*> argv;
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    return parseLogOptions(static_cast<int>(argv.size()), argv.data(), options);
}

// Names a case in a failure's trace. The brackets keep empty arguments and those with spaces
// visible: {"-a", ""} gives "[-a] [] ".
std::string joined(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& arg : args) text += "[" + arg + "] ";
    return text;
}

// Pins the default of each field below with nothing but an address given. The help test holds many
// of the same defaults as text, so a changed default has to be changed in both places.
TEST(LogOptions, DefaultsOfOneReader) {
    LogOptions o;
    const ParseOutcome outcome = parse({"127.0.0.1"}, o);
    ASSERT_TRUE(outcome.run) << outcome.err;
    // A line that leads to a run prints nothing itself, on either stream.
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
    ASSERT_EQ(o.run.readers.size(), 1u);
    // A reader without a name of its own is called by address and port, and the port is part of it
    // even when it was not typed. Locations have to use this full form.
    EXPECT_EQ(o.run.readers[0].name, "127.0.0.1:9600");
    EXPECT_EQ(o.run.readers[0].address, "127.0.0.1");
    EXPECT_EQ(o.run.readers[0].port, 9600);
    // One bit for each antenna, the lowest for antenna 1, so the default reads antenna 1 alone.
    EXPECT_EQ(o.run.antennaMask, 0x01);
    EXPECT_FALSE(o.run.tid);
    // Unset, not zero: a limit that was not asked for stays distinct from any number, and a typed
    // 0 is refused as a usage error.
    EXPECT_FALSE(o.run.durationSeconds);
    EXPECT_FALSE(o.records.count);
    EXPECT_EQ(o.records.format, OutputFormat::Csv);
    // An empty output with outputNone false is the state for standard output; "-o -" below leads
    // to the same pair.
    EXPECT_EQ(o.records.output, "");
    EXPECT_FALSE(o.records.outputNone);
    EXPECT_TRUE(o.filter.epcPrefixes.empty());
    EXPECT_FALSE(o.filter.minRssi);
    EXPECT_EQ(o.records.flushMs, 100);
    EXPECT_EQ(o.run.connectTimeout, 5);
    EXPECT_TRUE(o.run.reconnect);
    EXPECT_EQ(o.run.retryMax, 30);
    EXPECT_EQ(o.run.probe, 0);
    EXPECT_EQ(o.presence.moveWindow, 2);
    EXPECT_EQ(o.presence.moveThreshold, 6);
    EXPECT_EQ(o.presence.departAfter, 30);
    EXPECT_FALSE(o.mqtt.enabled);
    // The switches share one expectation, so a failure here does not tell which of them was on.
    EXPECT_FALSE(o.presence.enabled || o.view.enabled || o.discover || o.records.unique ||
                 o.run.quiet);
}

// Each row holds a command line and a check of the fields it should fill. A check looks at what
// its row is about and leaves the other fields to the defaults test. To cover a new option, add a
// row; the loop at the end needs no change.
TEST(LogOptions, GoodCommandLines) {
    struct Case {
        std::vector<std::string> args;
        // An ASSERT inside a check returns from that check only, so the loop goes on with the next
        // row. That is why the sizes are asserted before an element is indexed.
        std::function<void(const LogOptions&)> check;
    };
    const Case cases[] = {
        {{"127.0.0.1", "-a", "1-4", "--tid", "-t", "10", "-o", "reads.csv"},
         [](const LogOptions& o) {
             // Antennas 1 to 4 are bits 0 to 3: 1 + 2 + 4 + 8 = 0x0F.
             EXPECT_EQ(o.run.antennaMask, 0x0F);
             EXPECT_TRUE(o.run.tid);
             EXPECT_EQ(o.run.durationSeconds, 10.0);
             EXPECT_EQ(o.records.output, "reads.csv");
         }},
        {{"--antennas=1,3-5,8", "--duration", "0.25", "-n", "7", "-f", "jsonl", "10.0.0.1"},
         [](const LogOptions& o) {
             // 1 gives 0x01, 3-5 gives 0x04 + 0x08 + 0x10 = 0x1C and 8 gives 0x80, together 0x9D.
             // The row also covers a value joined to its option by "=" and a reader that comes
             // after the options.
             EXPECT_EQ(o.run.antennaMask, 0x9D);
             EXPECT_EQ(o.run.durationSeconds, 0.25);
             EXPECT_EQ(o.records.count, 7u);
             EXPECT_EQ(o.records.format, OutputFormat::Jsonl);
         }},
        {{"dock-1=127.0.0.2:9601", "b_2.x=127.0.0.3", "127.0.0.4:10000", "--format", "text"},
         [](const LogOptions& o) {
             ASSERT_EQ(o.run.readers.size(), 3u);
             EXPECT_EQ(o.run.readers[0].name, "dock-1");
             EXPECT_EQ(o.run.readers[0].port, 9601);
             // Digits, an underscore and a dot are all good in a reader's name, while the bad
             // table refuses one with a space.
             EXPECT_EQ(o.run.readers[1].name, "b_2.x");
             EXPECT_EQ(o.run.readers[1].address, "127.0.0.3");
             // No name before an "=", so the address with the typed port becomes the name.
             EXPECT_EQ(o.run.readers[2].name, "127.0.0.4:10000");
             EXPECT_EQ(o.records.format, OutputFormat::Text);
         }},
        // Readers by host name, IPv6 address and identity; --announced with none given, and
        // a location naming a reader that has yet to announce itself.
        {{"dock-1=reader.local", "[::1]:9601", "mac:02:00:00:52:46:0a", "d2=serial:SN123"},
         [](const LogOptions& o) {
             ASSERT_EQ(o.run.readers.size(), 4u);
             EXPECT_EQ(o.run.readers[0].address, "reader.local");
             // The default name of an IPv6 reader keeps its brackets, which hold the colons of the
             // address apart from that of the port.
             EXPECT_EQ(o.run.readers[1].name, "[::1]:9601");
             // A reader given by MAC is named by the MAC itself, without "mac:" and with its hex
             // digits in upper case: 0a was typed, 0A is kept.
             EXPECT_EQ(o.run.readers[2].name, "02:00:00:52:46:0A");
             EXPECT_EQ(o.run.readers[2].by, ReaderBy::Mac);
             // Only what follows "serial:" is the identity; the d2 before the "=" is the reader's
             // name.
             EXPECT_EQ(o.run.readers[3].identity, "SN123");
             // Giving readers by identity does not switch on the taking of announced ones; that
             // needs its own option.
             EXPECT_FALSE(o.run.announced);
         }},
        {{"--announced", "--events", "--location", "door=SIM-7/1"},
         [](const LogOptions& o) {
             // With --announced an empty list of readers is good, where the same line without it
             // would end in "no READER".
             EXPECT_TRUE(o.run.readers.empty());
             EXPECT_TRUE(o.run.announced);
             // Tells the presence part that readers may still come. Without --announced, a
             // location that names an unknown reader is refused, as the row with door=b/1 in the
             // bad table shows.
             EXPECT_TRUE(o.presence.laterReaders);
             ASSERT_EQ(o.presence.locations.size(), 1u);
             EXPECT_EQ(o.presence.locations[0].members[0].first, "SIM-7");
         }},
        // Hex prefixes of either case, odd lengths kept; a negative number as a value.
        {{"--epc", "e2", "--epc", "30aB5", "--min-rssi", "-60", "127.0.0.1", "--unique"},
         [](const LogOptions& o) {
             // Prefixes are brought to upper case, and 30aB5 stays five digits long: it is not
             // padded to whole bytes.
             EXPECT_EQ(o.filter.epcPrefixes, (std::vector<std::string>{"E2", "30AB5"}));
             // "-60" starts like an option but is taken as the value of --min-rssi.
             EXPECT_EQ(o.filter.minRssi, -60.0);
             EXPECT_TRUE(o.records.unique);
             // The address after the negative number still counts as a reader, so --min-rssi took
             // one argument and no more.
             EXPECT_EQ(o.run.readers.size(), 1u);
         }},
        // GTINs of every length zero-padded to 14 digits; company prefixes as given.
        {{"127.0.0.1", "--gs1", "--gtin", "80614141123458", "--gtin", "96385074", "--gtin",
          "614141123452", "--gtin", "0614141123452", "--company-prefix", "0614141",
          "--company-prefix", "123456789012", "--products", "stock.csv"},
         [](const LogOptions& o) {
             EXPECT_TRUE(o.records.gs1);
             // Eight digits get six zeros in front, twelve get two, thirteen get one. The last two
             // rows of input are thus the same item, and both entries stay in the list: repeats
             // are not merged.
             EXPECT_EQ(o.filter.gtins,
                       (std::vector<std::string>{"80614141123458", "00000096385074",
                                                 "00614141123452", "00614141123452"}));
             // Kept as text, because the length and a leading zero are part of a company prefix:
             // 0614141 must not turn into 614141. The two given here have 7 and 12 digits; the bad
             // table refuses 5 and 13.
             EXPECT_EQ(o.filter.companyPrefixes,
                       (std::vector<std::string>{"0614141", "123456789012"}));
             EXPECT_EQ(o.records.productsFile, "stock.csv");
         }},
        {{"127.0.0.1"},
         [](const LogOptions& o) {
             // The counterpart of the row above: none of this is on unless it was asked for.
             EXPECT_FALSE(o.records.gs1);
             EXPECT_TRUE(o.filter.gtins.empty());
             EXPECT_TRUE(o.filter.companyPrefixes.empty());
             EXPECT_EQ(o.records.productsFile, "");
         }},
        {{"127.0.0.1", "--flush-ms", "0", "--connect-timeout", "0.5", "--no-reconnect",
          "--retry-max", "4", "--probe", "1.5", "--tags", "tags.csv", "-q", "-o", "-"},
         [](const LogOptions& o) {
             // Zero is a good value here, unlike for the timeouts, where the bad table refuses it.
             EXPECT_EQ(o.records.flushMs, 0);
             EXPECT_EQ(o.run.connectTimeout, 0.5);
             EXPECT_FALSE(o.run.reconnect);
             EXPECT_EQ(o.run.retryMax, 4);
             EXPECT_EQ(o.run.probe, 1.5);
             EXPECT_EQ(o.records.tagsFile, "tags.csv");
             EXPECT_TRUE(o.run.quiet);
             // "-" leaves the output as empty as giving no -o at all, so later code has one form
             // of standard output to know.
             EXPECT_EQ(o.records.output, "");
         }},
        {{"--discover"},
         [](const LogOptions& o) {
             EXPECT_TRUE(o.discover);
             EXPECT_TRUE(o.run.readers.empty());
             // Without --duration the parser fills in no time of its own for a discovery; the
             // field stays unset.
             EXPECT_FALSE(o.run.durationSeconds);
         }},
        {{"--discover", "--duration", "2", "--format", "jsonl"},
         [](const LogOptions& o) {
             EXPECT_EQ(o.run.durationSeconds, 2.0);
             EXPECT_EQ(o.records.format, OutputFormat::Jsonl);
         }},
        {{"a=127.0.0.1", "b=127.0.0.2", "--events", "--location", "door=a/1,b/2", "--location",
          "shelf=a/3", "--move-window", "1.5", "--move-threshold", "0", "--depart-after", "4"},
         [](const LogOptions& o) {
             EXPECT_TRUE(o.presence.enabled);
             ASSERT_EQ(o.presence.locations.size(), 2u);
             EXPECT_EQ(o.presence.locations[0].name, "door");
             // Members keep the order in which they were typed, as pairs of reader name and
             // antenna. Reader a also serves the shelf, through antenna 3: a reader may be in
             // several locations, but one antenna of it may not, which the bad table checks with
             // a/1.
             EXPECT_EQ(o.presence.locations[0].members,
                       (std::vector<std::pair<std::string, int>>{{"a", 1}, {"b", 2}}));
             EXPECT_EQ(o.presence.locations[1].name, "shelf");
             EXPECT_EQ(o.presence.moveWindow, 1.5);
             // A threshold of 0 is allowed, while a window or a departure time of 0 is refused.
             EXPECT_EQ(o.presence.moveThreshold, 0);
             EXPECT_EQ(o.presence.departAfter, 4);
         }},
        // A default reader name, with its port, names a location's reader too.
        {{"127.0.0.1", "--events", "--location", "gate=127.0.0.1:9600/8"},
         [](const LogOptions& o) {
             ASSERT_EQ(o.presence.locations.size(), 1u);
             // The name holds dots and a colon, and the slash alone parts it from the antenna.
             EXPECT_EQ(o.presence.locations[0].members[0].first, "127.0.0.1:9600");
             EXPECT_EQ(o.presence.locations[0].members[0].second, 8);
         }},
        {{"127.0.0.1", "--mqtt", "mqtt://127.0.0.1", "-o", "none"},
         [](const LogOptions& o) {
             EXPECT_TRUE(o.mqtt.enabled);
             EXPECT_FALSE(o.mqtt.tls);
             EXPECT_EQ(o.mqtt.host, "127.0.0.1");
             // No port in the URL, so the scheme gives it: 1883 for mqtt, and 8883 for mqtts in a
             // later row.
             EXPECT_EQ(o.mqtt.port, 1883);
             EXPECT_EQ(o.mqtt.prefix, "rfid");
             EXPECT_EQ(o.mqtt.qos, 1);
             EXPECT_EQ(o.mqtt.batchMs, 250);
             EXPECT_EQ(o.mqtt.queueLimit, 1000000u);
             // rfind with position 0 can match only at the start, so a result of 0 means "begins
             // with".
             EXPECT_EQ(o.mqtt.clientId.rfind("rfid-log-", 0), 0u);
             // The process id in the default client id keeps two processes on one host apart. A
             // broker drops an older connection when a new one comes with the same id, so equal
             // ids would push each other out.
             EXPECT_NE(o.mqtt.clientId.find("-" + std::to_string(getpid())), std::string::npos);
             // "none" sets its own flag and leaves the output name empty, which alone would read
             // as standard output. Code that opens the output therefore has to look at the flag
             // first. It is accepted here because --mqtt gives the records another way out.
             EXPECT_TRUE(o.records.outputNone);
             EXPECT_EQ(o.records.output, "");
         }},
        {{"127.0.0.1",
          "--mqtt",
          "mqtts://broker.local:18883",
          "--mqtt-prefix",
          "site/a",
          "--mqtt-qos",
          "0",
          "--mqtt-client-id",
          "gw-7",
          "--mqtt-batch-ms",
          "0",
          "--events",
          "--mqtt-no-reads",
          "--mqtt-queue",
          "10",
          "--mqtt-user",
          "u",
          "--mqtt-password-file",
          "pw",
          "--mqtt-cafile",
          "ca.pem",
          "--mqtt-cert",
          "c.pem",
          "--mqtt-key",
          "k.pem"},
         [](const LogOptions& o) {
             // The scheme alone turns TLS on. The row takes it because --mqtt-cafile is refused
             // with a plain mqtt URL, and the certificate and the key are refused one without the
             // other.
             EXPECT_TRUE(o.mqtt.tls);
             EXPECT_EQ(o.mqtt.host, "broker.local");
             EXPECT_EQ(o.mqtt.port, 18883);
             EXPECT_EQ(o.mqtt.prefix, "site/a");
             EXPECT_EQ(o.mqtt.qos, 0);
             EXPECT_EQ(o.mqtt.clientId, "gw-7");
             EXPECT_EQ(o.mqtt.batchMs, 0);
             // This switch stands in the same row as --events because it is refused without it.
             EXPECT_TRUE(o.mqtt.noReads);
             EXPECT_EQ(o.mqtt.queueLimit, 10u);
             EXPECT_EQ(o.mqtt.user, "u");
             // Only the name of the file is kept in the options. The password itself has no
             // option, as the last row of the bad table shows.
             EXPECT_EQ(o.mqtt.passwordFile, "pw");
             EXPECT_EQ(o.mqtt.caFile, "ca.pem");
             EXPECT_EQ(o.mqtt.certFile, "c.pem");
             EXPECT_EQ(o.mqtt.keyFile, "k.pem");
         }},
        // Names that only a broker's topics would bend.
        {{"events=127.0.0.1", "gateway=127.0.0.2"},
         [](const LogOptions& o) {
             // The same two names are refused as soon as --mqtt is given, so this row must stay
             // without it.
             ASSERT_EQ(o.run.readers.size(), 2u);
             EXPECT_EQ(o.run.readers[0].name, "events");
             EXPECT_EQ(o.run.readers[1].name, "gateway");
         }},
        {{"127.0.0.1", "--mqtt", "mqtts://[::1]"},
         [](const LogOptions& o) {
             // The brackets belong to the URL's notation and are gone from the host, whereas a
             // reader's default name keeps them.
             EXPECT_EQ(o.mqtt.host, "::1");
             EXPECT_EQ(o.mqtt.port, 8883);
         }},
        {{"127.0.0.1", "--view", "-o", "none"},
         [](const LogOptions& o) {
             EXPECT_TRUE(o.view.enabled);
             // The live view is enough for "-o none" to be accepted; with no other use for the
             // reads it is a usage error.
             EXPECT_TRUE(o.records.outputNone);
         }},
        // Only a port: loopback, where no token is asked for.
        {{"127.0.0.1", "--http", "8080", "-o", "none", "--depart-after", "12"},
         [](const LogOptions& o) {
             EXPECT_TRUE(o.web.enabled);
             EXPECT_EQ(o.web.address, "127.0.0.1");
             EXPECT_EQ(o.web.port, 8080);
             EXPECT_TRUE(o.web.tokenFile.empty());
             EXPECT_FALSE(o.web.noAuth);
             EXPECT_EQ(o.web.maxClients, 64u);
             // One option fills two places: the web part gets its own copy of the departure time,
             // also when --events is not given. The defaults test reads the copy in the presence
             // part.
             EXPECT_EQ(o.web.departAfter, 12);
             EXPECT_TRUE(o.records.outputNone);
         }},
        {{"127.0.0.1", "--http", "0.0.0.0:80", "--http-token-file", "t", "--http-cert", "c",
          "--http-key", "k", "--http-max-clients", "3"},
         [](const LogOptions& o) {
             // An address that other machines can reach is accepted here because a token file is
             // named.
             EXPECT_EQ(o.web.address, "0.0.0.0");
             EXPECT_EQ(o.web.port, 80);
             EXPECT_EQ(o.web.tokenFile, "t");
             EXPECT_EQ(o.web.certFile, "c");
             EXPECT_EQ(o.web.keyFile, "k");
             EXPECT_EQ(o.web.maxClients, 3u);
         }},
        {{"127.0.0.1", "--http", "[::]:8443", "--http-no-auth"},
         [](const LogOptions& o) {
             EXPECT_EQ(o.web.address, "::");
             EXPECT_EQ(o.web.port, 8443);
             // The other way to be accepted off loopback: --http-no-auth says outright that no
             // token is wanted. Giving it together with a token file is refused.
             EXPECT_TRUE(o.web.noAuth);
         }},
        {{"127.0.0.1", "--http", "[::1]:8080"},
         [](const LogOptions& o) { EXPECT_EQ(o.web.address, "::1"); }},
        {{"127.0.0.1", "--http", "127.0.0.9:8080"},
         [](const LogOptions& o) { EXPECT_EQ(o.web.address, "127.0.0.9"); }},
    };
    // Shared by all rows: parse into fresh options, demand a clean outcome, then run the row's own
    // check.
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.args));
        // Made anew for each row, so no value from an earlier command line can satisfy a later
        // check.
        LogOptions o;
        const ParseOutcome outcome = parse(c.args, o);
        // The ASSERT leaves the whole test, so after one refused row the rows behind it are not
        // tried. The parser's message is printed with it and tells why the row was refused.
        ASSERT_TRUE(outcome.run) << outcome.err;
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.err, "");
        c.check(o);
    }
}

// Each row is a command line with one thing wrong and a piece of the message it must give. The
// loop adds what holds for all of them: status 2, nothing on standard output, and one short line
// on standard error.
TEST(LogOptions, BadCommandLinesAreUsageErrorsNamingTheProblem) {
    struct Case {
        std::vector<std::string> args;
        const char* named;  // the message must contain this
    };
    // The pieces are matched as substrings, so a short one such as "--epc" only shows which option
    // is blamed. The GTIN rows go further: for 80614141123457 the digits before the last, weighted
    // 3, 1, 3 and so on, sum to 102, and 8 more make 110, the next multiple of ten. So the check
    // digit has to be 8 and the 7 is refused. In the antenna rows a list such as 4-2 is quoted as
    // typed, while a number out of range is named by itself.
    const Case cases[] = {
        {{}, "no READER"},
        {{"-t", "5"}, "no READER"},
        {{"127.0.0.1", "--bogus"}, "--bogus"},
        {{"127.0.0.1", "127.0.0.1"}, "127.0.0.1:9600 is taken twice"},
        {{"a=127.0.0.1", "a=127.0.0.2"}, "a is taken twice"},
        {{"1.2.3"}, "'1.2.3' is not an IPv4 address"},
        {{"256.1.1.1"}, "'256.1.1.1' is not an IPv4 address"},
        {{"[fd00::1"}, "'[fd00::1' has no ']'"},
        {{"fd00::1"}, "an IPv6 address goes in brackets, as in [fd00::1]:9600"},
        {{"dock-1=mac:ZZ"}, "'ZZ' is no MAC such as AA:BB:CC:DD:EE:FF"},
        {{"dock-1=serial:"}, "an empty serial after serial:"},
        {{"reader..local"}, "'reader..local' is no host name"},
        {{"127.0.0.1:0"}, "'0' is not a port"},
        {{"127.0.0.1:65536"}, "'65536' is not a port"},
        {{"127.0.0.1:"}, "'' is not a port"},
        {{"dock 1=127.0.0.1"}, "'dock 1' is no reader name"},
        {{"=127.0.0.1"}, "an empty reader name"},
        {{"--announced", "--discover"}, "--announced: cannot be used with --discover"},
        {{"127.0.0.1", "-a", "9"}, "--antennas: 9 is not an antenna 1-8"},
        {{"127.0.0.1", "-a", "0"}, "--antennas: 0 is not an antenna 1-8"},
        {{"127.0.0.1", "-a", ""}, "--antennas"},
        {{"127.0.0.1", "-a", "1,,2"}, "--antennas"},
        {{"127.0.0.1", "-a", "4-2"}, "--antennas: '4-2'"},
        {{"127.0.0.1", "-a", "x"}, "--antennas: 'x'"},
        {{"127.0.0.1", "--gtin", "80614141123457"},
         "--gtin: '80614141123457': wrong GTIN check digit 7, expected 8"},
        {{"127.0.0.1", "--gtin", "8061414112345"}, "--gtin: '8061414112345': wrong GTIN check"},
        {{"127.0.0.1", "--gtin", "123456789"}, "--gtin: '123456789': a GTIN has 8, 12, 13 or 14"},
        {{"127.0.0.1", "--gtin", "8061414112345x"}, "--gtin: '8061414112345x': a GTIN holds only"},
        {{"127.0.0.1", "--gtin", ""}, "--gtin"},
        {{"127.0.0.1", "--company-prefix", "12345"}, "--company-prefix: '12345' is not a GS1"},
        {{"127.0.0.1", "--company-prefix", "1234567890123"}, "--company-prefix: '1234567890123'"},
        {{"127.0.0.1", "--company-prefix", "06141a1"}, "--company-prefix: '06141a1'"},
        {{"127.0.0.1", "--products", ""}, "--products: an empty file name"},
        {{"--discover", "--gs1"}, "--gs1: cannot be used with --discover"},
        {{"127.0.0.1", "-t", "-1"}, "--duration: -1"},
        {{"127.0.0.1", "-t", "0"}, "--duration: 0"},
        {{"127.0.0.1", "-t", "nan"}, "--duration: 'nan' is not a number"},
        {{"127.0.0.1", "-t", "1e999"}, "--duration"},
        // Seconds are bounded (1e9), so that no clock arithmetic can overflow.
        {{"127.0.0.1", "-t", "1e10"}, "--duration: 1e10 is more than 1000000000"},
        {{"127.0.0.1", "--probe", "1e10"}, "--probe: 1e10 is more than"},
        {{"127.0.0.1", "--connect-timeout", "1e10"}, "--connect-timeout: 1e10 is more than"},
        {{"127.0.0.1", "--retry-max", "1e10"}, "--retry-max: 1e10 is more than"},
        {{"127.0.0.1", "--events", "--move-window", "1e10"}, "--move-window: 1e10 is more than"},
        {{"127.0.0.1", "--events", "--depart-after", "1e10"}, "--depart-after: 1e10 is more"},
        {{"127.0.0.1", "-n", "99999999999999999999999"},
         "--count: 99999999999999999999999 is out of range"},
        {{"127.0.0.1", "-t", "1", "-t", "2"}, "--duration"},
        {{"127.0.0.1", "-n", "0"}, "--count: 0"},
        {{"127.0.0.1", "-n", "-3"}, "--count"},
        {{"127.0.0.1", "-n", "1.5"}, "--count: '1.5'"},
        {{"127.0.0.1", "-f", "xml"}, "--format: 'xml'"},
        {{"127.0.0.1", "-o", ""}, "--output"},
        {{"127.0.0.1", "-o", "none"}, "--output none"},
        {{"127.0.0.1", "--epc", "E2G0"}, "--epc: 'E2G0'"},
        {{"127.0.0.1", "--epc", ""}, "--epc"},
        {{"127.0.0.1", "--min-rssi", "loud"}, "--min-rssi: 'loud'"},
        {{"127.0.0.1", "--flush-ms", "-1"}, "--flush-ms"},
        {{"127.0.0.1", "--connect-timeout", "0"}, "--connect-timeout"},
        {{"127.0.0.1", "--retry-max", "0.5"}, "--retry-max"},
        {{"127.0.0.1", "--probe", "-1"}, "--probe"},
        {{"127.0.0.1", "--probe", "0.05"}, "--probe: 0.05 must be 0 (off) or at least 0.1"},
        {{"127.0.0.1", "--tags", ""}, "--tags"},
        {{"--discover", "127.0.0.1"}, "--discover: takes no READER"},
        {{"--discover", "--tid"}, "--tid: cannot be used with --discover"},
        {{"--discover", "--duration", "0"}, "--duration"},
        {{"127.0.0.1", "--location", "door=127.0.0.1:9600/1"}, "--location: needs --events"},
        {{"127.0.0.1", "--move-window", "3"}, "--move-window: needs --events"},
        {{"a=127.0.0.1", "--events", "--location", "door=b/1"}, "'b' is not one of the readers"},
        {{"a=127.0.0.1", "--events", "--location", "door=a/9"}, "'9' in 'a/9'"},
        {{"a=127.0.0.1", "--events", "--location", "door=a/0"}, "'0' in 'a/0'"},
        {{"a=127.0.0.1", "--events", "--location", "door=a"}, "'a' is not READER/ANT"},
        {{"a=127.0.0.1", "--events", "--location", "a/1"}, "--location"},
        {{"a=127.0.0.1", "--events", "--location", "d=a/1", "--location", "d=a/2"},
         "d is taken twice"},
        {{"a=127.0.0.1", "--events", "--location", "d=a/1", "--location", "e=a/1"},
         "a/1 is in two locations"},
        {{"127.0.0.1", "--events", "--move-window", "0"}, "--move-window"},
        {{"127.0.0.1", "--events", "--depart-after", "0"}, "--depart-after"},
        {{"127.0.0.1", "--mqtt", "http://127.0.0.1"}, "--mqtt: 'http://127.0.0.1'"},
        {{"127.0.0.1", "--mqtt", "mqtt://"}, "--mqtt: 'mqtt://'"},
        {{"127.0.0.1", "--mqtt", "mqtt://h:0"}, "--mqtt port"},
        {{"127.0.0.1", "--mqtt", "mqtt://h:x"}, "--mqtt port"},
        {{"127.0.0.1", "--mqtt", "mqtt://h/topic"}, "--mqtt"},
        {{"127.0.0.1", "--mqtt-qos", "1"}, "--mqtt-qos: needs --mqtt"},
        {{"127.0.0.1", "--mqtt-user", "u"}, "--mqtt-user: needs --mqtt"},
        {{"127.0.0.1", "--mqtt", "mqtt://h", "--mqtt-qos", "2"}, "--mqtt-qos: 2"},
        {{"127.0.0.1", "--mqtt", "mqtt://h", "--mqtt-batch-ms", "-5"}, "--mqtt-batch-ms"},
        {{"127.0.0.1", "--mqtt", "mqtt://h", "--mqtt-queue", "0"}, "--mqtt-queue"},
        {{"127.0.0.1", "--mqtt", "mqtt://h", "--mqtt-prefix", "a/#"}, "--mqtt-prefix"},
        // Topics cannot be bent: no wildcard and no empty level in the prefix or the client
        // id, and no reader named like the events' or the gateway's own level.
        {{"127.0.0.1", "--mqtt", "mqtt://h", "--mqtt-prefix", "/rfid"}, "--mqtt-prefix: '/rfid'"},
        {{"127.0.0.1", "--mqtt", "mqtt://h", "--mqtt-prefix", "rfid/"}, "--mqtt-prefix: 'rfid/'"},
        {{"127.0.0.1", "--mqtt", "mqtt://h", "--mqtt-prefix", "a//b"}, "--mqtt-prefix: 'a//b'"},
        {{"127.0.0.1", "--mqtt", "mqtt://h", "--mqtt-prefix", "a/+/b"}, "--mqtt-prefix: 'a/+/b'"},
        {{"127.0.0.1", "--mqtt", "mqtt://h", "--mqtt-client-id", ""}, "--mqtt-client-id"},
        {{"127.0.0.1", "--mqtt", "mqtt://h", "--mqtt-client-id", "gw/1"},
         "--mqtt-client-id: 'gw/1'"},
        {{"127.0.0.1", "--mqtt", "mqtt://h", "--mqtt-client-id", "gw+"}, "--mqtt-client-id: 'gw+'"},
        {{"127.0.0.1", "--mqtt", "mqtt://h", "--mqtt-client-id", "#"}, "--mqtt-client-id: '#'"},
        {{"events=127.0.0.1", "--mqtt", "mqtt://h"}, "READER events: the name is taken"},
        {{"a=127.0.0.1", "gateway=127.0.0.2", "--mqtt", "mqtt://h"},
         "READER gateway: the name is taken with --mqtt: PREFIX/gateway/ holds the gateway's"},
        {{"127.0.0.1", "--mqtt", "mqtt://h", "--mqtt-no-reads"}, "--mqtt-no-reads: needs --events"},
        {{"127.0.0.1", "--mqtt", "mqtts://h", "--mqtt-cert", "c"}, "--mqtt-cert: needs --mqtt-key"},
        {{"127.0.0.1", "--mqtt", "mqtts://h", "--mqtt-key", "k"}, "--mqtt-key: needs --mqtt-cert"},
        {{"127.0.0.1", "--mqtt", "mqtt://h", "--mqtt-cafile", "ca"},
         "--mqtt-cafile: needs an mqtts"},
        {{"127.0.0.1", "--http", "0"}, "--http port: 0 is not in 1..65535"},
        {{"127.0.0.1", "--http", "localhost:80"}, "--http: 'localhost:80' is not [ADDR:]PORT"},
        {{"127.0.0.1", "--http", "[::1]"}, "--http: '[::1]' is not [ADDR:]PORT"},
        {{"127.0.0.1", "--http", "::1:80"}, "--http: '::1:80' is not [ADDR:]PORT"},
        {{"127.0.0.1", "--http-no-auth"}, "--http-no-auth: needs --http"},
        {{"127.0.0.1", "--http-token-file", "t"}, "--http-token-file: needs --http"},
        // Off loopback the token is asked for unless its absence is asked for in so many words.
        {{"127.0.0.1", "--http", "0.0.0.0:80"},
         "--http: 0.0.0.0 can be reached from other machines: give --http-token-file"},
        {{"127.0.0.1", "--http", "[::]:80"}, "--http: :: can be reached from other machines"},
        {{"127.0.0.1", "--http", "80", "--http-no-auth", "--http-token-file", "t"},
         "--http-no-auth: cannot be used with --http-token-file"},
        {{"127.0.0.1", "--http", "80", "--http-cert", "c"}, "--http-cert: needs --http-key"},
        {{"127.0.0.1", "--http", "80", "--http-key", "k"}, "--http-key: needs --http-cert"},
        {{"127.0.0.1", "--http", "80", "--http-max-clients", "0"}, "--http-max-clients: 0"},
        {{"--discover", "--http", "80"}, "--http: cannot be used with --discover"},
        // No option takes the password itself.
        {{"127.0.0.1", "--mqtt", "mqtt://h", "--mqtt-password", "secret"}, "--mqtt-password"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.args));
        // The fields are not looked at afterwards: what a refused command line leaves in them is
        // not part of this test.
        LogOptions o;
        const ParseOutcome outcome = parse(c.args, o);
        EXPECT_FALSE(outcome.run);
        // Status 2 marks a usage error; help and version, which do not run either, give 0.
        EXPECT_EQ(outcome.status, 2);
        // Standard output is where records go by default, so a refusal must not put text there.
        EXPECT_EQ(outcome.out, "");
        EXPECT_NE(outcome.err.find(c.named), std::string::npos) << outcome.err;
        // One short line that starts with the program's name and points to --help.
        EXPECT_EQ(outcome.err.rfind("rfid-log: ", 0), 0u) << outcome.err;
        // The first newline must also be the last character, which means exactly one line, ended.
        // Empty text would pass this comparison, since npos equals 0 - 1 in an unsigned size, but
        // the check on the program's name has then failed already.
        EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << outcome.err;
        EXPECT_NE(outcome.err.find("--help"), std::string::npos) << outcome.err;
        // Keeps the message short even though many of them repeat the user's argument.
        EXPECT_LT(outcome.err.size(), 160u) << outcome.err;
    }
}

// Every bounded value at its exact bounds, accepted, and the next value past each, refused.
TEST(LogOptions, EveryBoundIsAcceptedAndTheNextValuePastItRefused) {
    // The text is what gets typed. The number is kept apart from it so that the value is compared
    // with a literal and not with a second parse of the same text.
    struct Edge {
        std::string text;
        std::optional<double> value;  // what it gives; none: refused
    };
    // One bounded option: how to build its command line around a text, how to read the result
    // back, and which texts to try. The kinds of edges that several options share are named once
    // below and reused.
    struct Bound {
        const char* named;  // what a refusal names
        std::function<std::vector<std::string>(const std::string&)> args;
        // Brings ints, unsigned counts and optionals to double so that one loop can compare them.
        // For an optional, the fallback is a number that none of its accepted edges expects, so a
        // field left unset fails the comparison.
        std::function<double(const LogOptions&)> value;
        std::vector<Edge> edges;
    };
    const auto option = [](std::vector<std::string> before) {
        return [before](const std::string& text) {
            std::vector<std::string> args = before;
            args.push_back(text);
            return args;
        };
    };
    constexpr double kMaxSeconds = 1e9;
    // More than 0 and up to 1e9, the upper end included. A double still tells 1000000000.001 from
    // 1e9, so the refusal just past the bound is a real test.
    const std::vector<Edge> positiveSeconds = {{"0", std::nullopt},
                                               {"-0.000001", std::nullopt},
                                               {"0.000001", 0.000001},
                                               {"1000000000", kMaxSeconds},
                                               {"1000000000.001", std::nullopt}};
    // Port 0 is refused too, although it fits into 16 bits.
    const std::vector<Edge> port = {
        {"0", std::nullopt}, {"1", 1}, {"65535", 65535}, {"65536", std::nullopt}};
    const std::vector<Edge> antenna = {
        {"0", std::nullopt}, {"1", 1}, {"8", 8}, {"9", std::nullopt}};
    // From 0 to the largest 32-bit int, 2147483647. The next number no longer fits and must be
    // refused, not wrapped to a negative one.
    const std::vector<Edge> milliseconds = {
        {"-1", std::nullopt}, {"0", 0}, {"2147483647", 2147483647}, {"2147483648", std::nullopt}};
    // The upper end is 2^64 - 1, which a double cannot hold: the literal and the value read back
    // both round to 2^64, and so they compare equal. That comparison cannot vouch for the last
    // digits; the refusal of 18446744073709551616, one past the end, is the exact part.
    const std::vector<Edge> atLeastOne = {{"0", std::nullopt},
                                          {"1", 1},
                                          {"18446744073709551615", 18446744073709551615.0},
                                          {"18446744073709551616", std::nullopt}};
    // To add a bounded option, add an entry here with the text that its refusal must contain. The
    // antenna number is read back from the mask as the place of its single bit: antenna 8 gives
    // 0x80, whose log2 is 7, and 7 + 1 = 8. --duration stands here twice, since it is also taken
    // with --discover.
    const Bound bounds[] = {
        {"is not a port 1-65535",
         [](const std::string& t) { return std::vector<std::string>{"127.0.0.1:" + t}; },
         [](const LogOptions& o) { return o.run.readers.at(0).port; }, port},
        {"--antennas", option({"127.0.0.1", "-a"}),
         [](const LogOptions& o) { return std::log2(o.run.antennaMask) + 1; }, antenna},
        {"--location",
         [](const std::string& t) {
             // The edge text is glued to the reader's name here, so option() does not fit. With
             // antennas 1-8 all in use, the location's own range is what decides.
             return std::vector<std::string>{"a=127.0.0.1", "--events",   "-a",
                                             "1-8",         "--location", "d=a/" + t};
         },
         [](const LogOptions& o) { return o.presence.locations.at(0).members.at(0).second; },
         antenna},
        {"--duration", option({"127.0.0.1", "-t"}),
         [](const LogOptions& o) { return o.run.durationSeconds.value_or(-1); }, positiveSeconds},
        {"--duration", option({"--discover", "-t"}),
         [](const LogOptions& o) { return o.run.durationSeconds.value_or(-1); }, positiveSeconds},
        {"--count", option({"127.0.0.1", "-n"}),
         [](const LogOptions& o) { return static_cast<double>(o.records.count.value_or(0)); },
         atLeastOne},
        {"--flush-ms", option({"127.0.0.1", "--flush-ms"}),
         [](const LogOptions& o) { return o.records.flushMs; }, milliseconds},
        {"--connect-timeout", option({"127.0.0.1", "--connect-timeout"}),
         [](const LogOptions& o) { return o.run.connectTimeout; }, positiveSeconds},
        {"--retry-max",
         option({"127.0.0.1", "--retry-max"}),
         [](const LogOptions& o) { return o.run.retryMax; },
         {{"0.999999", std::nullopt},
          {"1", 1},
          {"1000000000", kMaxSeconds},
          {"1000000000.001", std::nullopt}}},
        // 0 is off; otherwise at least 0.1.
        {"--probe",
         option({"127.0.0.1", "--probe"}),
         [](const LogOptions& o) { return o.run.probe; },
         {{"-0.000001", std::nullopt},
          {"0", 0},
          {"0.000001", std::nullopt},
          {"0.099999", std::nullopt},
          {"0.1", 0.1},
          {"1000000000", kMaxSeconds},
          {"1000000000.001", std::nullopt}}},
        {"--move-window", option({"127.0.0.1", "--events", "--move-window"}),
         [](const LogOptions& o) { return o.presence.moveWindow; }, positiveSeconds},
        {"--depart-after", option({"127.0.0.1", "--depart-after"}),
         [](const LogOptions& o) { return o.presence.departAfter; }, positiveSeconds},
        // No upper bound but the largest finite number.
        {"--move-threshold",
         option({"127.0.0.1", "--events", "--move-threshold"}),
         [](const LogOptions& o) { return o.presence.moveThreshold; },
         {{"-0.000001", std::nullopt}, {"0", 0}, {"1e308", 1e308}, {"1e309", std::nullopt}}},
        {"--min-rssi",
         option({"127.0.0.1", "--min-rssi"}),
         [](const LogOptions& o) { return o.filter.minRssi.value_or(0); },
         {{"-1e309", std::nullopt}, {"-1e308", -1e308}, {"1e308", 1e308}, {"1e309", std::nullopt}}},
        {"--mqtt port",
         [](const std::string& t) {
             return std::vector<std::string>{"127.0.0.1", "--mqtt", "mqtt://h:" + t};
         },
         [](const LogOptions& o) { return o.mqtt.port; }, port},
        {"--mqtt port",
         [](const std::string& t) {
             // The port follows the closing bracket, so the colons inside the IPv6 address must
             // not be taken for its start.
             return std::vector<std::string>{"127.0.0.1", "--mqtt", "mqtts://[::1]:" + t};
         },
         [](const LogOptions& o) { return o.mqtt.port; }, port},
        {"--mqtt-qos",
         option({"127.0.0.1", "--mqtt", "mqtt://h", "--mqtt-qos"}),
         [](const LogOptions& o) { return o.mqtt.qos; },
         {{"-1", std::nullopt}, {"0", 0}, {"1", 1}, {"2", std::nullopt}}},
        {"--mqtt-batch-ms", option({"127.0.0.1", "--mqtt", "mqtt://h", "--mqtt-batch-ms"}),
         [](const LogOptions& o) { return o.mqtt.batchMs; }, milliseconds},
        {"--mqtt-queue", option({"127.0.0.1", "--mqtt", "mqtt://h", "--mqtt-queue"}),
         [](const LogOptions& o) { return static_cast<double>(o.mqtt.queueLimit); }, atLeastOne},
    };
    // Each edge gets its own parse. An accepted edge must give the exact number, a refused one
    // must end in status 2 and name its option.
    for (const Bound& bound : bounds) {
        for (const Edge& edge : bound.edges) {
            const std::vector<std::string> args = bound.args(edge.text);
            SCOPED_TRACE(joined(args));
            LogOptions o;
            const ParseOutcome outcome = parse(args, o);
            if (edge.value) {
                // Stops the test at the first edge wrongly refused, before the reader of the value
                // can index lists that a refused command line may have left empty.
                ASSERT_TRUE(outcome.run) << outcome.err;
                // Exact equality of doubles is meant: a text such as 0.000001 has to be read to
                // the very double that the compiler makes of the same literal.
                EXPECT_EQ(bound.value(o), *edge.value);
            } else {
                EXPECT_FALSE(outcome.run);
                EXPECT_EQ(outcome.status, 2);
                EXPECT_NE(outcome.err.find(bound.named), std::string::npos) << outcome.err;
            }
        }
    }
}

// Help ends the program without a run but is no error, hence status 0 and text on standard output
// only. An option added to the parser has to be added to the names below by hand, or its missing
// help goes unnoticed.
TEST(LogOptions, HelpListsEveryOptionWithItsDefault) {
    LogOptions o;
    const ParseOutcome outcome = parse({"--help"}, o);
    EXPECT_FALSE(outcome.run);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    for (const char* name : {"--antennas",
                             "--tid",
                             "--duration",
                             "--count",
                             "--format",
                             "--output",
                             "--epc",
                             "--min-rssi",
                             "--unique",
                             "--flush-ms",
                             "--connect-timeout",
                             "--no-reconnect",
                             "--retry-max",
                             "--probe",
                             "--tags",
                             "--quiet",
                             "--discover",
                             "--help",
                             "--version",
                             "--events",
                             "--location",
                             "--move-window",
                             "--move-threshold",
                             "--depart-after",
                             "--mqtt",
                             "--mqtt-prefix",
                             "--mqtt-qos",
                             "--mqtt-client-id",
                             "--mqtt-batch-ms",
                             "--mqtt-no-reads",
                             "--mqtt-queue",
                             "--mqtt-user",
                             "--mqtt-password-file",
                             "--mqtt-cafile",
                             "--mqtt-cert",
                             "--mqtt-key",
                             "--view",
                             "--http",
                             "--http-token-file",
                             "--http-no-auth",
                             "--http-cert",
                             "--http-key",
                             "--http-max-clients",

                             "--gs1",
                             "--gtin",
                             "--company-prefix",
                             "--products"}) {
        // The space behind the name matters: without it "--mqtt" would be found inside
        // "--mqtt-prefix" and "--http" inside "--http-cert", and a missing entry would not show.
        // The help must therefore put a space after each name in the list.
        EXPECT_NE(outcome.out.find(std::string(name) + " "), std::string::npos) << name;
    }
    // These pin the form NAME VALUE=DEFAULT, so that the help shows the defaults that the defaults
    // tests expect from the parser.
    for (const char* withDefault :
         {"--antennas LIST=1", "--format csv|jsonl|text=csv", "--flush-ms MS=100",
          "--connect-timeout S=5", "--retry-max S=30", "--probe S=0", "--move-window S=2",
          "--move-threshold DB=6", "--depart-after S=30", "--mqtt-prefix TEXT=rfid",
          "--mqtt-qos 0|1=1", "--mqtt-batch-ms MS=250", "--mqtt-queue N=1000000",
          "--http-max-clients N=64"}) {
        EXPECT_NE(outcome.out.find(withDefault), std::string::npos) << withDefault;
    }
}

// Two command lines in a row: a bare --post for the defaults, then one that sets the other options
// to values unlike those defaults.
TEST(LogOptions, PostTakesAUrlAndItsOptions) {
    LogOptions o;
    ParseOutcome outcome = parse({"127.0.0.1", "--post", "http://127.0.0.1:8000/reads"}, o);
    ASSERT_TRUE(outcome.run) << outcome.err;
    EXPECT_TRUE(o.post.enabled);
    EXPECT_EQ(o.post.url, "http://127.0.0.1:8000/reads");
    EXPECT_EQ(o.post.batchMs, 1000);
    // 1048576 is 1024 * 1024, the batch limit in bytes, and it stands beside a limit in time.
    EXPECT_EQ(o.post.batchBytes, 1048576u);
    EXPECT_FALSE(o.post.gzip);
    EXPECT_EQ(o.post.timeoutSeconds, 10);
    EXPECT_EQ(o.post.queueLimit, 1000000u);
    // Built in the same way as the broker client id, and filled in here without any --mqtt.
    EXPECT_EQ(o.post.clientId.rfind("rfid-log-", 0), 0u);
    EXPECT_NE(o.post.clientId.find("-" + std::to_string(getpid())), std::string::npos);

    // This parse goes into the same options object as the first, so values from before are still
    // in it. The expectations that follow hold only because each of them differs from what the
    // first parse left behind.
    outcome = parse({"127.0.0.1",
                     "-o",
                     "none",
                     "--post",
                     "https://collector.example/in?site=4",
                     "--post-batch-ms",
                     "0",
                     "--post-batch-bytes",
                     "4096",
                     "--post-gzip",
                     "--post-timeout",
                     "2.5",
                     "--post-queue",
                     "7",
                     "--post-header",
                     "X-Site: 4",
                     "--post-header",
                     "X-Line:a",
                     "--post-header-file",
                     "secret.txt",
                     "--post-cafile",
                     "ca.pem",
                     "--post-cert",
                     "c.pem",
                     "--post-key",
                     "k.pem",
                     "--mqtt",
                     "mqtt://h",
                     "--mqtt-client-id",
                     "gw-7"},
                    o);
    ASSERT_TRUE(outcome.run) << outcome.err;
    EXPECT_EQ(o.post.batchMs, 0);
    EXPECT_EQ(o.post.batchBytes, 4096u);
    EXPECT_TRUE(o.post.gzip);
    EXPECT_EQ(o.post.timeoutSeconds, 2.5);
    EXPECT_EQ(o.post.queueLimit, 7u);
    // Repeated headers add up in the order given, and each is kept as typed: "X-Line:a", without a
    // space after the colon, is accepted and not rewritten.
    EXPECT_EQ(o.post.headers, (std::vector<std::string>{"X-Site: 4", "X-Line:a"}));
    // Only names of files are stored. The test creates none of them, so the parser must not depend
    // on reading them.
    EXPECT_EQ(o.post.headerFile, "secret.txt");
    EXPECT_EQ(o.post.caFile, "ca.pem");
    EXPECT_EQ(o.post.certFile, "c.pem");
    EXPECT_EQ(o.post.keyFile, "k.pem");
    EXPECT_EQ(o.post.clientId, "gw-7");  // the gateway's id is its broker client id
}

// Headers and URLs can carry secrets, and usage errors may end up in logs. The word TOPSECRET
// stands wherever a user could have typed one, and no message may contain it.
TEST(LogOptions, BadPostOptionsAreUsageErrorsThatRepeatNoHeader) {
    struct Case {
        std::vector<std::string> args;
        const char* named;
    };
    // Plain http on purpose: the row with --post-cafile is refused because of it.
    const std::string url = "http://127.0.0.1/in";
    // A refused header is told by its place, "the 1st" or "the 2nd", and at most by its name,
    // never by its value. A header without a colon has no name that could be told apart from a
    // secret, so only the place is given. Header names do not depend on case, and x-batch-id is
    // refused in lower case too.
    const Case cases[] = {
        {{"127.0.0.1", "--post-gzip"}, "--post-gzip: needs --post"},
        {{"127.0.0.1", "--post-header-file", "f"}, "--post-header-file: needs --post"},
        {{"127.0.0.1", "--post", "ftp://h/in"}, "--post: 'ftp://h/in' is not http://"},
        {{"127.0.0.1", "--post", "http://"}, "--post: 'http://' is not http://"},
        {{"127.0.0.1", "--post", "http://u:TOPSECRET@h/in"}, "--post: a login in the URL"},
        {{"127.0.0.1", "--post", url, "--post-batch-bytes", "0"}, "--post-batch-bytes: 0 is not"},
        {{"127.0.0.1", "--post", url, "--post-timeout", "0"}, "--post-timeout: 0 must be more"},
        {{"127.0.0.1", "--post", url, "--post-queue", "0"}, "--post-queue: 0 must be at least 1"},
        {{"127.0.0.1", "--post", url, "--post-header", "X-A: 1", "--post-header", "TOPSECRET"},
         "--post-header: the 2nd is not 'Name: value'"},
        {{"127.0.0.1", "--post", url, "--post-header", "Authorization: Bearer TOPSECRET"},
         "the 1st sets Authorization, a secret: give it in --post-header-file"},
        {{"127.0.0.1", "--post", url, "--post-header", "x-batch-id: TOPSECRET"},
         "the 1st sets x-batch-id, which rfid-log sets"},
        {{"127.0.0.1", "--post", url, "--post-cert", "c"}, "--post-cert: needs --post-key"},
        {{"127.0.0.1", "--post", url, "--post-cafile", "ca"}, "--post-cafile: needs an https"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.args));
        LogOptions o;
        const ParseOutcome outcome = parse(c.args, o);
        EXPECT_FALSE(outcome.run);
        EXPECT_EQ(outcome.status, 2);
        EXPECT_NE(outcome.err.find(c.named), std::string::npos) << outcome.err;
        // Holds for every row, also for those without the marker, so a new row that contains it is
        // covered at once.
        EXPECT_EQ(outcome.err.find("TOPSECRET"), std::string::npos) << outcome.err;
        EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << outcome.err;
    }
}

// Here the placeholder is part of the text looked for, and the default where there is one. An
// option without "=" in this list, such as --post-cert, has no default for the help to show.
TEST(LogOptions, HelpListsThePostOptions) {
    LogOptions o;
    const ParseOutcome outcome = parse({"--help"}, o);
    for (const char* name :
         {"--post URL", "--post-batch-ms MS=1000", "--post-batch-bytes N=1048576", "--post-gzip",
          "--post-timeout S=10", "--post-queue N=1000000", "--post-header HEADER",
          "--post-header-file FILE", "--post-cafile FILE", "--post-cert FILE", "--post-key FILE"}) {
        EXPECT_NE(outcome.out.find(name), std::string::npos) << name;
    }
}

// The reader beside it would be enough for a run, but --version wins: the version is printed and
// nothing starts.
TEST(LogOptions, VersionIsOneLine) {
    LogOptions o;
    const ParseOutcome outcome = parse({"127.0.0.1", "--version"}, o);
    EXPECT_FALSE(outcome.run);
    EXPECT_EQ(outcome.status, 0);
    // The macro is joined to its neighbours by the compiler, so it has to be a string literal.
    EXPECT_EQ(outcome.out, "rfid-log " RFID_VERSION "\n");
    EXPECT_EQ(outcome.err, "");
}

// Calls the list parser directly, without a command line around it, to cover its grammar: numbers
// 1 to 8 and rising ranges, parted by commas, with no spaces and no empty items.
TEST(AntennaList, Texts) {
    struct Case {
        const char* text;
        bool good;
        unsigned mask;
    };
    // Repeats fall together, so 3,3,3-3 is the single bit 0x04, and order does not matter: 5,1
    // gives 0x10 + 0x01 = 0x11. A range of one antenna is good, a falling one is not. One leading
    // zero passes, as in 01, but 001 is refused.
    const Case cases[] = {
        {"1", true, 0x01},       {"8", true, 0x80},   {"1,3-5", true, 0x1D}, {"1-8", true, 0xFF},
        {"3,3,3-3", true, 0x04}, {"5,1", true, 0x11}, {"", false, 0},        {"0", false, 0},
        {"9", false, 0},         {"1-9", false, 0},   {"5-3", false, 0},     {"1,", false, 0},
        {",1", false, 0},        {"1-", false, 0},    {"-1", false, 0},      {"1 ,2", false, 0},
        {"01", true, 0x01},      {"1--2", false, 0},  {"001", false, 0},     {"a", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A start value that no good row gives. It shows that a refused list leaves the caller's
        // mask as it was, and that a good one replaces the mask instead of adding bits to it: 1
        // must give 0x01, not 0xAB.
        std::uint8_t mask = 0xAA;
        EXPECT_EQ(parseAntennaList(c.text, mask), c.good);
        EXPECT_EQ(mask, c.good ? c.mask : 0xAAu);
    }
}

}  // namespace

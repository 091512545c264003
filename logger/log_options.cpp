#include "logger/log_options.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <set>
#include <stdexcept>

#include "generated/rfid_version.h"
#include "loop/loop_clock.h"

namespace {

constexpr const char* kProgram = "rfid-log";

// A usage problem found after CLI11 has taken the command line apart.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void usage(const std::string& option, const std::string& problem) {
    throw UsageError(option + ": " + problem);
}

bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

bool isName(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (!isNameChar(c)) return false;
    }
    return true;
}

bool allDigits(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// strtod alone would take "inf", "nan", hex floats and leading blanks; a duration is none of
// those.
bool readDecimal(const std::string& text, double& value) {
    if (text.empty()) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) {
            return false;
        }
    }
    char* end = nullptr;
    errno = 0;
    value = std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size() && errno == 0 && std::isfinite(value);
}

bool readUnsigned(const std::string& text, std::uint64_t& value) {
    if (!allDigits(text) || text.size() > 20) return false;
    errno = 0;
    const unsigned long long parsed = std::strtoull(text.c_str(), nullptr, 10);
    if (errno != 0) return false;
    value = parsed;
    return true;
}

double decimalOption(const std::string& option, const std::string& text, double min,
                     bool minIncluded, double max = HUGE_VAL) {
    double value = 0;
    if (!readDecimal(text, value)) usage(option, "'" + text + "' is not a number");
    if (value > max) usage(option, text + " is more than " + std::to_string(std::llround(max)));
    if (value < min || (!minIncluded && value == min)) {
        std::string bound = std::to_string(min);
        bound.erase(bound.find_last_not_of('0') + 1);
        if (bound.back() == '.') bound.pop_back();
        usage(option, text + (minIncluded ? " must be at least " : " must be more than ") + bound);
    }
    return value;
}

std::uint64_t unsignedOption(const std::string& option, const std::string& text, std::uint64_t min,
                             std::uint64_t max) {
    std::uint64_t value = 0;
    if (!readUnsigned(text, value)) {
        usage(option, allDigits(text)
                          ? text + " is out of range (at most " + std::to_string(max) + ")"
                          : "'" + text + "' is not a whole number");
    }
    if (value < min || value > max) {
        usage(option, max == UINT64_MAX ? text + " must be at least " + std::to_string(min)
                                        : text + " is not in " + std::to_string(min) + ".." +
                                              std::to_string(max));
    }
    return value;
}

// The antenna list with the reason it is none.
bool readAntennaList(const std::string& text, std::uint8_t& mask, std::string& why) {
    if (text.empty()) {
        why = "an empty list names no antenna";
        return false;
    }
    std::uint8_t bits = 0;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string item = text.substr(start, comma - start);
        const std::size_t dash = item.find('-');
        const std::string first = item.substr(0, dash);
        const std::string last = dash == std::string::npos ? first : item.substr(dash + 1);
        if (!allDigits(first) || !allDigits(last) || first.size() > 2 || last.size() > 2) {
            why = "'" + item + "' is not an antenna 1-8 or a range such as 3-5";
            return false;
        }
        const int from = std::stoi(first);
        const int to = std::stoi(last);
        for (int a : {from, to}) {
            if (a < 1 || a > 8) {
                why = std::to_string(a) + " is not an antenna 1-8";
                return false;
            }
        }
        if (from > to) {
            why = "'" + item + "' is a range that runs backwards";
            return false;
        }
        for (int a = from; a <= to; ++a) bits = static_cast<std::uint8_t>(bits | 1u << (a - 1));
        start = comma + 1;
    }
    mask = bits;
    return true;
}

std::string upperHexPrefix(const std::string& text) {
    if (text.empty()) usage("--epc", "an empty prefix would keep every read; leave it out");
    std::string upper;
    for (char c : text) {
        if (c >= 'a' && c <= 'f') {
            upper.push_back(static_cast<char>(c - 'a' + 'A'));
        } else if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) {
            upper.push_back(c);
        } else {
            usage("--epc", "'" + text + "' is not hex digits");
        }
    }
    return upper;
}

// "NAME=READER/ANT[,READER/ANT...]", checked against the readers of the command line.
NamedLocation readLocation(const std::string& text, const std::vector<ReaderAddress>& readers) {
    const std::string option = "--location";
    const std::size_t equals = text.find('=');
    if (equals == std::string::npos) usage(option, "'" + text + "' is not NAME=READER/ANT,...");
    NamedLocation location;
    location.name = text.substr(0, equals);
    if (!isName(location.name)) {
        usage(option, "'" + location.name + "' is no name (letters, digits and ._-)");
    }
    const std::string list = text.substr(equals + 1);
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        const std::string member = list.substr(start, comma - start);
        // Reader names hold no '/', so the last one parts reader and antenna.
        const std::size_t slash = member.rfind('/');
        if (slash == std::string::npos) usage(option, "'" + member + "' is not READER/ANT");
        const std::string reader = member.substr(0, slash);
        const std::string antenna = member.substr(slash + 1);
        bool known = false;
        for (const ReaderAddress& given : readers) known = known || given.name == reader;
        if (!known) usage(option, "'" + reader + "' is not one of the readers");
        if (!allDigits(antenna) || antenna.size() > 1 || antenna[0] < '1' || antenna[0] > '8') {
            usage(option, "'" + antenna + "' in '" + member + "' is not an antenna 1-8");
        }
        location.members.emplace_back(reader, antenna[0] - '0');
        start = comma + 1;
    }
    return location;
}

// mqtt://HOST[:PORT] or mqtts://HOST[:PORT]; HOST may be an IPv6 address in brackets.
void readBrokerUrl(const std::string& url, MqttOptions& mqtt) {
    const std::string option = "--mqtt";
    const std::string expected = "'" + url + "' is not mqtt://HOST[:PORT] or mqtts://HOST[:PORT]";
    std::string rest;
    if (url.rfind("mqtt://", 0) == 0) {
        rest = url.substr(7);
        mqtt.tls = false;
        mqtt.port = 1883;
    } else if (url.rfind("mqtts://", 0) == 0) {
        rest = url.substr(8);
        mqtt.tls = true;
        mqtt.port = 8883;
    } else {
        usage(option, expected);
    }
    std::string port;
    if (!rest.empty() && rest[0] == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string::npos || close == 1) usage(option, expected);
        mqtt.host = rest.substr(1, close - 1);
        const std::string after = rest.substr(close + 1);
        if (!after.empty() && after[0] != ':') usage(option, expected);
        if (!after.empty()) port = after.substr(1);
        if (!after.empty() && port.empty()) usage(option, expected);
    } else {
        const std::size_t colon = rest.find(':');
        mqtt.host = rest.substr(0, colon);
        if (colon != std::string::npos) {
            port = rest.substr(colon + 1);
            if (port.empty()) usage(option, expected);
        }
    }
    if (mqtt.host.empty() || mqtt.host.find_first_of("/?#@ ") != std::string::npos) {
        usage(option, expected);
    }
    if (!port.empty()) {
        mqtt.port = static_cast<std::uint16_t>(unsignedOption(option + " port", port, 1, 65535));
    }
}

// [ADDR:]PORT, ADDR an IPv4 address or an IPv6 one in brackets; only a port: loopback.
void readHttpAddress(const std::string& text, WebOptions& web) {
    const std::string option = "--http";
    const std::string expected =
        "'" + text + "' is not [ADDR:]PORT (8080, 0.0.0.0:8080, [::1]:8080)";
    std::string port = text;
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            usage(option, expected);
        }
        web.address = text.substr(1, close - 1);
        port = text.substr(close + 2);
        in6_addr parsed{};
        if (inet_pton(AF_INET6, web.address.c_str(), &parsed) != 1) usage(option, expected);
    } else if (const std::size_t colon = text.rfind(':'); colon != std::string::npos) {
        web.address = text.substr(0, colon);
        port = text.substr(colon + 1);
        in_addr parsed{};
        if (inet_pton(AF_INET, web.address.c_str(), &parsed) != 1) usage(option, expected);
    }
    if (!allDigits(port)) usage(option, expected);
    web.port = static_cast<std::uint16_t>(unsignedOption(option + " port", port, 1, 65535));
}

std::string defaultClientId() {
    char host[256] = {};
    const bool named = gethostname(host, sizeof host - 1) == 0 && host[0] != '\0';
    return std::string(kProgram) + "-" + (named ? host : "host") + "-" + std::to_string(getpid());
}

// The text values CLI11 fills; turned into LogOptions by check() below.
struct RawOptions {
    std::vector<std::string> readers;
    std::string antennas = "1";
    std::string duration, count, format = "csv", output, minRssi, flushMs = "100";
    std::string connectTimeout = "5", retryMax = "30", probe = "0";
    std::vector<std::string> epcs, locations;
    std::string moveWindow = "2", moveThreshold = "6", departAfter = "30";
    std::string mqttUrl, mqttQos = "1", mqttBatchMs = "250", mqttQueue = "1000000";
    std::string http, httpMaxClients = "64";
    bool noReconnect = false;
};

// Options that --discover accepts beside itself.
const std::set<std::string> kDiscoverOptions = {"--discover", "--duration", "--format", "--output",
                                                "--quiet"};
// Options that mean nothing without --events.
const std::set<std::string> kEventOptions = {"--location", "--move-window", "--move-threshold",
                                             "--mqtt-no-reads"};

void check(const CLI::App& app, const RawOptions& raw, LogOptions& options) {
    const auto given = [&app](const std::string& name) { return app.count(name) > 0; };
    std::vector<std::string> givenOptions;
    for (const CLI::Option* option : app.get_options()) {
        if (option->count() > 0 && !option->get_lnames().empty()) {
            givenOptions.push_back("--" + option->get_lnames().front());
        }
    }

    for (const std::string& text : raw.readers) {
        ReaderAddress reader;
        std::string why;
        if (!parseReaderArgument(text, reader, why)) usage("READER '" + text + "'", why);
        for (const ReaderAddress& other : options.run.readers) {
            if (other.name == reader.name) {
                usage("READER '" + text + "'", "the name " + reader.name + " is taken twice");
            }
        }
        options.run.readers.push_back(reader);
    }

    if (options.discover) {
        if (!options.run.readers.empty()) usage("--discover", "takes no READER");
        for (const std::string& name : givenOptions) {
            if (kDiscoverOptions.count(name) == 0) usage(name, "cannot be used with --discover");
        }
    } else if (options.run.readers.empty()) {
        throw UsageError("no READER given (e.g. 127.0.0.1 or dock-1=127.0.0.1:9600)");
    }

    std::string why;
    if (!readAntennaList(raw.antennas, options.run.antennaMask, why)) usage("--antennas", why);
    if (!raw.duration.empty()) {
        options.run.durationSeconds =
            decimalOption("--duration", raw.duration, 0, false, kLongestSeconds);
    }
    if (!raw.count.empty()) {
        options.records.count = unsignedOption("--count", raw.count, 1, UINT64_MAX);
    }
    if (raw.format == "csv") {
        options.records.format = OutputFormat::Csv;
    } else if (raw.format == "jsonl") {
        options.records.format = OutputFormat::Jsonl;
    } else if (raw.format == "text") {
        options.records.format = OutputFormat::Text;
    } else {
        usage("--format", "'" + raw.format + "' is not csv, jsonl or text");
    }
    if (given("--output") && raw.output.empty()) usage("--output", "an empty file name");
    options.records.outputNone = raw.output == "none";
    options.records.output = options.records.outputNone || raw.output == "-" ? "" : raw.output;
    for (const std::string& epc : raw.epcs)
        options.filter.epcPrefixes.push_back(upperHexPrefix(epc));
    if (!raw.minRssi.empty()) {
        options.filter.minRssi = decimalOption("--min-rssi", raw.minRssi, -HUGE_VAL, true);
    }
    options.records.flushMs =
        static_cast<int>(unsignedOption("--flush-ms", raw.flushMs, 0, INT_MAX));
    options.run.connectTimeout =
        decimalOption("--connect-timeout", raw.connectTimeout, 0, false, kLongestSeconds);
    options.run.reconnect = !raw.noReconnect;
    options.run.retryMax = decimalOption("--retry-max", raw.retryMax, 1, true, kLongestSeconds);
    options.run.probe = decimalOption("--probe", raw.probe, 0, true, kLongestSeconds);
    // Shorter than the loop's own pauses between reads, a probe would call healthy readers
    // lost.
    if (options.run.probe > 0 && options.run.probe < 0.1)
        usage("--probe", raw.probe + " must be 0 (off) or at least 0.1");
    if (given("--tags") && options.records.tagsFile.empty()) usage("--tags", "an empty file name");

    options.presence.moveWindow =
        decimalOption("--move-window", raw.moveWindow, 0, false, kLongestSeconds);
    options.presence.moveThreshold = decimalOption("--move-threshold", raw.moveThreshold, 0, true);
    options.presence.departAfter =
        decimalOption("--depart-after", raw.departAfter, 0, false, kLongestSeconds);
    if (!options.presence.enabled) {
        for (const std::string& name : givenOptions) {
            if (kEventOptions.count(name) != 0) usage(name, "needs --events");
        }
    }
    std::set<std::pair<std::string, int>> placed;
    for (const std::string& text : raw.locations) {
        NamedLocation location = readLocation(text, options.run.readers);
        for (const NamedLocation& other : options.presence.locations) {
            if (other.name == location.name) {
                usage("--location", "the name " + location.name + " is taken twice");
            }
        }
        for (const auto& member : location.members) {
            if (!placed.insert(member).second) {
                usage("--location",
                      member.first + "/" + std::to_string(member.second) + " is in two locations");
            }
        }
        options.presence.locations.push_back(std::move(location));
    }

    MqttOptions& mqtt = options.mqtt;
    if (!given("--mqtt")) {
        for (const std::string& name : givenOptions) {
            if (name.rfind("--mqtt-", 0) == 0) usage(name, "needs --mqtt");
        }
    } else {
        mqtt.enabled = true;
        readBrokerUrl(raw.mqttUrl, mqtt);
        // Levels of a topic: none empty, no wildcard, so that no topic means more than itself.
        const std::string& prefix = mqtt.prefix;
        if (prefix.empty() || prefix.find_first_of("+#") != std::string::npos ||
            prefix.front() == '/' || prefix.back() == '/' ||
            prefix.find("//") != std::string::npos) {
            usage("--mqtt-prefix", "'" + prefix +
                                       "' is no topic prefix (empty, + or #, or an empty level "
                                       "as in /a, a/ or a//b)");
        }
        mqtt.qos = static_cast<int>(unsignedOption("--mqtt-qos", raw.mqttQos, 0, 1));
        if (mqtt.clientId.empty()) {
            if (given("--mqtt-client-id")) usage("--mqtt-client-id", "an empty client id");
            mqtt.clientId = defaultClientId();
        }
        if (mqtt.clientId.find_first_of("+#/") != std::string::npos) {
            usage("--mqtt-client-id", "'" + mqtt.clientId +
                                          "' holds +, # or /; it is one level of the gateway's "
                                          "status topic");
        }
        // PREFIX/events/... and PREFIX/gateway/... are the events' and the gateway's own.
        for (const ReaderAddress& reader : options.run.readers) {
            if (reader.name == "events" || reader.name == "gateway") {
                usage("READER " + reader.name,
                      "the name is taken with --mqtt: PREFIX/" + reader.name + "/ holds the " +
                          (reader.name == "events" ? "presence events" : "gateway's status"));
            }
        }
        mqtt.batchMs =
            static_cast<int>(unsignedOption("--mqtt-batch-ms", raw.mqttBatchMs, 0, INT_MAX));
        mqtt.queueLimit = unsignedOption("--mqtt-queue", raw.mqttQueue, 1, UINT64_MAX);
        if (mqtt.certFile.empty() != mqtt.keyFile.empty()) {
            usage(mqtt.certFile.empty() ? "--mqtt-key" : "--mqtt-cert",
                  mqtt.certFile.empty() ? "needs --mqtt-cert" : "needs --mqtt-key");
        }
        for (const char* tlsOption : {"--mqtt-cafile", "--mqtt-cert", "--mqtt-key"}) {
            if (given(tlsOption) && !mqtt.tls) usage(tlsOption, "needs an mqtts:// URL");
        }
    }

    WebOptions& web = options.web;
    if (!given("--http")) {
        for (const std::string& name : givenOptions) {
            if (name.rfind("--http-", 0) == 0) usage(name, "needs --http");
        }
    } else {
        web.enabled = true;
        readHttpAddress(raw.http, web);
        web.maxClients = static_cast<std::size_t>(
            unsignedOption("--http-max-clients", raw.httpMaxClients, 1, 10000));
        if (given("--http-token-file") && web.tokenFile.empty()) {
            usage("--http-token-file", "an empty file name");
        }
        if (web.noAuth && !web.tokenFile.empty()) {
            usage("--http-no-auth", "cannot be used with --http-token-file");
        }
        // Anyone who can reach another address could read the run and its tags.
        if (!isLoopbackAddress(web.address) && web.tokenFile.empty() && !web.noAuth) {
            usage("--http", web.address +
                                " can be reached from other machines: give --http-token-file "
                                "FILE, or --http-no-auth to serve anyone");
        }
        if (web.certFile.empty() != web.keyFile.empty()) {
            usage(web.certFile.empty() ? "--http-key" : "--http-cert",
                  web.certFile.empty() ? "needs --http-cert" : "needs --http-key");
        }
        web.departAfter = options.presence.departAfter;
    }

    if (options.records.outputNone && !mqtt.enabled && !options.view.enabled && !web.enabled) {
        usage("--output none", "needs --mqtt, --view or --http, or the reads would go nowhere");
    }
    options.view.antennaMask = options.run.antennaMask;
    options.view.departAfter = options.presence.departAfter;
}

}  // namespace

bool parseAntennaList(const std::string& text, std::uint8_t& mask) {
    std::string why;
    return readAntennaList(text, mask, why);
}

bool parseReaderArgument(const std::string& text, ReaderAddress& reader, std::string& why) {
    std::string rest = text;
    std::string name;
    if (const std::size_t equals = text.find('='); equals != std::string::npos) {
        name = text.substr(0, equals);
        rest = text.substr(equals + 1);
        if (!isName(name)) {
            why = "'" + name + "' is no reader name (letters, digits and ._-)";
            return false;
        }
    }
    std::string address = rest;
    std::uint16_t port = kReaderPort;
    if (const std::size_t colon = rest.find(':'); colon != std::string::npos) {
        address = rest.substr(0, colon);
        const std::string portText = rest.substr(colon + 1);
        std::uint64_t value = 0;
        if (!readUnsigned(portText, value) || value < 1 || value > 65535) {
            why = "'" + portText + "' is not a port 1-65535";
            return false;
        }
        port = static_cast<std::uint16_t>(value);
    }
    in_addr parsed{};
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
        why = "'" + address + "' is not an IPv4 address such as 127.0.0.1";
        return false;
    }
    reader.address = address;
    reader.port = port;
    reader.name = name.empty() ? address + ":" + std::to_string(port) : name;
    return true;
}

ParseOutcome parseLogOptions(int argc, const char* const* argv, LogOptions& options) {
    options = LogOptions{};
    RawOptions raw;
    MqttOptions& mqtt = options.mqtt;

    CLI::App app{
        "Logs every tag read of one or many readers, timestamped and filtered, to a "
        "file or a pipeline;\nreconnects to readers that drop. Also: rfid-log --discover "
        "[--duration S] [--format csv|jsonl|text]",
        kProgram};
    app.set_version_flag("--version", std::string(kProgram) + " " + RFID_VERSION,
                         "Print the version and exit");
    app.footer(
        "READER is [NAME=]IPV4[:PORT]: port 9600 unless given; NAME is letters, digits and\n"
        "._- (default IPV4:PORT). The broker's password comes from the environment variable\n"
        "RFID_MQTT_PASSWORD or the first line of --mqtt-password-file, never from the command "
        "line.\nExit status: 0 done, 1 the run could not do its job, 2 usage error.");

    app.add_option("READER", raw.readers, "Readers to log, [NAME=]IPV4[:PORT]");

    app.add_option("-a,--antennas", raw.antennas, "Antennas 1-8, commas and ranges (1,3-5)")
        ->type_name("LIST")
        ->default_str("1");
    app.add_flag("--tid", options.run.tid, "Ask for the TID as well");
    app.add_option("-t,--duration", raw.duration,
                   "End the run after S seconds (default: until SIGINT or SIGTERM; --discover "
                   "listens 3 s)")
        ->type_name("S");
    app.add_option("-n,--count", raw.count, "End the run once N reads have been logged")
        ->type_name("N");
    app.add_option("-f,--format", raw.format, "Record format: csv, jsonl or text")
        ->type_name("csv|jsonl|text")
        ->default_str("csv");
    app.add_option("-o,--output", raw.output,
                   "Append the records to FILE (-: standard output; none: no records, with --mqtt, "
                   "--view or --http)")
        ->type_name("FILE")
        ->default_str("standard output");
    app.add_option("--epc", raw.epcs, "Keep reads whose EPC begins with this hex (repeatable)")
        ->type_name("HEX")
        ->allow_extra_args(false);
    app.add_option("--min-rssi", raw.minRssi, "Keep reads whose RSSI is a number >= N")
        ->type_name("N");
    app.add_flag("--unique", options.records.unique, "Log only the first read of each EPC");
    app.add_option("--flush-ms", raw.flushMs, "Longest wait of a record in the output buffer")
        ->type_name("MS")
        ->default_str("100");
    app.add_option("--connect-timeout", raw.connectTimeout, "Time-out of one connect")
        ->type_name("S")
        ->default_str("5");
    app.add_flag("--no-reconnect", raw.noReconnect,
                 "A reader that fails or drops is done (default: retry)");
    app.add_option("--retry-max", raw.retryMax, "Longest wait between retries")
        ->type_name("S")
        ->default_str("30");
    app.add_option("--probe", raw.probe,
                   "Ask a reader silent for S seconds; lost when still silent S later (0: off)")
        ->type_name("S")
        ->default_str("0");
    app.add_option("--tags", options.records.tagsFile,
                   "At the end write one CSV row per EPC to FILE")
        ->type_name("FILE");
    app.add_flag("-q,--quiet", options.run.quiet, "No status line and no summary");
    app.add_flag("--discover", options.discover,
                 "List the readers that announce themselves, then exit");
    app.add_flag("--view", options.view.enabled, "A live table of the tags in the terminal");

    app.add_flag("--events", options.presence.enabled,
                 "Write arrived/moved/departed events, not reads");
    app.add_option("--location", raw.locations,
                   "Antennas that count as one place, NAME=READER/ANT[,READER/ANT...] "
                   "(repeatable; default: each READER/ANT)")
        ->type_name("PLACE")
        ->allow_extra_args(false);
    app.add_option("--move-window", raw.moveWindow, "Window of the reads that make a move")
        ->type_name("S")
        ->default_str("2");
    app.add_option("--move-threshold", raw.moveThreshold, "RSSI gain that makes a move")
        ->type_name("DB")
        ->default_str("6");
    app.add_option("--depart-after", raw.departAfter, "A tag unread this long has departed")
        ->type_name("S")
        ->default_str("30");

    app.add_option("--mqtt", raw.mqttUrl,
                   "Publish to the broker mqtt://HOST[:PORT] (1883) or "
                   "mqtts://HOST[:PORT] (8883, TLS)")
        ->type_name("URL");
    app.add_option("--mqtt-prefix", mqtt.prefix, "First level of every topic")
        ->type_name("TEXT")
        ->default_str("rfid");
    app.add_option("--mqtt-qos", raw.mqttQos, "QoS of reads and events, 0 or 1")
        ->type_name("0|1")
        ->default_str("1");
    app.add_option("--mqtt-client-id", mqtt.clientId, "Client id")
        ->type_name("TEXT")
        ->default_str("rfid-log-HOSTNAME-PID");
    app.add_option("--mqtt-batch-ms", raw.mqttBatchMs,
                   "Gather reads into one message this long (0: one message per read)")
        ->type_name("MS")
        ->default_str("250");
    app.add_flag("--mqtt-no-reads", mqtt.noReads, "With --events publish no reads");
    app.add_option("--mqtt-queue", raw.mqttQueue, "Reads held while the broker is away")
        ->type_name("N")
        ->default_str("1000000");
    app.add_option("--mqtt-user", mqtt.user, "User name at the broker")->type_name("TEXT");
    app.add_option("--mqtt-password-file", mqtt.passwordFile,
                   "The password is this file's first line")
        ->type_name("FILE");
    app.add_option("--mqtt-cafile", mqtt.caFile,
                   "CA certificates to check the broker by (default: the system's)")
        ->type_name("FILE");
    app.add_option("--mqtt-cert", mqtt.certFile, "Client certificate (with --mqtt-key)")
        ->type_name("FILE");
    app.add_option("--mqtt-key", mqtt.keyFile, "Client key (with --mqtt-cert)")->type_name("FILE");

    WebOptions& web = options.web;
    app.add_option("--http", raw.http,
                   "Serve health, metrics, the API and the dashboard on [ADDR:]PORT (ADDR "
                   "127.0.0.1 unless given)")
        ->type_name("[ADDR:]PORT");
    app.add_option("--http-token-file", web.tokenFile,
                   "Ask every client for this file's first line as a bearer token")
        ->type_name("FILE");
    app.add_flag("--http-no-auth", web.noAuth,
                 "No token even on an address other machines can reach");
    app.add_option("--http-cert", web.certFile, "Serve HTTPS with this certificate (PEM)")
        ->type_name("FILE");
    app.add_option("--http-key", web.keyFile, "The certificate's private key (PEM)")
        ->type_name("FILE");
    app.add_option("--http-max-clients", raw.httpMaxClients,
                   "Connections served at once; more get 503")
        ->type_name("N")
        ->default_str("64");

    ParseOutcome outcome;
    try {
        app.parse(argc, argv);
        check(app, raw, options);
        outcome.run = true;
    } catch (const CLI::CallForHelp&) {
        outcome.out = app.help();
    } catch (const CLI::CallForVersion& version) {
        outcome.out = std::string(version.what()) + "\n";
    } catch (const CLI::ParseError& error) {
        outcome.status = 2;
        outcome.err = std::string(kProgram) + ": " + error.what() + "; see --help\n";
    } catch (const UsageError& error) {
        outcome.status = 2;
        outcome.err = std::string(kProgram) + ": " + error.what() + "; see --help\n";
    }
    if (!outcome.run && outcome.status != 0) options = LogOptions{};
    return outcome;
}

/*
 * Turns the command line, and a TOML file when --config names one, into a checked LogOptions.
 * CLI11 fills RawOptions with texts and some LogOptions fields directly; check() then converts
 * them, tests ranges and combinations, and throws a UsageError at the first fault, which
 * parseLogOptions turns into status 2. With a file there are two rounds: one over the command line
 * alone, to find the file and what overrides it, and one over the file's settings, rewritten as
 * arguments, together with the command line. Each round needs a fresh LogOptions, because CLI11
 * writes only what is given.
 */
#include "logger/log_options.h"

#include <arpa/inet.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include "generated/rfid_version.h"
#include "gs1/gtin.h"
#include "logger/config_file.h"
#include "loop/loop_clock.h"
#include "loop/loopback_address.h"
#include "post/header_line.h"

namespace {

constexpr const char* kProgram = "rfid-log";
// zlib takes a body of at most 4 GiB in one call; a receiver rarely takes a quarter of that.
constexpr std::uint64_t kLargestPostBatch = 256 * 1024 * 1024;

// A usage problem found after CLI11 has taken the command line apart; `option` names what
// it is about ("--flush-ms", "READER 'x'"), so that a value from the file is shown where it
// stands.
struct UsageError : std::runtime_error {
    // what() joins both parts for the command line, while the separate members let placeInFile put
    // a file position and the file's own key in front of the bare problem. The base class is built
    // first, so `about` is still whole when it is read there and moved only afterwards.
    UsageError(std::string about, const std::string& problem)
        : std::runtime_error(about.empty() ? problem : about + ": " + problem),
          option(std::move(about)),
          problem(problem) {}
    std::string option;
    std::string problem;
};

// Being noreturn, it lets a check stand alone on its line: the code behind it may rely on the
// condition having held.
[[noreturn]] void usage(const std::string& option, const std::string& problem) {
    throw UsageError(option, problem);
}

// '/', '=' and ',' are left out on purpose: readLocation splits NAME=READER/ANT,... at them. The
// ranges are spelled out so that the locale has no say.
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

// Refuses an empty text, signs and blanks, which the standard conversions behind it would take or
// skip.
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
    // The whole text must have been used and the result must be in range: "1e" and "1-2" leave a
    // rest, and "1e999" sets errno. `value` is written even when the answer is false.
    return end == text.c_str() + text.size() && errno == 0 && std::isfinite(value);
}

bool readUnsigned(const std::string& text, std::uint64_t& value) {
    // The largest 64-bit number has 20 digits, so a longer text is refused outright, even one with
    // leading zeros. The digit test matters because strtoull would take "-1" and wrap it around.
    if (!allDigits(text) || text.size() > 20) return false;
    errno = 0;
    const unsigned long long parsed = std::strtoull(text.c_str(), nullptr, 10);
    // A text of 20 digits can still be too large; strtoull reports that through errno, and `value`
    // then keeps what it held.
    if (errno != 0) return false;
    value = parsed;
    return true;
}

// `minIncluded` decides whether the minimum itself is allowed: --probe may be 0, --duration must
// be more than 0.
double decimalOption(const std::string& option, const std::string& text, double min,
                     bool minIncluded, double max = HUGE_VAL) {
    double value = 0;
    if (!readDecimal(text, value)) usage(option, "'" + text + "' is not a number");
    // readDecimal lets only finite numbers through, so with the default maximum of HUGE_VAL this
    // branch is not taken and llround never meets an infinity.
    if (value > max) usage(option, text + " is more than " + std::to_string(std::llround(max)));
    if (value < min || (!minIncluded && value == min)) {
        // to_string writes six decimals, so the zeros are cut and then a bare point: 0 goes from
        // "0.000000" to "0." to "0", and 1 ends as "1".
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
    // A text of digits alone that cannot be read is too large for 64 bits, so it gets the range
    // message; anything else is not a whole number.
    if (!readUnsigned(text, value)) {
        usage(option, allDigits(text)
                          ? text + " is out of range (at most " + std::to_string(max) + ")"
                          : "'" + text + "' is not a whole number");
    }
    if (value < min || value > max) {
        // With no real upper limit, a range ending in UINT64_MAX would tell the user nothing, so
        // only the minimum is named.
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
    // Gathered on the side, so that `mask` keeps its old value when a later item turns out to be
    // wrong.
    std::uint8_t bits = 0;
    std::size_t start = 0;
    // "<=" gives a trailing comma one more, empty item: in "1," the second round starts at 2, the
    // length of the text, and the empty item is refused.
    while (start <= text.size()) {
        // Without a further comma find returns npos, and min turns that into the end of the text.
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string item = text.substr(start, comma - start);
        const std::size_t dash = item.find('-');
        const std::string first = item.substr(0, dash);
        const std::string last = dash == std::string::npos ? first : item.substr(dash + 1);
        // Two digits at most keep stoi small, yet let "09" or "12" through to the range test
        // below, which names the number instead of calling the item malformed.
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
            // "5-3" is refused rather than turned round; "3-3" is the same as "3".
            why = "'" + item + "' is a range that runs backwards";
            return false;
        }
        // Antenna a is bit a-1: "1,3-5" sets bits 0, 2, 3 and 4, which is 0x1D. Antennas named
        // twice or in overlapping ranges just set the same bit again.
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
        // The result is upper case whichever way the digits were typed. Any number of digits will
        // do, an odd one too, since this is a prefix and not whole bytes.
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

// "NAME=READER/ANT[,READER/ANT...]", checked against the readers of the command line unless
// more may come (`announced`: a reader named by its serial when it announces itself).
NamedLocation readLocation(const std::string& text, const std::vector<ReaderAddress>& readers,
                           bool announced) {
    const std::string option = "--location";
    // The first '=' ends the name, which cannot hold one itself.
    const std::size_t equals = text.find('=');
    if (equals == std::string::npos) usage(option, "'" + text + "' is not NAME=READER/ANT,...");
    NamedLocation location;
    location.name = text.substr(0, equals);
    if (!isName(location.name)) {
        usage(option, "'" + location.name + "' is no name (letters, digits and ._-)");
    }
    const std::string list = text.substr(equals + 1);
    std::size_t start = 0;
    // The same walk as in readAntennaList, so "dock=" and a trailing comma both give an empty
    // member, and that fails for want of a '/'.
    while (start <= list.size()) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        const std::string member = list.substr(start, comma - start);
        // Reader names hold no '/', so the last one parts reader and antenna.
        const std::size_t slash = member.rfind('/');
        if (slash == std::string::npos) usage(option, "'" + member + "' is not READER/ANT");
        const std::string reader = member.substr(0, slash);
        const std::string antenna = member.substr(slash + 1);
        bool known = false;
        // `known` is collected over all the readers, so check() has to have filled
        // options.run.readers before it reads locations.
        for (const ReaderAddress& given : readers) known = known || given.name == reader;
        if (!known && !announced) usage(option, "'" + reader + "' is not one of the readers");
        // Only a name not among the given readers is tested here. A given reader may be named
        // after its address, and "[::1]:9600" would not pass isName.
        if (!known && !isName(reader)) {
            usage(option, "'" + reader + "' is no reader name (letters, digits and ._-)");
        }
        // allDigits refuses the empty text first, so antenna[0] exists when it is looked at. A
        // single digit is asked for, so "01" is refused.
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
    // Built before the parsing because so many branches need it; it repeats the URL as the user
    // wrote it.
    const std::string expected = "'" + url + "' is not mqtt://HOST[:PORT] or mqtts://HOST[:PORT]";
    std::string rest;
    // The scheme decides on TLS and on the default port, which stays unless the URL ends in one of
    // its own.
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
        // A position of 1 means "[]", brackets with no address in them.
        if (close == std::string::npos || close == 1) usage(option, expected);
        mqtt.host = rest.substr(1, close - 1);
        const std::string after = rest.substr(close + 1);
        if (!after.empty() && after[0] != ':') usage(option, expected);
        if (!after.empty()) port = after.substr(1);
        if (!after.empty() && port.empty()) usage(option, expected);
    } else {
        // Without brackets the first colon ends the host, so an IPv6 address does not slip
        // through: "::1" leaves an empty host, and "fe80::1" leaves ":1" as a port that is no
        // number.
        const std::size_t colon = rest.find(':');
        mqtt.host = rest.substr(0, colon);
        if (colon != std::string::npos) {
            port = rest.substr(colon + 1);
            if (port.empty()) usage(option, expected);
        }
    }
    // A path, a query, a fragment, a login or a blank is not supported, and would otherwise end up
    // in the host name.
    if (mqtt.host.empty() || mqtt.host.find_first_of("/?#@ ") != std::string::npos) {
        usage(option, expected);
    }
    if (!port.empty()) {
        // The option is called "--mqtt port" in the message; placeInFile cuts such a name at the
        // blank to find the setting it belongs to.
        mqtt.port = static_cast<std::uint16_t>(unsignedOption(option + " port", port, 1, 65535));
    }
}

// http://HOST[:PORT][/PATH] or https://...; libcurl's own parser checks the rest when the run
// starts. A login in the URL would put a secret on the command line.
void readPostUrl(const std::string& url) {
    const std::string option = "--post";
    const std::string expected = "'" + url + "' is not http://HOST[:PORT][/PATH] or https://...";
    std::size_t start = 0;
    if (url.rfind("http://", 0) == 0) {
        start = 7;
    } else if (url.rfind("https://", 0) == 0) {
        start = 8;
    } else {
        usage(option, expected);
    }
    // With no '/', '?' or '#' behind the host, find_first_of gives npos, and the count is still
    // large enough to take the whole rest.
    const std::string authority = url.substr(start, url.find_first_of("/?#", start) - start);
    // Only the part before the path is searched, so an '@' in the path or the query remains
    // allowed.
    if (authority.find('@') != std::string::npos) {
        usage(option,
              "a login in the URL would be on the command line; give an Authorization "
              "header in --post-header-file");
    }
    // Asks for a host and for no white space anywhere in the URL; the port and the path are not
    // looked at here.
    if (authority.empty() || authority[0] == ':' ||
        url.find_first_of(" \t\r\n") != std::string::npos) {
        usage(option, expected);
    }
}

std::string ordinal(std::size_t n) {
    // A tens digit of 1 is tested first: 11 gives 11 % 100 / 10 = 1 and so "11th", where the last
    // digit alone would say "11st". 21 gives 2 there and becomes "21st", and 111 is "111th".
    const char* suffix = n % 100 / 10 == 1 ? "th"
                         : n % 10 == 1     ? "st"
                         : n % 10 == 2     ? "nd"
                         : n % 10 == 3     ? "rd"
                                           : "th";
    return std::to_string(n) + suffix;
}

// [ADDR:]PORT, ADDR an IPv4 address or an IPv6 one in brackets; only a port: loopback.
void readHttpAddress(const std::string& text, WebOptions& web) {
    const std::string option = "--http";
    const std::string expected =
        "'" + text + "' is not [ADDR:]PORT (8080, 0.0.0.0:8080, [::1]:8080)";
    std::string port = text;
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find(']');
        // The bracket must be followed by a colon. The length is compared first, so that the index
        // behind the bracket is within the text.
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            usage(option, expected);
        }
        web.address = text.substr(1, close - 1);
        // In "[::1]:8080" the bracket is at 4 and the colon at 5, so the port starts two places
        // behind the bracket.
        port = text.substr(close + 2);
        in6_addr parsed{};
        // Only a literal address is taken, never a host name, so that check() can judge from the
        // text whether it is a loopback one.
        if (inet_pton(AF_INET6, web.address.c_str(), &parsed) != 1) usage(option, expected);
    } else if (const std::size_t colon = text.rfind(':'); colon != std::string::npos) {
        // An IPv6 address without brackets, as in "::1:8080", is split at the last colon and then
        // fails as IPv4. With no colon at all this branch is skipped and web.address keeps its
        // default.
        web.address = text.substr(0, colon);
        port = text.substr(colon + 1);
        in_addr parsed{};
        if (inet_pton(AF_INET, web.address.c_str(), &parsed) != 1) usage(option, expected);
    }
    // Tested here so that a text that is no port gets the message with the examples; a number out
    // of range gets the one about 1..65535.
    if (!allDigits(port)) usage(option, expected);
    web.port = static_cast<std::uint16_t>(unsignedOption(option + " port", port, 1, 65535));
}

std::string defaultClientId() {
    char host[256] = {};
    // gethostname need not end a name it had to cut. The buffer is zeroed and one byte is held
    // back, so the text ends in either case.
    const bool named = gethostname(host, sizeof host - 1) == 0 && host[0] != '\0';
    // The process id tells two runs on one host apart, and it also makes the id a different one
    // after each restart.
    return std::string(kProgram) + "-" + (named ? host : "host") + "-" + std::to_string(getpid());
}

// The text values CLI11 fills; turned into LogOptions by check() below.
struct RawOptions {
    std::vector<std::string> readers;
    // The defaults here are the ones that count. They have to agree with the default_str texts in
    // defineOptions, which are what --help and the printed configuration show.
    std::string antennas = "1";
    std::string duration, count, format = "csv", output, minRssi, flushMs = "100";
    std::string connectTimeout = "5", retryMax = "30", probe = "0";
    std::vector<std::string> epcs, locations;
    std::vector<std::string> gtins, companyPrefixes;
    std::string moveWindow = "2", moveThreshold = "6", departAfter = "30";
    std::string mqttUrl, mqttQos = "1", mqttBatchMs = "250", mqttQueue = "1000000";
    std::string postUrl, postBatchMs = "1000", postBatchBytes = "1048576", postTimeout = "10",
                         postQueue = "1000000";
    std::vector<std::string> postHeaders;
    std::string http, httpMaxClients = "64";
    bool noReconnect = false;
    std::string stateDir;
};

// Options that --discover accepts beside itself.
const std::set<std::string> kDiscoverOptions = {"--discover", "--duration", "--format", "--output",
                                                "--quiet"};
// Options that mean nothing without --events.
const std::set<std::string> kEventOptions = {"--location", "--move-window", "--move-threshold",
                                             "--mqtt-no-reads"};

// Goes from the readers to the filters, the events, the outputs and what they share. The order
// matters: locations are compared with the readers, and --post and --http use values settled in
// the sections before them. A fault throws and leaves `options` half-filled, so the caller must
// reset it.
void check(const CLI::App& app, const RawOptions& raw, LogOptions& options) {
    // Tells an option given with an empty value from one not given at all, which the bound string
    // alone cannot show.
    const auto given = [&app](const std::string& name) { return app.count(name) > 0; };
    std::vector<std::string> givenOptions;
    for (const CLI::Option* option : app.get_options()) {
        // READER is positional and has no long name, so it stays out of this list.
        if (option->count() > 0 && !option->get_lnames().empty()) {
            givenOptions.push_back("--" + option->get_lnames().front());
        }
    }

    for (const std::string& text : raw.readers) {
        ReaderAddress reader;
        std::string why;
        if (!parseReaderArgument(text, reader, why)) usage("READER '" + text + "'", why);
        // The name is what locations refer to and part of what the broker topics are built on, so
        // it has to be unique, whether typed or derived from the address.
        for (const ReaderAddress& other : options.run.readers) {
            if (other.name == reader.name) {
                usage("READER '" + text + "'", "the name " + reader.name + " is taken twice");
            }
        }
        options.run.readers.push_back(reader);
    }

    if (options.discover) {
        if (!options.run.readers.empty()) usage("--discover", "takes no READER");
        // A list of what is allowed, not of what is refused: an option added later is turned away
        // with --discover until it is entered there.
        for (const std::string& name : givenOptions) {
            if (kDiscoverOptions.count(name) == 0) usage(name, "cannot be used with --discover");
        }
    } else if (options.run.readers.empty() && !options.run.announced) {
        // An empty `about` leaves out the "option: " in front, because no single option is at
        // fault.
        throw UsageError("",
                         "no READER given (e.g. 127.0.0.1, dock-1=reader.local:9600 or "
                         "dock-1=serial:SN123; or --announced)");
    }

    std::string why;
    if (!readAntennaList(raw.antennas, options.run.antennaMask, why)) usage("--antennas", why);
    // An absent value leaves the optional unset, which means an unlimited run; with --discover,
    // runDiscover then falls back on its own listening time.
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
    // "-", "none" and an absent option all end as an empty file name. Only outputNone tells "no
    // records" from standard output, so it has to be looked at as well.
    options.records.output = options.records.outputNone || raw.output == "-" ? "" : raw.output;
    for (const std::string& epc : raw.epcs)
        options.filter.epcPrefixes.push_back(upperHexPrefix(epc));
    if (!raw.minRssi.empty()) {
        // The lower bound is minus infinity, so any finite number will do; RSSI values are usually
        // negative.
        options.filter.minRssi = decimalOption("--min-rssi", raw.minRssi, -HUGE_VAL, true);
    }
    for (const std::string& text : raw.gtins) {
        std::string gtin, why;
        if (!gs1::normalizeGtin(text, gtin, why)) usage("--gtin", "'" + text + "': " + why);
        options.filter.gtins.push_back(gtin);
    }
    for (const std::string& prefix : raw.companyPrefixes) {
        // The prefix stays a text because its leading zeros count: "0614141" and "614141" are
        // different prefixes.
        if (!allDigits(prefix) || prefix.size() < 6 || prefix.size() > 12) {
            usage("--company-prefix",
                  "'" + prefix + "' is not a GS1 company prefix (6 to 12 digits)");
        }
        options.filter.companyPrefixes.push_back(prefix);
    }
    // INT_MAX as the limit is what makes the cast to int lossless; the batch times below follow
    // the same pattern.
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
    // This file name is bound straight to `options`, so only the count can show that an empty one
    // was given on purpose.
    if (given("--tags") && options.records.tagsFile.empty()) usage("--tags", "an empty file name");
    if (given("--products") && options.records.productsFile.empty()) {
        usage("--products", "an empty file name");
    }

    options.presence.moveWindow =
        decimalOption("--move-window", raw.moveWindow, 0, false, kLongestSeconds);
    // A threshold of 0 is allowed, unlike a window of 0 just above.
    options.presence.moveThreshold = decimalOption("--move-threshold", raw.moveThreshold, 0, true);
    options.presence.departAfter =
        decimalOption("--depart-after", raw.departAfter, 0, false, kLongestSeconds);
    if (!options.presence.enabled) {
        // Only options that were given are looked at; the defaults of the event options are
        // converted in either case and stay without effect.
        for (const std::string& name : givenOptions) {
            if (kEventOptions.count(name) != 0) usage(name, "needs --events");
        }
    }
    // Holds each reader and antenna pair already placed, across all locations, so that one read
    // cannot count for two places.
    std::set<std::pair<std::string, int>> placed;
    for (const std::string& text : raw.locations) {
        NamedLocation location = readLocation(text, options.run.readers, options.run.announced);
        for (const NamedLocation& other : options.presence.locations) {
            if (other.name == location.name) {
                usage("--location", "the name " + location.name + " is taken twice");
            }
        }
        for (const auto& member : location.members) {
            // insert does nothing and returns false in `second` when the pair is already there, so
            // testing and marking are one step.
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
            // Without this a forgotten --mqtt would make the run drop the broker settings in
            // silence. The --post- and --http- options are guarded in the same way.
            if (name.rfind("--mqtt-", 0) == 0) usage(name, "needs --mqtt");
        }
    } else {
        mqtt.enabled = true;
        // Has to run before the certificate checks below, because it sets mqtt.tls from the
        // scheme.
        readBrokerUrl(raw.mqttUrl, mqtt);
        // Levels of a topic: none empty, no wildcard, so that no topic means more than itself.
        const std::string& prefix = mqtt.prefix;
        // The test for an empty prefix comes first; front() and back() must not be called on an
        // empty string.
        if (prefix.empty() || prefix.find_first_of("+#") != std::string::npos ||
            prefix.front() == '/' || prefix.back() == '/' ||
            prefix.find("//") != std::string::npos) {
            usage("--mqtt-prefix", "'" + prefix +
                                       "' is no topic prefix (empty, + or #, or an empty level "
                                       "as in /a, a/ or a//b)");
        }
        mqtt.qos = static_cast<int>(unsignedOption("--mqtt-qos", raw.mqttQos, 0, 1));
        if (mqtt.clientId.empty()) {
            // Empty here means either "not given", which gets the default, or "given as empty",
            // which is refused.
            if (given("--mqtt-client-id")) usage("--mqtt-client-id", "an empty client id");
            mqtt.clientId = defaultClientId();
        }
        // The default id is tested as well, since it holds the host name, over which this program
        // has no say.
        if (mqtt.clientId.find_first_of("+#/") != std::string::npos) {
            usage("--mqtt-client-id", "'" + mqtt.clientId +
                                          "' holds +, # or /; it is one level of the gateway's "
                                          "status topic");
        }
        // PREFIX/events/... and PREFIX/gateway/... are the events' and the gateway's own.
        options.run.reservedNames = {"events", "gateway"};
        for (const ReaderAddress& reader : options.run.readers) {
            if (reader.name == "events" || reader.name == "gateway") {
                // Written without quotes, unlike the other READER faults; placeInFile has a
                // comparison of its own for this form.
                usage("READER " + reader.name,
                      "the name is taken with --mqtt: PREFIX/" + reader.name + "/ holds the " +
                          (reader.name == "events" ? "presence events" : "gateway's status"));
            }
        }
        mqtt.batchMs =
            static_cast<int>(unsignedOption("--mqtt-batch-ms", raw.mqttBatchMs, 0, INT_MAX));
        mqtt.queueLimit = unsignedOption("--mqtt-queue", raw.mqttQueue, 1, UINT64_MAX);
        // Comparing the two booleans is true when exactly one of the files is given, and the
        // message then blames the one that is there.
        if (mqtt.certFile.empty() != mqtt.keyFile.empty()) {
            usage(mqtt.certFile.empty() ? "--mqtt-key" : "--mqtt-cert",
                  mqtt.certFile.empty() ? "needs --mqtt-cert" : "needs --mqtt-key");
        }
        for (const char* tlsOption : {"--mqtt-cafile", "--mqtt-cert", "--mqtt-key"}) {
            // A certificate option with a plain URL is refused rather than ignored, so that nobody
            // takes the connection to be encrypted.
            if (given(tlsOption) && !mqtt.tls) usage(tlsOption, "needs an mqtts:// URL");
        }
    }

    PostOptions& post = options.post;
    if (!given("--post")) {
        for (const std::string& name : givenOptions) {
            if (name.rfind("--post-", 0) == 0) usage(name, "needs --post");
        }
    } else {
        post.enabled = true;
        // Only checks the text; the URL is stored as it was written.
        readPostUrl(raw.postUrl);
        post.url = raw.postUrl;
        post.batchMs =
            static_cast<int>(unsignedOption("--post-batch-ms", raw.postBatchMs, 0, INT_MAX));
        post.batchBytes =
            unsignedOption("--post-batch-bytes", raw.postBatchBytes, 1, kLargestPostBatch);
        post.timeoutSeconds =
            decimalOption("--post-timeout", raw.postTimeout, 0, false, kLongestSeconds);
        post.queueLimit = unsignedOption("--post-queue", raw.postQueue, 1, UINT64_MAX);
        // Counted by index because a faulty header can be named by its place alone, such as "the
        // 2nd".
        for (std::size_t i = 0; i < raw.postHeaders.size(); ++i) {
            // The text is never repeated: it might be a secret given here by mistake.
            const std::string which = "the " + ordinal(i + 1) + " ";
            HeaderLine header;
            std::string why;
            if (!parseHeaderLine(raw.postHeaders[i], header, why)) {
                usage("--post-header", which + why);
            }
            // isSecretHeader has to see the name only. The message repeats this name and not the
            // value, and sends the user to the file.
            if (isSecretHeader(header.name)) {
                usage("--post-header",
                      which + "sets " + header.name + ", a secret: give it in --post-header-file");
            }
            if (isReservedHeader(header.name)) {
                usage("--post-header", which + "sets " + header.name + ", which rfid-log sets");
            }
            // The line as given is kept, not the parsed parts, which served the checks only.
            post.headers.push_back(raw.postHeaders[i]);
        }
        if (given("--post-header-file") && post.headerFile.empty()) {
            usage("--post-header-file", "an empty file name");
        }
        if (post.certFile.empty() != post.keyFile.empty()) {
            usage(post.certFile.empty() ? "--post-key" : "--post-cert",
                  post.certFile.empty() ? "needs --post-cert" : "needs --post-key");
        }
        for (const char* tlsOption : {"--post-cafile", "--post-cert", "--post-key"}) {
            if (given(tlsOption) && post.url.rfind("https://", 0) != 0) {
                usage(tlsOption, "needs an https:// URL");
            }
        }
        // With both outputs on, they share one id, so the --mqtt section has to have settled it
        // before this point.
        post.clientId = mqtt.enabled ? mqtt.clientId : defaultClientId();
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
        // The two contradict each other: one asks for a token from every client, the other from
        // none.
        if (web.noAuth && !web.tokenFile.empty()) {
            usage("--http-no-auth", "cannot be used with --http-token-file");
        }
        // Anyone who can reach another address could read the run and its tags.
        if (!isLoopbackAddress(web.address) && web.tokenFile.empty() && !web.noAuth) {
            // A default of loopback lets a bare port work without a token; any other address needs
            // a decision in either direction.
            usage("--http", web.address +
                                " can be reached from other machines: give --http-token-file "
                                "FILE, or --http-no-auth to serve anyone");
        }
        if (web.certFile.empty() != web.keyFile.empty()) {
            usage(web.certFile.empty() ? "--http-key" : "--http-cert",
                  web.certFile.empty() ? "needs --http-cert" : "needs --http-key");
        }
        // Copied, like the view's below, so that the events, the page and the table agree on when
        // a tag is gone.
        web.departAfter = options.presence.departAfter;
    }

    // Can be judged only here, after the sections above have set the `enabled` fields.
    if (options.records.outputNone && !mqtt.enabled && !post.enabled && !options.view.enabled &&
        !options.web.enabled) {
        // placeInFile cuts "--output none" at the blank too, and so finds the `output` key of the
        // file.
        usage("--output none",
              "needs --mqtt, --post, --view or --http, or the reads would go nowhere");
    }
    options.presence.laterReaders = options.run.announced;
    options.view.antennaMask = options.run.antennaMask;
    options.view.departAfter = options.presence.departAfter;
    for (const NamedLocation& location : options.presence.locations) {
        options.view.locations.push_back({location.name, location.members});
    }
    if (given("--state-dir") && raw.stateDir.empty()) usage("--state-dir", "an empty folder name");
    options.stateDir = raw.stateDir;
}

// The first folder of the service manager's list ("/var/lib/a:/var/lib/b").
std::string defaultStateDir(const char* environment) {
    // getenv returns null for a variable that is not set, and a std::string must not be made from
    // that.
    if (environment == nullptr) return std::string();
    const std::string list = environment;
    // Without a colon find gives npos, and substr then returns the whole text.
    return list.substr(0, list.find(':'));
}

}  // namespace

// The list check for callers that need only yes or no; `mask` is untouched on false.
bool parseAntennaList(const std::string& text, std::uint8_t& mask) {
    std::string why;
    return readAntennaList(text, mask, why);
}

namespace {

const char* const kDescription =
    "Logs every tag read of one or many readers, timestamped and filtered, to a "
    "file or a pipeline;\nreconnects to readers that drop. Also: rfid-log --discover "
    "[--duration S] [--format csv|jsonl|text]";

// Declares the options and binds each to its target: texts that need a check go into `raw`, flags
// and plain texts straight into `options`. CLI11 keeps references, so both objects must outlive
// the app. The type names are more than help text: kindOf derives from them which TOML type a key
// may have, so a new numeric option needs one of the names in kNumberTypes.
void defineOptions(CLI::App& app, RawOptions& raw, LogOptions& options) {
    MqttOptions& mqtt = options.mqtt;
    app.set_version_flag("--version", std::string(kProgram) + " " + RFID_VERSION,
                         "Print the version and exit");
    app.footer(
        "READER is [NAME=]HOST[:PORT] (HOST an IPv4 address, an IPv6 address in brackets or a\n"
        "host name, looked up at every connection; port 9600 unless given), or\n"
        "[NAME=]mac:AA:BB:CC:DD:EE:FF or [NAME=]serial:TEXT (the address the reader last\n"
        "announced). NAME is letters, digits and ._- (default: the READER as given, or the MAC\n"
        "or serial alone). The broker's password comes from the environment variable\n"
        "RFID_MQTT_PASSWORD or the first line of --mqtt-password-file, never from the command "
        "line.\nSecret request headers of --post come only from --post-header-file.\nExit status: "
        "0 done, 1 the run could not do its job, 2 usage error.");

    // The one entry without dashes, so its list of long names is empty; several loops below
    // recognise it by that.
    app.add_option("READER", raw.readers, "Readers to log, [NAME=]HOST[:PORT] or by identity");

    // The type name LIST is what lets the file give an array of integers here. default_str is text
    // for display and does not set the value.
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
    // The default shown here is a description, not a file name; kDescribedDefaults keeps it out of
    // the printed configuration.
    app.add_option("-o,--output", raw.output,
                   "Append the records to FILE (-: standard output; none: no records, with --mqtt, "
                   "--post, --view or --http)")
        ->type_name("FILE")
        ->default_str("standard output");
    // An option bound to a vector would go on taking words, so `--epc E2 dock-1` would swallow the
    // reader. Without extra arguments each use takes one value, and the option is repeated for
    // more.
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
    app.add_flag("--gs1", options.records.gs1,
                 "Add each EPC's GS1 identity to the records: epc_uri and gs1 (element string)");
    app.add_option("--gtin", raw.gtins,
                   "Keep SGTIN reads of this GTIN, 8, 12, 13 or 14 digits (repeatable)")
        ->type_name("GTIN")
        ->allow_extra_args(false);
    app.add_option("--company-prefix", raw.companyPrefixes,
                   "Keep GS1 EPCs of this company prefix, 6 to 12 digits (repeatable)")
        ->type_name("DIGITS")
        ->allow_extra_args(false);
    app.add_option("--products", options.records.productsFile,
                   "At the end write one row per GTIN (tags, reads, first and last seen) to FILE")
        ->type_name("FILE");
    app.add_flag("-q,--quiet", options.run.quiet, "No status line and no summary");
    app.add_flag("--discover", options.discover,
                 "List the readers that announce themselves, then exit");
    app.add_flag("--announced", options.run.announced,
                 "Log every reader that announces itself too, named by its serial");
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
    // The type name "0|1" is also an entry of kNumberTypes, so the file takes a number for it.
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

    PostOptions& post = options.post;
    app.add_option("--post", raw.postUrl,
                   "Post the records as JSON arrays to http://HOST[:PORT][/PATH] or https://...")
        ->type_name("URL");
    app.add_option("--post-batch-ms", raw.postBatchMs,
                   "Send a batch this long after its first record at the latest")
        ->type_name("MS")
        ->default_str("1000");
    app.add_option("--post-batch-bytes", raw.postBatchBytes,
                   "Send a batch once its JSON reaches this size")
        ->type_name("N")
        ->default_str("1048576");
    app.add_flag("--post-gzip", post.gzip, "Compress the bodies (Content-Encoding: gzip)");
    app.add_option("--post-timeout", raw.postTimeout, "Time-out of one request")
        ->type_name("S")
        ->default_str("10");
    app.add_option("--post-queue", raw.postQueue, "Records held while the receiver is away")
        ->type_name("N")
        ->default_str("1000000");
    app.add_option("--post-header", raw.postHeaders,
                   "A header of every request, 'Name: value' (repeatable; no secrets)")
        ->type_name("HEADER")
        ->allow_extra_args(false);
    app.add_option("--post-header-file", post.headerFile,
                   "More headers, one a line, never shown (Authorization and other secrets)")
        ->type_name("FILE");
    app.add_option("--post-cafile", post.caFile,
                   "CA certificates to check the receiver by (default: the system's)")
        ->type_name("FILE");
    app.add_option("--post-cert", post.certFile, "Client certificate (with --post-key)")
        ->type_name("FILE");
    app.add_option("--post-key", post.keyFile, "Client key (with --post-cert)")->type_name("FILE");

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

    // Used in the first round of parseLogOptions. The second round sees the option again among the
    // repeated arguments, but does not read the file anew.
    app.add_option("--config", options.configFile,
                   "Read the options from this TOML file; the command line overrides it")
        ->type_name("FILE");
    app.add_flag("--check", options.checkOnly,
                 "With --config: print the configuration in effect as TOML and exit");
    // No default_str, because the fallback comes from the environment and is filled in after the
    // parsing.
    app.add_option("--state-dir", raw.stateDir,
                   "Keep presence and what the broker or the receiver did not take here across "
                   "restarts (default: $STATE_DIRECTORY)")
        ->type_name("DIR");
}

}  // namespace

namespace {

// Options of one run from the shell, never of a configuration.
const std::set<std::string> kCommandLineOnly = {"--duration", "--count", "--view", "--discover",
                                                "--config",   "--check", "--help", "--version"};
// The type names of options that take a number.
const std::set<std::string> kNumberTypes = {"S", "MS", "N", "DB", "0|1"};
// Defaults that --help describes in words, not values.
const std::set<std::string> kDescribedDefaults = {"--output", "--mqtt-client-id"};

// Derives from an option's declaration what the file may give for it, so that no second table has
// to be kept. The order of the tests matters: --duration, for one, would count as a number if the
// list of command-line options were not asked first.
OptionKind kindOf(const CLI::App& app, const std::string& name) {
    if (kCommandLineOnly.count(name) != 0) {
        return app.get_option_no_throw(name) ? OptionKind::CommandLineOnly : OptionKind::Unknown;
    }
    const CLI::Option* option = app.get_option_no_throw(name);
    // Only the first long name counts. The lookup may find an option in other ways, and the file
    // is to have one spelling per option.
    if (option == nullptr || option->get_lnames().empty() ||
        "--" + option->get_lnames().front() != name) {
        return OptionKind::Unknown;
    }
    // A flag takes no value at all, which CLI11 shows as an expected maximum of 0.
    if (option->get_expected_max() == 0) return OptionKind::Flag;
    // Options bound to a vector take more than one value. This has to come before the type names,
    // which say nothing about repetition.
    if (option->get_items_expected_max() > 1) return OptionKind::Repeatable;
    const std::string type = option->get_type_name();
    if (type == "LIST") return OptionKind::List;
    if (kNumberTypes.count(type) != 0) return OptionKind::Number;
    return OptionKind::Text;
}

// The way back from readAntennaList, with ranges written out: 0x1D gives "1,3,4,5". A mask of 0
// gives an empty text.
std::string antennaText(std::uint8_t mask) {
    std::string text;
    for (int a = 1; a <= 8; ++a) {
        if ((mask & (1u << (a - 1))) == 0) continue;
        if (!text.empty()) text += ',';
        text += std::to_string(a);
    }
    return text;
}

// A TOML value for the text of an option of `kind`.
std::string tomlValue(OptionKind kind, const std::vector<std::string>& values) {
    std::ostringstream out;
    if (kind == OptionKind::Number && !values.empty()) {
        std::uint64_t whole = 0;
        const std::string& text = values.back();
        // readUnsigned refuses a sign, so the minus is taken off and put back: "-60" is written as
        // the integer -60.
        const bool negative = !text.empty() && text[0] == '-';
        // TOML integers are signed 64-bit ones. A larger number, or one such as "2.5", is written
        // as a float instead.
        if (readUnsigned(negative ? text.substr(1) : text, whole) && whole <= INT64_MAX) {
            out << (negative ? "-" : "") << whole;
        } else {
            double value = 0;
            readDecimal(text, value);
            out << toml::value<double>(value);
        }
    } else if (kind == OptionKind::Repeatable) {
        toml::array array;
        for (const std::string& value : values) array.push_back(value);
        out << array;
    } else {
        // toml++ adds the quotes and escapes what needs it, so a backslash in a file name comes
        // back unchanged.
        out << toml::value<std::string>(values.empty() ? std::string() : values.back());
    }
    return out.str();
}

// A location name may hold a dot, and in a bare key TOML would take that for nesting: "hall.1" has
// to be written in quotes to stay one name.
std::string tomlKey(const std::string& key) {
    const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    });
    return bare ? key : tomlValue(OptionKind::Text, {key});
}

// The configuration in effect, as a file that says the same: each option set by the file or
// the command line, and each other one's default as a comment.
std::string effectiveConfiguration(const CLI::App& app, const LogOptions& options) {
    // Kept apart from the tables because in TOML a key belongs to the last header above it: every
    // top-level key has to be printed before the first table.
    std::string top;
    std::map<std::string, std::string> tables;
    for (const CLI::Option* option : app.get_options()) {
        if (option->get_lnames().empty()) continue;
        const std::string name = "--" + option->get_lnames().front();
        const OptionKind kind = kindOf(app, name);
        // Options of a single run have no place in a file, and locations get a table of their own
        // further down.
        if (kind == OptionKind::Unknown || kind == OptionKind::CommandLineOnly ||
            name == "--location") {
            continue;
        }
        const std::string bare = name.substr(2);
        // The reverse of the reader's naming: "mqtt" gives the group mqtt with the key url,
        // "mqtt-qos" the same group with qos, and "flush-ms" no group.
        const std::string group = isOptionTable(bare) ? bare : optionTableOf(bare);
        const std::string key = group.empty()   ? bare
                                : bare == group ? "url"
                                                : bare.substr(group.size() + 1);
        std::string line;
        if (kind == OptionKind::Flag) {
            // A flag the file sets to false was never passed on as an argument, so its count is 0
            // and it is printed as false again.
            line = key + " = " + (option->count() > 0 ? "true" : "false");
        } else if (option->count() > 0) {
            // results() holds the texts as given, whether they came from the file or from the
            // command line, so they show before check() has changed them.
            line = key + " = " + tomlValue(kind, option->results());
        } else if (!option->get_default_str().empty() && kDescribedDefaults.count(name) == 0) {
            // As a comment the default is visible without being fixed.
            line = "# " + key + " = " + tomlValue(kind, {option->get_default_str()});
        } else {
            line = "# " + key + " =";
        }
        (group.empty() ? top : tables[group]) += line + "\n";
    }
    std::string text = top;
    if (!options.presence.locations.empty()) {
        text += "\n[location]\n";
        for (const NamedLocation& location : options.presence.locations) {
            toml::array members;
            // The members are put together again in the READER/ANT form that readLocation took
            // apart.
            for (const auto& [reader, antenna] : location.members) {
                members.push_back(reader + "/" + std::to_string(antenna));
            }
            std::ostringstream value;
            value << members;
            text += tomlKey(location.name) + " = " + value.str() + "\n";
        }
    }
    for (const auto& [group, lines] : tables) text += "\n[" + group + "]\n" + lines;
    for (const ReaderAddress& reader : options.run.readers) {
        text += "\n[[reader]]\nname = " + tomlValue(OptionKind::Text, {reader.name}) + "\n";
        text += "address = " + tomlValue(OptionKind::Text, {readerLocationText(reader)}) + "\n";
        // Printed only when the reader has a list of its own, so that reading the text back leaves
        // the others unset as well.
        if (reader.antennaMask) {
            text +=
                "antennas = " + tomlValue(OptionKind::Text, {antennaText(*reader.antennaMask)}) +
                "\n";
        }
        if (reader.tid) text += std::string("tid = ") + (*reader.tid ? "true" : "false") + "\n";
    }
    return text;
}

// The command line's arguments after the program's name.
std::vector<std::string> argumentsOf(int argc, const char* const* argv) {
    // With an argc of 0 there is no program name to skip; min then keeps the start from lying
    // behind the end.
    return std::vector<std::string>(argv + std::min(argc, 1), argv + argc);
}

// The arguments as CLI11 takes them, last first. CLI11 reads a value in brackets as a list
// ("[::1]" as "::1"); with the readers' port written out, an IPv6 reader is what it was (and
// so is its name, "[::1]:9600"). An option's value is left as it is.
std::vector<std::string> cliArguments(const CLI::App& app,
                                      const std::vector<std::string>& arguments) {
    std::vector<std::string> args;
    // The test compares first and decrements after, so the unsigned index runs from the last
    // argument to 0 and stops there.
    for (std::size_t i = arguments.size(); i-- > 0;) {
        std::string arg = arguments[i];
        // The argument in front can take this one as its value only if it begins with a dash and
        // does not already carry a value behind '='.
        const CLI::Option* before = i > 0 && arguments[i - 1].rfind("-", 0) == 0 &&
                                            arguments[i - 1].find('=') == std::string::npos
                                        ? app.get_option_no_throw(arguments[i - 1])
                                        : nullptr;
        // A flag takes no value, so in "--tid [::1]" the address is still a reader.
        const bool value = before != nullptr && before->get_expected_max() > 0;
        // "[::1]" is changed because it begins and ends with a bracket and holds a colon.
        // "dock=[::1]" does not begin with one and is left alone.
        if (!value && arg.size() > 2 && arg.front() == '[' && arg.back() == ']' &&
            arg.find(':') != std::string::npos) {
            arg += ":" + std::to_string(kReaderPort);
        }
        args.push_back(std::move(arg));
    }
    return args;
}

// The options the command line itself gives ("--epc"), and whether it names readers.
void givenOnCommandLine(const CLI::App& app, std::set<std::string>& names, bool& readers) {
    // Sets `readers` to true or leaves it alone, so the caller has to start it at false.
    for (const CLI::Option* option : app.get_options()) {
        if (option->count() == 0) continue;
        if (option->get_lnames().empty()) {
            readers = true;
        } else {
            names.insert("--" + option->get_lnames().front());
        }
    }
}

// A check's fault about a value the file gave, where it stands in the file.
std::string placeInFile(const UsageError& error, const ConfigFile& file,
                        const std::set<std::string>& fromCommandLine, bool readersFromFile) {
    // "--mqtt port" is --mqtt's, "--output none" --output's.
    const std::string option = error.option.substr(0, error.option.find(' '));
    // If the command line gave the option, the file's value was left out of the run and cannot be
    // the cause, so its position would mislead.
    if (fromCommandLine.count(option) == 0) {
        for (const ConfigSetting& setting : file.settings) {
            if (setting.option == option) {
                return file.where(setting.at) + setting.key + ": " + error.problem;
            }
        }
    }
    if (readersFromFile && error.option.rfind("READER", 0) == 0) {
        for (const ConfigReader& reader : file.readers) {
            // check() quotes the argument as it was put together from the file, 'NAME=ADDRESS', so
            // the same text is looked for here. The second comparison is for the fault about a
            // reserved name, which carries the name alone.
            if (error.option.find("'" + reader.name + "=" + reader.address + "'") !=
                    std::string::npos ||
                error.option == "READER " + reader.name) {
                return file.where(reader.addressAt) + "reader " + reader.name + ": " +
                       error.problem;
            }
        }
    }
    // No single place is to blame, as when neither side names a reader; the file is named with the
    // whole message.
    return file.path + ": " + error.what();
}

}  // namespace

// Leaves `options` usable only when outcome.run is true. On a fault it is reset and the status is
// 2; for --help, --version and --check the text is in outcome.out and run stays unset.
ParseOutcome parseLogOptions(int argc, const char* const* argv, LogOptions& options) {
    options = LogOptions{};
    ParseOutcome outcome;
    const auto usageFault = [&outcome](const std::string& text) {
        outcome.status = 2;
        outcome.err = std::string(kProgram) + ": " + text + "; see --help\n";
    };
    // The command line alone first: what it gives, and whether a file is to be read.
    CLI::App app{kDescription, kProgram};
    RawOptions raw;
    defineOptions(app, raw, options);
    try {
        app.parse(cliArguments(app, argumentsOf(argc, argv)));
    } catch (const CLI::CallForHelp&) {
        outcome.out = app.help();
        return outcome;
    } catch (const CLI::CallForVersion& version) {
        outcome.out = std::string(version.what()) + "\n";
        return outcome;
    } catch (const CLI::ParseError& error) {
        usageFault(error.what());
        // The parse may have filled some of the bound fields before it failed.
        options = LogOptions{};
        return outcome;
    }
    if (options.configFile.empty()) {
        try {
            // Stands inside the try block because it reports by throwing.
            if (options.checkOnly) usage("--check", "needs --config FILE");
            // The environment is a fallback for an absent option only. An empty --state-dir is
            // left empty, so that check() can refuse it.
            if (raw.stateDir.empty() && app.count("--state-dir") == 0) {
                raw.stateDir = defaultStateDir(std::getenv("STATE_DIRECTORY"));
            }
            check(app, raw, options);
            outcome.run = true;
        } catch (const UsageError& error) {
            usageFault(error.what());
            options = LogOptions{};
        }
        return outcome;
    }

    std::set<std::string> fromCommandLine;
    bool commandLineReaders = false;
    // Taken from the command line alone, before the file's settings join in; afterwards the two
    // could not be told apart.
    givenOnCommandLine(app, fromCommandLine, commandLineReaders);
    const ConfigFile file = readConfigFile(
        options.configFile, [&app](const std::string& name) { return kindOf(app, name); });
    // `options` is replaced before the second round, so the answer is saved here.
    const bool checkOnly = options.checkOnly;
    const auto fileFault = [&](const std::string& text) {
        // Returns the outcome so that a caller can report and leave in one statement. Unlike
        // usageFault it adds no hint to --help, since the text names the place in the file.
        outcome.status = 2;
        outcome.err = text + "\n";
        options = LogOptions{};
        return outcome;
    };
    if (!file.errors.empty()) {
        // All the faults of the file are shown together, one a line, so that they can be mended in
        // one go.
        std::string text;
        for (const std::string& error : file.errors) text += (text.empty() ? "" : "\n") + error;
        return fileFault(text);
    }

    // The file's settings as the command line would give them, each option of the command
    // line in place of the file's; then the file's readers unless the command line names some.
    std::vector<std::string> arguments{argc > 0 ? argv[0] : kProgram};
    for (const ConfigSetting& setting : file.settings) {
        // The command line replaces the option as a whole: one --epc there drops all the prefixes
        // of the file instead of adding to them.
        if (fromCommandLine.count(setting.option) != 0) continue;
        // No values means a flag, or an empty array, whose `on` is false; neither an unset flag
        // nor an empty array adds an argument.
        if (setting.values.empty()) {
            if (setting.on) arguments.push_back(setting.option);
            continue;
        }
        for (const std::string& value : setting.values) {
            // The '=' ties the value to its option: in "--min-rssi=-60" the value cannot be taken
            // for an option of its own.
            arguments.push_back(setting.option + "=" + value);
        }
    }
    const bool readersFromFile = !commandLineReaders;
    for (const std::string& argument : argumentsOf(argc, argv)) arguments.push_back(argument);
    if (readersFromFile && !file.readers.empty()) {
        // After every option, so that none of them takes a reader for its value.
        if (std::find(arguments.begin(), arguments.end(), "--") == arguments.end()) {
            // Ends the options, so that what follows is read as readers. It is left out when the
            // command line already has one, as a second would be taken for a reader.
            arguments.push_back("--");
        }
        for (const ConfigReader& reader : file.readers) {
            arguments.push_back(reader.name + "=" + reader.address);
        }
    }

    // Starts afresh: values bound directly in the first round would otherwise survive, and check()
    // appends to lists that have to be empty.
    options = LogOptions{};
    CLI::App merged{kDescription, kProgram};
    RawOptions mergedRaw;
    defineOptions(merged, mergedRaw, options);
    try {
        // The first element is the program's name, which CLI11 does not expect in this form of
        // parse.
        merged.parse(cliArguments(
            merged, std::vector<std::string>(arguments.begin() + (arguments.empty() ? 0 : 1),
                                             arguments.end())));
        if (mergedRaw.stateDir.empty() && merged.count("--state-dir") == 0) {
            mergedRaw.stateDir = defaultStateDir(std::getenv("STATE_DIRECTORY"));
        }
        check(merged, mergedRaw, options);
        if (readersFromFile) {
            for (std::size_t i = 0; i < file.readers.size(); ++i) {
                const ConfigReader& given = file.readers[i];
                // The index fits because the file's readers are the only ones in this case, and
                // they went through the arguments and check() in their order.
                ReaderAddress& reader = options.run.readers[i];
                // A READER argument has no room for antennas or tid, so both are added here, after
                // check() has made the entries.
                if (given.antennas) {
                    std::uint8_t mask = 0;
                    std::string why;
                    if (!readAntennaList(*given.antennas, mask, why)) {
                        return fileFault(file.where(given.antennasAt) + "reader " + given.name +
                                         ": antennas: " + why);
                    }
                    reader.antennaMask = mask;
                }
                reader.tid = given.tid;
            }
        }
    } catch (const CLI::ParseError& error) {
        // The command line alone has parsed before, so a failure of the merged arguments is put
        // down to the file.
        return fileFault(file.path + ": " + error.what());
    } catch (const UsageError& error) {
        return fileFault(placeInFile(error, file, fromCommandLine, readersFromFile));
    }
    // Comes after all the checks, so --check reports the same faults as a real run would; `run`
    // stays unset.
    if (checkOnly) {
        outcome.out = effectiveConfiguration(merged, options);
        return outcome;
    }
    outcome.run = true;
    return outcome;
}

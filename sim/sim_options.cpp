/*
 * Turns the simulator's command line into a SimOptions and prints the matching help text. Small
 * parsers check single values. The option table in parseSimOptions binds each parser to a field
 * through callbacks that CLI11 runs while it parses. Once parsing succeeds, a second pass expands
 * the tag URIs and checks rules that involve more than one option, such as the size of the largest
 * report. Errors of both stages come back as one line of text, and an empty string means success.
 */
#include "sim/sim_options.h"

#include <arpa/inet.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <set>
#include <type_traits>

#include "loop/loopback_address.h"
#include "sim/tag_encoder.h"
#include "sim/tag_uris.h"

namespace {

// Accepts plain decimal digits up to max and writes value only on success, so a refused text
// leaves the caller's variable alone.
bool parseCount(const std::string& text, std::uint64_t max, std::uint64_t& value) {
    // The first character must be a digit because strtoull would also take blanks and a sign: "-1"
    // would wrap round to 18446744073709551615 instead of failing.
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    // strtoull reports overflow only through errno and never clears it, so an old error would
    // otherwise look like a failure of this call.
    errno = 0;
    char* end = nullptr;
    const unsigned long long parsed = std::strtoull(text.c_str(), &end, 10);
    // The check of errno matters most when max is UINT64_MAX, as for --seed: an overflowing text
    // yields that very value, which the comparison with max lets through. The check of end refuses
    // trailing text such as "12x".
    if (errno != 0 || *end != '\0' || parsed > max) return false;
    value = parsed;
    return true;
}

// Accepts what strtod reads, fractions and exponents included, from 0 to 1e6; value is written
// only on success.
bool parseSeconds(const std::string& text, double& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    const double parsed = std::strtod(text.c_str(), &end);
    // A text without a number leaves end at its start, so the first test refuses it. NaN needs
    // isfinite, since it is neither below 0 nor above 1e6 and would pass both comparisons; "1e999"
    // becomes infinity and stops there too.
    if (*end != '\0' || !std::isfinite(parsed) || parsed < 0 || parsed > 1e6) return false;
    value = parsed;
    return true;
}

// Announced text goes into lines of their own on the console.
bool isPlainText(const std::string& text) {
    // The bytes are taken as unsigned so that those from 0x80 up, as in UTF-8 text, pass; as
    // negative chars they would count as below 0x20.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) return false;
    }
    return !text.empty();
}

}  // namespace

// Options that are not given keep what o already holds, so the caller passes a SimOptions with its
// defaults. Fields are written as the callbacks run, before the combined checks, so after an error
// o may be partly changed and should not be used.
std::string parseSimOptions(const std::vector<std::string>& args, SimOptions& o) {
    CLI::App app("rfid-sim");
    // The help text below is written by hand, since it explains more than the options.
    app.set_help_flag();
    // As with most programs, a repeated option's last value counts.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

    // Every value goes through the parsers above, so that the accepted texts and ranges
    // do not depend on what CLI11 would read as a number.
    const auto withValue = [&app](const std::string& name,
                                  std::function<bool(const std::string&)> set,
                                  std::string message = {}) {
        // The callback runs inside app.parse, after this lambda has returned, so it owns its
        // setter and message. The fields that the setters refer to must outlive the parse.
        app.add_option_function<std::string>(
            name, [name, set = std::move(set), message](const std::string& text) {
                if (set(text)) return;
                // ValidationError derives from ParseError, so the handler around app.parse turns
                // it into the returned message.
                throw CLI::ValidationError(message.empty() ? "bad value for " + name + ": " + text
                                                           : message);
            });
    };
    // Works for integer fields of different types. The cast to the field's type is unchecked, so
    // max must fit that type: 65535 and 3600000 fit the int fields for the port and the interval.
    const auto count = [&withValue](const std::string& name, auto& field, std::uint64_t max) {
        withValue(name, [&field, max](const std::string& text) {
            std::uint64_t value = 0;
            if (!parseCount(text, max, value)) return false;
            field = static_cast<std::remove_reference_t<decltype(field)>>(value);
            return true;
        });
    };
    // Also used for --rate, which is no time but has the same range and accepts fractions.
    const auto seconds = [&withValue](const std::string& name, double& field) {
        withValue(name, [&field](const std::string& text) { return parseSeconds(text, field); });
    };
    const auto text = [&withValue](const std::string& name, std::string& field) {
        withValue(name, [&field](const std::string& t) {
            // The field is set before the check; a refused text fails the whole parse, so the
            // caller learns of it.
            field = t;
            return isPlainText(t);
        });
    };
    // Bound for the 64-bit counters, far below their overflow.
    const std::uint64_t kMany = 1000000000000ull;

    // An ordinary flag, since the built-in help flag is cleared above: parsing goes on, and a bad
    // option beside --help is still reported.
    app.add_flag("-h,--help", o.help);
    app.add_flag("--version", o.version);
    withValue(
        "--address",
        [&o](const std::string& t) {
            o.address = t;
            // listenOn falls back to IPv4 without looking at the result of inet_pton, so it relies
            // on a valid address from here.
            return isLoopbackAddress(t);
        },
        "--address must be an IPv4 address in 127.0.0.0/8 or ::1");
    // listenOn narrows the port to 16 bits, so a larger value must not get past this bound.
    count("--port", o.port, 65535);
    app.add_flag_callback("--no-announce", [&o] { o.announce = false; });
    count("--announce-interval", o.announceIntervalMs, 3600000);
    text("--mac", o.mac);
    text("--serial", o.serial);
    count("--tags", o.population.tagCount, kMaxPopulation);
    // Only collected during the parse; the URIs are expanded afterwards, when a failure can be
    // reported with its reason.
    std::vector<std::string> uris;
    // TakeAll overrides the default under which the last value wins. Without extra arguments each
    // --epc-uri takes exactly one value, so the option must be repeated for every further URI.
    app.add_option("--epc-uri", uris)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->allow_extra_args(false);
    // A single number sets both ends of the range: "6" gives 6 to 6, "2-8" gives 2 to 8. Both
    // fields are written only after the whole text has passed.
    withValue("--epc-words", [&o](const std::string& t) {
        const auto dash = t.find('-');
        std::uint64_t low = 0;
        std::uint64_t high = 0;
        // The text is cut at the first dash, and parseCount refuses what is left over: "-5" has an
        // empty lower part, and "2-4-6" leaves "4-6" as its upper part. "8-2" fails because its
        // lower end is above its upper end.
        if (dash == std::string::npos) {
            if (!parseCount(t, kMaxEpcBytes / 2, low)) return false;
            high = low;
        } else if (!parseCount(t.substr(0, dash), kMaxEpcBytes / 2, low) ||
                   !parseCount(t.substr(dash + 1), kMaxEpcBytes / 2, high) || low > high) {
            return false;
        }
        o.population.minEpcWords = low;
        o.population.maxEpcWords = high;
        return true;
    });
    // Only a coarse bound, since the room for the TID depends on the EPC length; the sum is
    // checked after the parse.
    count("--tid-bytes", o.population.tidBytes, kMaxTagDataBytes);
    count("--seed", o.population.seed, UINT64_MAX);
    // Stores the path without opening the file. An empty path is refused because an empty
    // scenarioPath stands for no scenario.
    withValue("--scenario", [&o](const std::string& t) {
        o.scenarioPath = t;
        return !t.empty();
    });
    seconds("--rate", o.rate);
    count("--reports", o.reportsLimit, kMany);
    count("--split-writes", o.splitWrites, 65536);
    count("--close-after-reports", o.closeAfterReports, kMany);
    seconds("--close-after-seconds", o.closeAfterSeconds);
    count("--reset-after-reports", o.resetAfterReports, kMany);
    seconds("--reset-after-seconds", o.resetAfterSeconds);
    count("--silent-after-reports", o.silentAfterReports, kMany);
    seconds("--silent-after-seconds", o.silentAfterSeconds);
    count("--garbage-every", o.garbageEvery, kMany);
    count("--connections", o.connections, kMany);

    // CLI11 takes the arguments last one first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    // The setters run in here, so o is filled when parse returns.
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        std::string message = e.what();
        // The message may quote the user's own argument, line breaks included, while the caller is
        // promised a single line.
        for (char& c : message) {
            if (c == '\n' || c == '\r') c = ' ';
        }
        return message;
    }

    // Expansion follows the order of the command line, and an empty result means that the URI was
    // good. The first bad one ends the loop.
    for (const std::string& uri : uris) {
        const std::string why = expandTagUri(uri, kMaxPopulation, o.population.epcs);
        if (!why.empty()) return "bad --epc-uri " + why;
    }
    // A set drops duplicates, so a smaller size shows a repeated tag. Serial ranges [1-5] and
    // [5-9] of one item, for example, name ten tags but only nine different ones.
    if (std::set<std::string>(o.population.epcs.begin(), o.population.epcs.end()).size() !=
        o.population.epcs.size()) {
        return "--epc-uri gives a tag twice";
    }
    // The fields hold defaults, so their values cannot tell whether an option was given; app.count
    // can, even when the user typed the default.
    if (!uris.empty() && (app.count("--tags") != 0 || app.count("--epc-words") != 0)) {
        return "--epc-uri names its own tags; --tags and --epc-words do not go with it";
    }
    if (!uris.empty() && !o.scenarioPath.empty()) {
        return "--scenario names its own tags; --epc-uri does not go with it";
    }
    // URI tags bring their own lengths, which the check of maxEpcWords below does not cover. An
    // EPC of 12 bytes makes 25 bytes of tag data plus the TID, so 228 TID bytes reach 253 and
    // pass, while 229 are refused.
    for (const std::string& epc : o.population.epcs) {
        if (tagDataBytes(epc.size(), o.population.tidBytes) > kMaxTagDataBytes) {
            return "--epc-uri and --tid-bytes together make a report longer than 255 bytes";
        }
    }
    // With an interval of 0 the next announcement would always be due, and the server's loop would
    // never rest in poll. The rule holds with --no-announce as well.
    if (o.announceIntervalMs == 0) return "--announce-interval must be at least 1";
    if (o.population.tagCount == 0) return "--tags must be at least 1";
    if (!o.scenarioPath.empty() && (app.count("--tags") != 0 || app.count("--epc-words") != 0)) {
        return "--scenario names its own tags; --tags and --epc-words do not go with it";
    }
    // The largest report must still fit the one-byte length.
    if (tagDataBytes(o.population.maxEpcWords * 2, o.population.tidBytes) > kMaxTagDataBytes) {
        // With 31 words the EPC takes 62 bytes and the tag data 75 plus the TID, so 178 TID bytes
        // still pass and 179 do not.
        return "--epc-words and --tid-bytes together make a report longer than 255 bytes";
    }
    return {};
}

// Defaults and limits are repeated here as plain text, so a change to SimOptions or to a bound
// above needs the same change here. The 124 hex digits for an EPC, for instance, are the 62 bytes
// of kMaxEpcBytes.
void printSimUsage(std::ostream& out) {
    // A raw string, printed exactly as it stands; the text must not hold a closing parenthesis
    // directly followed by a double quote, which would end it.
    out << R"(Usage: rfid-sim [options]

A simulated UHF RFID reader for rfid-console. It listens on TCP port 9600 of a loopback
address, serves one connection at a time and announces itself on the discovery group
230.1.1.169:8161, sent out of the loopback interface only (TTL 0, so no announcement
ever leaves this machine). It answers the device information request with a
device information reply, takes the opening command silently, answers the
stop-inventory command with 7E 52 73 0D 0A, and on a start-inventory command streams
tag reports until it is stopped or a limit is reached.

Output: one summary line on standard output when an inventory run ends, when a
connection ends and when the simulator exits (also on SIGINT and SIGTERM), for example
  rfid-sim run: connection=1 run=1 end=stop total=40 ant1=22 ant2=18 ant3=0 ... ant8=0
A report counts as sent once its last byte has been handed to the socket; with a reset
fault (--reset-after-...), only once the peer has acknowledged it, so that the counts are
exactly what a client can have received. Everything else (listening, connections,
commands received, errors) goes to standard error.

Where to listen:
  --address A           Address to listen on and announce; only 127.0.0.0/8 and ::1
                        are accepted (default 127.0.0.1)
  --port P              TCP port (default 9600)

Discovery announcements:
  --no-announce         send no announcements
  --announce-interval MS
                        milliseconds between announcements (default 1000)
  --mac TEXT            the MAC: line (default 02:00:00:52:46:01)
  --serial TEXT         the RFID_READER_INFORMATION: line, also the device
                        information reply's data (default SIM-0001)

Tags:
  --tags N              number of distinct tags in the field (default 8)
  --epc-words N|MIN-MAX EPC length in 16-bit words, 0 to 31; a range gives each tag a
                        length of its own (default 6)
  --tid-bytes N         TID length in bytes, sent when the command's byte 3 is B0
                        (default 12)
  --epc-uri TAG-URI     a tag with this GS1 identity, such as
                        urn:epc:tag:sgtin-96:3.0614141.812345.6789 (any scheme of the EPC
                        Tag Data Standard); repeatable. A serial may be a range,
                        ...812345.[1-500] making 500 tags ([001-500] keeps three digits).
                        The tags are these, in order; --tags and --epc-words do not go
                        with it. An EPC holding the bytes 0D 0A is refused.
  --seed N              seed of the tags and of every random choice (default 1); the
                        same seed and options give the same bytes
  --scenario FILE       play the tags of FILE instead of random ones: they enter the
                        field, move between antennas and leave at given times (see
                        Scenarios below); --tags and --epc-words do not go with it

Reports:
  --rate R              reports per second, fractions allowed; 0 sends as fast as the
                        socket takes them (default 20); with --scenario, reports per
                        second of each tag in the field
  --reports N           end each run after N reports (default 0: no limit of its own)
                        A run also ends on the stop-inventory command, on the command's
                        run time (bytes 6-7, seconds) and on its count limit (bytes 8-9).
                        Each report names one antenna drawn from the command's mask;
                        a mask of 00 gives no reports.

Faults (times count from the first start-inventory command of the connection, reports
over the whole connection):
  --split-writes MAX    cut the output into writes of 1 to MAX bytes, sizes at random
  --close-after-reports N, --close-after-seconds S
                        close the connection (FIN); after N reports the stream ends
                        behind the N-th whole report, after S seconds wherever it is
  --reset-after-reports N, --reset-after-seconds S
                        reset the connection (RST, SO_LINGER 0): nothing more is written,
                        the simulator waits up to 2 s until the peer has acknowledged all
                        that the socket holds, then resets; reports still held then are
                        lost and not counted (said on standard error)
  --silent-after-reports N, --silent-after-seconds S
                        fall silent: the connection stays open, commands are read, but
                        nothing more is sent (not even replies)
  --garbage-every N     after every N-th report send 1 to 16 bytes that are no frame
                        (never 7E, CR or LF); counted as garbage=BYTES in the summaries

Other:
  --connections N       exit after N connections have ended (default 0: run until
                        SIGINT or SIGTERM)
  --help                show this text and exit
  --version             show the version and exit

Scenarios (--scenario FILE): one event a line, fields separated by blanks or tabs, '#'
starts a comment, empty lines are skipped:
  SECONDS EPC enter ANTENNA RSSI [TID]
  SECONDS EPC move ANTENNA RSSI
  SECONDS EPC leave
  SECONDS   time from the run's start-inventory command: digits with an optional
            fraction (3, 0.25); each run plays the scenario from its own command
  EPC       the tag's EPC in hex, whole 16-bit words (4 to 124 digits), no byte pair
            0D 0A; or its tag URI (urn:epc:tag:sgtin-96:3.0614141.812345.6789), one
            tag; the PC word follows from its length
  ANTENNA   1 to 8
  RSSI      whole dBm from -99 to -10, sent as its three characters ("-58")
  TID       the tag's TID in hex bytes; without it the tag has --tid-bytes bytes made
            from --seed. Sent only when the command asks for TIDs.
Lines may come in any order; events of the same time apply in file order. A tag enters
only from outside the field, moves (to another antenna, or to a new RSSI on the same
one) and leaves only from inside it, and may enter again after leaving.
With --rate R, at every tick t = k/R s (k = 0, 1, 2, ...) each tag in the field at t
(its enter at or before t, its leave after t) is reported once, on its antenna at t with
its RSSI, the tags in the order of their first line in the file; so each tag is read
every 1/R s, and a tag that enters and leaves between two ticks is never read. A tag on
an antenna that the command's mask leaves off is not read. --rate 0 repeats such rounds
as fast as the socket takes them. Phase and frequency vary as with random tags; stop,
run time, count limits and faults work as without a scenario. A malformed file is
refused at start with the number of the offending line (exit status 2).
)";
}

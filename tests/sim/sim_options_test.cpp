/*
 * Checks how the simulator's command line turns into settings, which addresses it agrees to serve
 * on, and what text it announces. The option tests share one contract: parseSimOptions takes the
 * arguments, fills the SimOptions passed to it, and returns an error text that is empty on
 * success. Tables of cases drive that contract from several sides: defaults, accepted values,
 * refusals, and the bounds of numeric options. The usage text is held against a list of option
 * names, and the announcement against its exact bytes. Nothing here opens a socket or starts a
 * process.
 */
#include "sim/sim_options.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "loop/loopback_address.h"
#include "sim/announcement.h"

namespace {

TEST(SimOptions, ServesLoopbackAddressesOnly) {
    struct Case {
        const char* address;
        bool accepted;
    };
    const Case cases[] = {
        {"127.0.0.1", true},         {"127.1.2.3", true},
        {"127.255.255.254", true},   {"0.0.0.0", false},
        {"192.168.1.10", false},     {"10.0.0.1", false},
        {"128.0.0.1", false},        {"::1", true},
        {"0:0:0:0:0:0:0:1", true},   {"::2", false},
        {"::ffff:127.0.0.1", false}, {"localhost", false},
        {"127.0.0.1x", false},       {"", false},
        {"230.1.1.169", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(isLoopbackAddress(c.address), c.accepted);
        SimOptions o;
        // The same address goes through the parser, so the predicate and the option cannot drift
        // apart. An empty error means the address was accepted.
        const std::string error = parseSimOptions({"--address", c.address}, o);
        EXPECT_EQ(error.empty(), c.accepted) << error;
    }
}

TEST(SimOptions, DefaultsAndEveryValue) {
    SimOptions d;
    // ASSERT rather than EXPECT: if the parse failed, the field checks below would only add noise.
    ASSERT_EQ(parseSimOptions({}, d), "");
    EXPECT_EQ(d.address, "127.0.0.1");
    EXPECT_EQ(d.port, 9600);
    EXPECT_TRUE(d.announce);
    EXPECT_EQ(d.rate, 20);

    SimOptions o;
    const std::string error = parseSimOptions({"--address",
                                               "127.0.0.2",
                                               "--port",
                                               "9601",
                                               "--no-announce",
                                               "--announce-interval",
                                               "250",
                                               "--mac",
                                               "AA:BB",
                                               "--serial",
                                               "X-1",
                                               "--tags",
                                               "3",
                                               "--epc-words",
                                               "2-8",
                                               "--tid-bytes",
                                               "0",
                                               "--seed",
                                               "42",
                                               "--rate",
                                               "0.5",
                                               "--reports",
                                               "9",
                                               "--split-writes",
                                               "13",
                                               "--close-after-reports",
                                               "5",
                                               "--close-after-seconds",
                                               "1.5",
                                               "--reset-after-reports",
                                               "6",
                                               "--reset-after-seconds",
                                               "2",
                                               "--silent-after-reports",
                                               "7",
                                               "--silent-after-seconds",
                                               "3.25",
                                               "--garbage-every",
                                               "4",
                                               "--connections",
                                               "2"},
                                              o);
    // Option and value are separate arguments here; the values checked for address, port, announce
    // and rate all differ from the defaults above, so a dropped option shows up.
    ASSERT_EQ(error, "");
    EXPECT_EQ(o.address, "127.0.0.2");
    EXPECT_EQ(o.port, 9601);
    EXPECT_FALSE(o.announce);
    EXPECT_EQ(o.announceIntervalMs, 250);
    EXPECT_EQ(o.mac, "AA:BB");
    EXPECT_EQ(o.serial, "X-1");
    EXPECT_EQ(o.population.tagCount, 3u);
    // "2-8" is split into both ends of the range; a single number such as "4" is also a valid form
    // of this option.
    EXPECT_EQ(o.population.minEpcWords, 2u);
    EXPECT_EQ(o.population.maxEpcWords, 8u);
    EXPECT_EQ(o.population.tidBytes, 0u);
    EXPECT_EQ(o.population.seed, 42u);
    // Exact comparison of floating-point values works because 0.5, and 1.5 and 3.25 below, have
    // exact binary representations. A value such as 0.1 would need more care.
    EXPECT_EQ(o.rate, 0.5);
    EXPECT_EQ(o.reportsLimit, 9u);
    EXPECT_EQ(o.splitWrites, 13u);
    EXPECT_EQ(o.closeAfterReports, 5u);
    EXPECT_EQ(o.closeAfterSeconds, 1.5);
    EXPECT_EQ(o.resetAfterReports, 6u);
    EXPECT_EQ(o.resetAfterSeconds, 2);
    EXPECT_EQ(o.silentAfterReports, 7u);
    EXPECT_EQ(o.silentAfterSeconds, 3.25);
    EXPECT_EQ(o.garbageEvery, 4u);
    EXPECT_EQ(o.connections, 2u);
    // --scenario was left out of the long list because it cannot be combined with --tags or
    // --epc-words; the path therefore stays empty.
    EXPECT_EQ(o.scenarioPath, "");
    EXPECT_FALSE(o.help);
    EXPECT_FALSE(o.version);

    // The last of a repeated option counts; a value may follow an equals sign.
    SimOptions again;
    // Here 9601 is set first and replaced by 9602. --tid-bytes is accepted next to --scenario,
    // unlike --tags and --epc-words, and --help does not end parsing, since --version after it is
    // still recorded.
    ASSERT_EQ(parseSimOptions({"--port", "9601", "--port=9602", "--scenario", "tags.txt",
                               "--tid-bytes", "4", "--help", "--version"},
                              again),
              "");
    EXPECT_EQ(again.port, 9602);
    EXPECT_EQ(again.scenarioPath, "tags.txt");
    EXPECT_TRUE(again.help);
    EXPECT_TRUE(again.version);
}

TEST(SimOptions, RejectsWhatItCannotDo) {
    // The rows cover an unknown option, a missing value, numbers out of range or malformed, a
    // reversed range, a line break inside a value, and a stray argument. The last two rows give
    // the conflict with --scenario in both orders, so detecting it must not depend on which option
    // comes first.
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {"--port"},
        {"--port", "65536"},
        {"--port", "-1"},
        {"--port", "96x"},
        {"--tags", "0"},
        {"--epc-words", "32"},
        {"--epc-words", "8-2"},
        {"--rate", "fast"},
        {"--rate", "-1"},
        {"--close-after-seconds", "nan"},
        {"--announce-interval", "0"},
        {"--serial", "two\nlines"},
        {"--epc-words", "31", "--tid-bytes", "179"},
        {"stray"},
        {"--scenario", ""},
        {"--scenario", "tags.txt", "--tags", "3"},
        {"--epc-words", "4", "--scenario", "tags.txt"},
    };
    for (const auto& args : cases) {
        // args[0] is read unconditionally, so a new row needs at least one argument.
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        SimOptions o;
        const std::string error = parseSimOptions(args, o);
        EXPECT_NE(error, "");
        // The message must stay on one line even when the refused value itself contains a line
        // break, as "two\nlines" does.
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
    // An EPC word is two bytes, so 31 words take 62 bytes, and 62 + 178 = 240 is the largest sum
    // allowed. The row above with 179 makes 241 and is refused, although both values are valid on
    // their own.
    SimOptions fits;
    EXPECT_EQ(parseSimOptions({"--epc-words", "31", "--tid-bytes", "178"}, fits), "");
}

// Each option's lowest and highest value is taken, and the next one past each is refused.
TEST(SimOptions, EveryOptionTakesItsBoundsAndNothingPast) {
    // Bounds are kept as text, so the table can hold values that no 64-bit integer can, such as
    // 18446744073709551616, which is 2^64.
    struct Case {
        std::vector<std::string> before;  // other options it is given with
        const char* option;
        const char* lowest;
        const char* belowLowest;
        const char* highest;
        const char* aboveHighest;
    };
    const char* kMany = "1000000000000";
    const char* kTooMany = "1000000000001";
    // The two --tid-bytes rows share the 240-byte limit: six words leave 240 - 12 = 228, and a
    // range up to 31 leaves 240 - 62 = 178. The upper end of the range decides, not the lower one.
    const Case cases[] = {
        {{}, "--port", "0", "-1", "65535", "65536"},
        {{}, "--announce-interval", "1", "0", "3600000", "3600001"},
        {{}, "--tags", "1", "0", "100000", "100001"},
        {{}, "--epc-words", "0", "-1", "31", "32"},
        {{}, "--epc-words", "0-0", "-1-0", "0-31", "0-32"},
        // Six EPC words by default: the TID may fill the length byte's rest.
        {{}, "--tid-bytes", "0", "-1", "228", "229"},
        {{"--epc-words", "2-31"}, "--tid-bytes", "0", "-1", "178", "179"},
        {{}, "--seed", "0", "-1", "18446744073709551615", "18446744073709551616"},
        {{}, "--rate", "0", "-0.001", "1000000", "1000000.001"},
        {{}, "--reports", "0", "-1", kMany, kTooMany},
        {{}, "--split-writes", "0", "-1", "65536", "65537"},
        {{}, "--close-after-reports", "0", "-1", kMany, kTooMany},
        {{}, "--close-after-seconds", "0", "-0.001", "1000000", "1000000.001"},
        {{}, "--reset-after-reports", "0", "-1", kMany, kTooMany},
        {{}, "--reset-after-seconds", "0", "-0.001", "1000000", "1000000.001"},
        {{}, "--silent-after-reports", "0", "-1", kMany, kTooMany},
        {{}, "--silent-after-seconds", "0", "-0.001", "1000000", "1000000.001"},
        {{}, "--garbage-every", "0", "-1", kMany, kTooMany},
        {{}, "--connections", "0", "-1", kMany, kTooMany},
    };
    for (const Case& c : cases) {
        const std::pair<const char*, bool> values[] = {
            {c.lowest, true}, {c.belowLowest, false}, {c.highest, true}, {c.aboveHighest, false}};
        for (const auto& [value, good] : values) {
            SCOPED_TRACE(std::string(c.option) + " " + value);
            std::vector<std::string> args = c.before;
            // The equals sign keeps a negative value such as -1 in the same argument as its
            // option, so it cannot be taken for an option of its own.
            args.push_back(std::string(c.option) + "=" + value);
            // Fresh options for each value, so that nothing carries over from the previous parse.
            SimOptions o;
            EXPECT_EQ(parseSimOptions(args, o).empty(), good);
        }
    }
}

TEST(SimOptions, HelpNamesEveryOption) {
    std::ostringstream help;
    printSimUsage(help);
    // This list is kept by hand: a new option is checked only once its name is added here, and a
    // new flag without a value must also join the condition below.
    for (const char* option : {"--address",
                               "--port",
                               "--no-announce",
                               "--announce-interval",
                               "--mac",
                               "--serial",
                               "--tags",
                               "--epc-words",
                               "--tid-bytes",
                               "--seed",
                               "--rate",
                               "--reports",
                               "--split-writes",
                               "--close-after-reports",
                               "--close-after-seconds",
                               "--reset-after-reports",
                               "--reset-after-seconds",
                               "--silent-after-reports",
                               "--silent-after-seconds",
                               "--garbage-every",
                               "--connections",
                               "--scenario",
                               "--epc-uri",
                               "--help",
                               "--version"}) {
        EXPECT_NE(help.str().find(option), std::string::npos) << option;
        SimOptions o;
        std::vector<std::string> args = {option};
        // Only the flags take no value; every other option must demand one.
        const std::string name = option;
        const bool flag = name == "--no-announce" || name == "--help" || name == "--version";
        EXPECT_EQ(parseSimOptions(args, o).empty(), flag) << option;
    }
}

// The whole text is compared, so the order of the lines, the labels and the line feed after the
// last line are all fixed. The arguments appear in the order they are passed: address, port, MAC,
// serial.
TEST(Announcement, FourLabelledLines) {
    EXPECT_EQ(buildAnnouncement("127.0.0.1", 9600, "02:00:00:52:46:01", "SIM-0001"),
              "HOST_SERVER_IP:127.0.0.1\nHOST_SERVER_PORT:9600\nMAC:02:00:00:52:46:01\n"
              "RFID_READER_INFORMATION:SIM-0001\n");
}

}  // namespace

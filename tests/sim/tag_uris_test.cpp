// Simulated tags with real identities: tag URIs and serial ranges into EPC bytes (the bytes
// computed by the independent model of tests/gs1), the options and scenario lines that take
// them, and what is refused, in one line.
#include "sim/tag_uris.h"

#include <gtest/gtest.h>

#include <sstream>

#include "gs1/epc_encoder.h"
#include "sim/scenario.h"
#include "sim/sim_options.h"
#include "sim/tag_encoder.h"
#include "sim/tag_population.h"
#include "tests/gs1/epc_model.h"
#include "tests/support/test_support.h"

namespace {

const gs1_model::Scheme& scheme(const std::string& name) {
    for (const auto& s : gs1_model::partitionedSchemes()) {
        if (name == s.name) return s;
    }
    // A misspelt scheme name stops the test here instead of comparing against the wrong model.
    throw std::logic_error("no scheme " + name);
}

// The expected EPC from the independent model. Filter 3, prefix 0614141 and the default reference
// are those of kFront, so sgtinBytes("7") belongs to the URI kFront + "7".
std::string sgtinBytes(const std::string& serial, const std::string& reference = "812345") {
    const auto bytes =
        gs1_model::makeCase(scheme("sgtin-96"), 5, 3, "0614141", reference, serial).bytes;
    return std::string(bytes.begin(), bytes.end());
}

// Ends in the dot before the serial, so a test appends a serial or a bracketed range.
const std::string kFront = "urn:epc:tag:sgtin-96:3.0614141.812345.";

TEST(TagUris, OneUriOrARangeOfSerialsInOrder) {
    std::vector<std::string> epcs;
    ASSERT_EQ(expandTagUri(kFront + "6789", 100, epcs), "");
    // Adds to the vector that already holds serial 6789, which makes 1 + 500 entries. Index 0 is
    // the single tag, and from there on the index equals the serial.
    ASSERT_EQ(expandTagUri(kFront + "[1-500]", 1000, epcs), "");
    ASSERT_EQ(epcs.size(), 501u);
    EXPECT_EQ(epcs[0], sgtinBytes("6789"));
    for (std::size_t i = 1; i <= 500; ++i) ASSERT_EQ(epcs[i], sgtinBytes(std::to_string(i)));

    // A string serial keeps the first bound's width; one number is a range of one.
    const gs1_model::Case padded =
        gs1_model::makeCase(scheme("sgtin-198"), 5, 3, "0614141", "812345", "0099");
    std::vector<std::string> strings;
    ASSERT_EQ(expandTagUri("urn:epc:tag:sgtin-198:3.0614141.812345.[0099-0101]", 10, strings), "");
    ASSERT_EQ(strings.size(), 3u);
    EXPECT_EQ(strings[0], std::string(padded.bytes.begin(), padded.bytes.end()));
    const gs1_model::Case last =
        gs1_model::makeCase(scheme("sgtin-198"), 5, 3, "0614141", "812345", "0101");
    EXPECT_EQ(strings[2], std::string(last.bytes.begin(), last.bytes.end()));
    std::vector<std::string> one;
    ASSERT_EQ(expandTagUri(kFront + "[7-7]", 1, one), "");
    EXPECT_EQ(one, std::vector<std::string>{sgtinBytes("7")});
}

TEST(TagUris, BadUrisAndRangesAreRefusedNamingWhatIsWrong) {
    // Each URI is paired with a piece of text its error message must contain. 274877906944 is 2 to
    // the 38th, one more than the 38-bit serial of sgtin-96 can hold. In the last range the first
    // four serials fit and only the fifth does not, yet the whole range is refused.
    const struct {
        std::string uri;
        std::string named;
    } cases[] = {
        {"urn:epc:id:sgtin:0614141.812345.6789", "urn:epc:id:sgtin:0614141.812345.6789: "},
        {kFront + "06789", "no leading zeros"},
        {kFront + "274877906944", "too large"},
        {"urn:epc:tag:sgtin-96:3.0614141.81234.1", "urn:epc:tag:sgtin-96:3.0614141.81234.1: "},
        {kFront + "[5-1]", "the range runs backwards"},
        {kFront + "[1-x]", "two whole numbers"},
        {kFront + "[1-]", "two whole numbers"},
        {kFront + "[-5]", "two whole numbers"},
        {kFront + "[1-20001]", "more than 20000 tags"},
        {"urn:epc:tag:sgtin-96:3.0614141.[1-5]", "urn:epc:tag:sgtin-96:3.0614141.1: "},
        {"urn:epc:tag:sgtin-96:3.0614141.812345x[1-5]", "the whole serial"},
        // Serial 3338 is 0D0A in the last two bytes: the range names it.
        {kFront + "[3300-3400]", kFront + "3338"},
        {kFront + "[3300-3400]", "3338: its EPC holds the bytes 0D 0A"},
        {kFront + "[274877906940-274877906944]", "274877906944: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        // The entry put in beforehand shows that a refusal leaves the caller's vector as it was,
        // even when the range fails at a later serial.
        std::vector<std::string> epcs = {"kept"};
        const std::string why = expandTagUri(c.uri, 20000, epcs);
        EXPECT_NE(why.find(c.named), std::string::npos) << why;
        EXPECT_EQ(why.find('\n'), std::string::npos);
        EXPECT_EQ(epcs, std::vector<std::string>{"kept"});  // nothing added
    }
}

TEST(TagUris, OptionsGiveThePopulationTheirTagsWithPcWordsThatFit) {
    SimOptions o;
    // Repeated --epc-uri options add up in the order given: three serials from the range and then
    // the single sgtin-198 tag make four.
    ASSERT_EQ(parseSimOptions({"--epc-uri", kFront + "[1-3]", "--epc-uri",
                               "urn:epc:tag:sgtin-198:3.0614141.812345.abc", "--tid-bytes", "4"},
                              o),
              "");
    const std::vector<SimTag> tags = makePopulation(o.population);
    ASSERT_EQ(tags.size(), 4u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(tags[i].epc, sgtinBytes(std::to_string(i + 1)));
    const auto c = gs1_model::makeCase(scheme("sgtin-198"), 5, 3, "0614141", "812345", "abc");
    EXPECT_EQ(tags[3].epc, std::string(c.bytes.begin(), c.bytes.end()));
    EXPECT_EQ(tags[3].tid.size(), 4u);
    // The report's PC word: the EPC's length in words, 13 for the 198 bits, the toggle clear.
    Prng prng(1);
    const GeneratedReport report = makeReport(tags[3], 1, -50, false, prng);
    // Bytes 5 and 6 of the frame are the PC word, after three start bytes, the length and the
    // antenna. 198 bits fill 13 words of 16, so the high byte is 13 << 3 = 0x68 and the low byte
    // is 0.
    EXPECT_EQ(static_cast<unsigned char>(report.frame[5]), 13u << 3);
    EXPECT_EQ(static_cast<unsigned char>(report.frame[6]), 0u);
    // The simulator and the gs1 code each compute the PC word with a function of their own, and
    // the two must agree.
    EXPECT_EQ(pcForEpcBytes(tags[3].epc.size()), gs1::pcWordFor(tags[3].epc.size()));

    // The first two cases both ask for 100001 tags, the second split as 60000 + 40001, so the
    // limit has to count across options. The third names serial 1 twice. With the 26-byte EPC of
    // sgtin-198 a frame has 253 - 39 = 214 bytes left for the TID, so 235 cannot fit. The last two
    // give plain hex where a URI belongs, and no value at all.
    const std::vector<std::vector<std::string>> refused = {
        {"--epc-uri", kFront + "[1-100001]"},
        {"--epc-uri", kFront + "[1-60000]", "--epc-uri", kFront + "[60001-100001]"},
        {"--epc-uri", kFront + "1", "--epc-uri", kFront + "[1-2]"},
        {"--epc-uri", kFront + "1", "--tags", "3"},
        {"--epc-uri", kFront + "1", "--epc-words", "8"},
        {"--epc-uri", kFront + "1", "--scenario", "tags.txt"},
        {"--epc-uri", "urn:epc:tag:sgtin-198:3.0614141.812345.abc", "--tid-bytes", "235"},
        {"--epc-uri", "3074257BF7194E4000001A85"},
        {"--epc-uri"},
    };
    for (const auto& args : refused) {
        SCOPED_TRACE(args.back());
        // Fresh options for each case, so nothing parsed for an earlier one can cause the refusal.
        SimOptions bad;
        const std::string why = parseSimOptions(args, bad);
        EXPECT_NE(why, "");
        EXPECT_EQ(why.find('\n'), std::string::npos) << why;
    }
}

TEST(TagUris, ScenarioLinesTakeATagUriWhereTheyTakeAnEpc) {
    // The same tag is written as a URI, then as hex, then as a URI again, with a second tag given
    // by plain hex in between.
    std::istringstream in("0 " + kFront +
                          "6789 enter 1 -50\n"
                          "0 AABBCCDD enter 2 -60\n"
                          "1 " +
                          upperHex(sgtinBytes("6789")) +
                          " move 2 -55\n"
                          "2 " +
                          kFront + "6789 leave\n");
    Scenario scenario;
    ASSERT_EQ(parseScenario(in, PopulationSettings{}, scenario), "");
    // The URI and the hex of its bytes are the same tag.
    ASSERT_EQ(scenario.tags.size(), 2u);
    // Tags stand in the order the lines first name them, so the URI of the first line is tag 0.
    EXPECT_EQ(scenario.tags[0].epc, sgtinBytes("6789"));
    // Each line stays an event of its own, though three of the four share one tag.
    EXPECT_EQ(scenario.events.size(), 4u);

    // A line stands for one tag, so a range is refused here although --epc-uri takes it. Serial
    // 3338 is refused for its bytes 0D 0A, as it is within a range.
    const struct {
        std::string line;
        std::string named;
    } refused[] = {
        {"0 " + kFront + "06789 enter 1 -50\n", "line 1: bad tag URI " + kFront + "06789: "},
        {"0 " + kFront + "[1-5] enter 1 -50\n", "line 1: bad tag URI"},
        {"0 urn:epc:tag:sgtin-96:3.0614141.812345.3338 enter 1 -50\n", "0D 0A"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.line);
        std::istringstream bad(r.line);
        const std::string why = parseScenario(bad, PopulationSettings{}, scenario);
        EXPECT_NE(why.find(r.named), std::string::npos) << why;
    }
}

}  // namespace

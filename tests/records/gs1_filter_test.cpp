// --gtin and --company-prefix on the EPC's bits: a table over partitions and schemes with the
// identities of the independent model of tests/gs1, the rules that make an EPC not decodable,
// the kinds together with --epc and --min-rssi, and random EPCs near valid ones, on which the
// filter must say exactly what decoding the EPC and comparing its GTIN or prefix says.
#include <gtest/gtest.h>

#include <random>

#include "gs1/epc_decoder.h"
#include "records/read_filter.h"
#include "tests/gs1/epc_model.h"

namespace {

using gs1_model::Case;

const gs1_model::Scheme& scheme(const std::string& name) {
    for (const auto& s : gs1_model::partitionedSchemes()) {
        if (name == s.name) return s;
    }
    // An unknown name ends the test with an exception instead of letting it run on with a wrong
    // scheme.
    throw std::logic_error("no scheme " + name);
}

// Digits of a given count: the company prefix and the references of a partition.
std::string digits(std::size_t count, unsigned seed) {
    std::string text;
    // Steps of 7 modulo 10 visit all ten digits before one repeats, and two seeds below ten differ
    // at each position. Count 6 with seed 4 gives 418529.
    for (std::size_t i = 0; i < count; ++i) text += static_cast<char>('0' + (seed + 7 * i) % 10);
    return text;
}

// The reference starts from seed + 3, so it does not begin with the digits of the company prefix,
// and a filter that mixes up the two fields is noticed.
Case sgtinCase(const char* name, int partition, unsigned seed, const std::string& serial) {
    const auto& p = gs1_model::kSgtin[static_cast<std::size_t>(partition)];
    return gs1_model::makeCase(scheme(name), partition, static_cast<int>(seed % 8),
                               digits(static_cast<std::size_t>(p.companyDigits), seed),
                               digits(static_cast<std::size_t>(p.referenceDigits), seed + 3),
                               serial);
}

// A read of `bytes`, which it holds.
struct Read {
    std::string epc;
    TagRead read;
    // The default PC word 0x3000 says 6 words, the 96 bits of the short schemes, with the toggle
    // bit 0x0100 clear.
    Read(const std::vector<std::uint8_t>& bytes, std::uint16_t pc = 0x3000,
         const char* rssi = "-50")
        : epc(bytes.begin(), bytes.end()) {
        TagReport report;
        report.pc[0] = static_cast<std::uint8_t>(pc >> 8);
        report.pc[1] = static_cast<std::uint8_t>(pc);
        // The report gets a view of the member, not of the caller's bytes, so the text lasts as
        // long as this object.
        report.epc = epc;
        // Copies exactly three characters and no terminator, the width of the RSSI field in a
        // report.
        std::copy_n(rssi, 3, report.rssi);
        read = makeTagRead(report, 0, 0);
    }
};

// Builds a new filter for each call, so no state passes from one check to the next.
bool passes(const FilterOptions& options, const Read& read) {
    return ReadFilter(options).passes(read.read);
}

// The other kinds stay empty and so do not restrict the result; a failure then points at the GTIN
// check alone.
FilterOptions gtins(std::vector<std::string> values) {
    FilterOptions options;
    options.gtins = std::move(values);
    return options;
}

FilterOptions prefixes(std::vector<std::string> values) {
    FilterOptions options;
    options.companyPrefixes = std::move(values);
    return options;
}

TEST(Gs1Filter, GtinsMatchSgtinsOfEveryPartitionAndNothingElse) {
    for (int partition = 0; partition < 7; ++partition) {
        for (const char* name : {"sgtin-96", "sgtin-198"}) {
            const Case c = sgtinCase(name, partition, static_cast<unsigned>(partition), "4711");
            SCOPED_TRACE(c.tagUri);
            // Puts the length in words into the top five bits: 12 bytes are 6 words, and 6 << 11
            // is 0x3000.
            const std::uint16_t pc = static_cast<std::uint16_t>(c.bytes.size() / 2 << 11);
            // The same digits split at another partition are another GTIN's bits.
            const Case other = sgtinCase(name, (partition + 1) % 7, 9, "4711");
            EXPECT_TRUE(passes(gtins({c.gtin}), Read(c.bytes, pc)));
            // Within one kind a single matching value is enough, also when it is not the first.
            EXPECT_TRUE(passes(gtins({other.gtin, c.gtin}), Read(c.bytes, pc)));
            EXPECT_FALSE(passes(gtins({other.gtin}), Read(c.bytes, pc)));
            // The toggle bit declares the contents not to be a GS1 EPC, so equal bits must not
            // match.
            EXPECT_FALSE(passes(gtins({c.gtin}), Read(c.bytes, pc | 0x0100)));  // no GS1 EPC
            EXPECT_TRUE(passes(prefixes({c.companyPrefix}), Read(c.bytes, pc)));
            EXPECT_FALSE(passes(prefixes({other.companyPrefix}), Read(c.bytes, pc)));
        }
    }
}

TEST(Gs1Filter, CompanyPrefixesMatchEverySchemeThatHasOne) {
    for (const auto& s : gs1_model::partitionedSchemes()) {
        // The longest, a middle and the shortest company prefix: 12, 9 and 6 digits.
        for (int partition : {0, 3, 6}) {
            const auto& p = s.partitions[static_cast<std::size_t>(partition)];
            const std::string company = digits(static_cast<std::size_t>(p.companyDigits), 4);
            // The form of the reference depends on the scheme: characters, a plain number, or
            // digits padded to the width of the partition. The serial below is chosen in the same
            // way and is empty where the scheme has none.
            std::string reference;
            if (s.reference == gs1_model::Reference::kChars) {
                reference = "A-1";
            } else if (s.reference == gs1_model::Reference::kInteger) {
                reference = "42";
            } else {
                reference = digits(static_cast<std::size_t>(p.referenceDigits), 1);
            }
            const std::string serial = s.serial == gs1_model::Serial::kChars  ? "x&y"
                                       : s.serial == gs1_model::Serial::kNone ? ""
                                                                              : "17";
            const Case c = gs1_model::makeCase(s, partition, 1, company, reference, serial);
            SCOPED_TRACE(c.tagUri);
            const std::uint16_t pc = static_cast<std::uint16_t>(c.bytes.size() / 2 << 11);
            EXPECT_TRUE(passes(prefixes({c.companyPrefix}), Read(c.bytes, pc)));
            // One digit less is another partition, not a prefix of the text.
            if (company.size() > 6) {
                EXPECT_FALSE(
                    passes(prefixes({company.substr(0, company.size() - 1)}), Read(c.bytes, pc)));
            }
            std::string changed = company;
            // The change keeps the length and stays a digit, so only the value differs. Partition
            // 6 needs the step from 9 to 0: 418529 becomes 418520.
            changed.back() = changed.back() == '9' ? '0' : static_cast<char>(changed.back() + 1);
            EXPECT_FALSE(passes(prefixes({changed}), Read(c.bytes, pc)));
            // Builds a valid GTIN of the same company: 0, the prefix and zeros up to 13 digits,
            // then the check digit. Schemes other than SGTIN have no GTIN to match, and the SGTINs
            // made here have a reference that begins with 1 instead of 0.
            EXPECT_EQ(passes(gtins({gs1_model::withCheckDigit(
                                 "0" + company + std::string(12 - company.size(), '0'))}),
                             Read(c.bytes, pc)),
                      false);
        }
    }
    // GID-96 has no company prefix: its manager number is none.
    const Case gid = gs1_model::makeGidCase(614141, 5, 6);
    // 0614141 is the manager number with a leading zero, so a filter that compared numbers without
    // looking at the scheme would let it pass.
    EXPECT_FALSE(passes(prefixes({"0614141"}), Read(gid.bytes)));
}

TEST(Gs1Filter, AnEpcThatDoesNotDecodeIsNoMatch) {
    const Case c = sgtinCase("sgtin-96", 5, 2, "123");
    // Each change works on its own copy of the valid EPC, so every row differs from it in one
    // respect only.
    auto with = [&](auto change) {
        std::vector<std::uint8_t> bytes = c.bytes;
        change(bytes);
        return bytes;
    };
    // Zero words behind the 96 bits count as padding, but a set bit there does not. Partition 7 is
    // outside the table of 0 to 6; 0x1C covers its three bits, which follow the three filter bits
    // in the second byte.
    const struct {
        const char* what;
        std::vector<std::uint8_t> bytes;
        bool passes;
    } cases[] = {
        {"as it is", c.bytes, true},
        {"zero words after it", with([](auto& b) { b.insert(b.end(), 4, 0); }), true},
        {"a bit set after its 96", with([](auto& b) {
             // Appends one word in which only the last bit is set, the furthest from the valid
             // part.
             b.insert(b.end(), {0, 1});
         }),
         false},
        {"cut short", with([](auto& b) { b.resize(10); }), false},
        {"partition 7", with([](auto& b) { b[1] = static_cast<std::uint8_t>(b[1] | 0x1C); }),
         false},
        {"another header", with([](auto& b) { b[0] = 0x31; }), false},
        {"nothing", {}, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(passes(gtins({c.gtin}), Read(k.bytes)), k.passes);
        // The prefix must miss as well, even where its own bits are untouched: the EPC has to
        // decode as a whole before any part of it counts.
        EXPECT_EQ(passes(prefixes({c.companyPrefix}), Read(k.bytes)), k.passes);
    }
    // An item reference that does not fit its digits: the bits of no GTIN, so the prefix
    // alone matches, and the decoder says no.
    const Case wide = sgtinCase("sgtin-96", 6, 2, "123");  // 7 digits in 24 bits
    std::vector<std::uint8_t> bytes = wide.bytes;
    // All 24 reference bits set: 16777215 has eight digits.
    const std::size_t first = 8 + 3 + 3 + 20;
    for (std::size_t bit = first; bit < first + 24; ++bit) {
        // Bits count from the top of each byte: bit 34 is in byte 4 under the mask 0x80 >> 2 =
        // 0x20. The shift binds tighter than the OR, so no parentheses are needed around it.
        bytes[bit / 8] = static_cast<std::uint8_t>(bytes[bit / 8] | 0x80 >> (bit % 8));
    }
    EXPECT_FALSE(passes(prefixes({wide.companyPrefix}), Read(bytes)));
}

TEST(Gs1Filter, EveryKindGivenMustPass) {
    const Case c = sgtinCase("sgtin-96", 5, 2, "1");
    const std::string hex = gs1_model::hexOf(c.bytes);
    FilterOptions all;
    all.gtins = {c.gtin};
    all.companyPrefixes = {c.companyPrefix};
    // Five hex digits are 20 bits, so this prefix ends in the middle of a byte.
    all.epcPrefixes = {hex.substr(0, 5)};
    all.minRssi = -60;
    EXPECT_TRUE(passes(all, Read(c.bytes, 0x3000, "-55")));
    // Only the RSSI differs from the read that passes: -65 is below the minimum of -60, -55 is
    // above it.
    EXPECT_FALSE(passes(all, Read(c.bytes, 0x3000, "-65")));
    // This copy and the next one change a single kind, so each shows that one miss is enough to
    // refuse a read that the other kinds accept.
    FilterOptions otherEpc = all;
    otherEpc.epcPrefixes = {"31"};
    EXPECT_FALSE(passes(otherEpc, Read(c.bytes, 0x3000, "-55")));
    FilterOptions otherPrefix = all;
    otherPrefix.companyPrefixes = {"999999"};
    EXPECT_FALSE(passes(otherPrefix, Read(c.bytes, 0x3000, "-55")));
}

// Near valid EPCs: bits flipped, the header made an SGTIN's, lengths changed, the toggle set.
TEST(Gs1Filter, RandomEpcsMatchExactlyWhenTheirDecodedKeyIsGiven) {
    std::mt19937 random(7);
    std::size_t matched = 0;
    for (int i = 0; i < 20000; ++i) {
        const int partition = static_cast<int>(random() % 7);
        const unsigned seed = static_cast<unsigned>(random() % 10);
        const char* name = random() % 4 == 0 ? "sgtin-198" : "sgtin-96";
        const Case c =
            random() % 3 == 0
                ? gs1_model::makeCase(scheme("sscc-96"), partition, 0,
                                      digits(12 - static_cast<std::size_t>(partition), seed),
                                      digits(5 + static_cast<std::size_t>(partition), seed), "")
                : sgtinCase(name, partition, seed, std::to_string(random() % 100000));
        std::vector<std::uint8_t> bytes = c.bytes;
        for (unsigned flips = random() % 3; flips > 0; --flips) {
            // Any bit may be hit, header and partition included, so some results decode as another
            // key and others not at all.
            const std::size_t bit = random() % (8 * bytes.size());
            bytes[bit / 8] = static_cast<std::uint8_t>(bytes[bit / 8] ^ 0x80 >> (bit % 8));
        }
        if (random() % 8 == 0) bytes[0] = random() % 2 ? 0x30 : 0x36;
        // For 12 bytes the new length is 0 to 15, which includes empty, odd and cut EPCs; added
        // bytes are zero. The PC word is not adjusted, so its length often disagrees with the
        // number of bytes.
        if (random() % 8 == 0) bytes.resize(random() % (bytes.size() + 4));
        const std::uint16_t pc = random() % 10 == 0 ? 0x3100 : 0x3000;

        gs1::EpcIdentity identity;
        // The decoder gets the same PC word and bytes as the filter. Its result is part of both
        // expectations below, so texts in the identity after a failed decode have no influence.
        const bool decoded = gs1::decodeEpc(pc, bytes.data(), bytes.size(), identity);
        const std::string gtin(identity.gtin());
        const std::string company(identity.companyPrefix());
        const Read read(bytes, pc);
        SCOPED_TRACE(gs1_model::hexOf(bytes));
        // An SSCC has no GTIN of its own, so a fixed one is used for it. The expectation still
        // comes from the decoded bytes, which flipped bits or a new header may have turned into
        // something else.
        ASSERT_EQ(passes(gtins({c.gtin.empty() ? "00614141000012" : c.gtin}), read),
                  decoded && !gtin.empty() && gtin == (c.gtin.empty() ? "00614141000012" : c.gtin));
        ASSERT_EQ(passes(prefixes({c.companyPrefix}), read), decoded && company == c.companyPrefix);
        // Counts the EPCs that decode, whether or not a filter lets them pass.
        matched += decoded ? 1 : 0;
    }
    EXPECT_GT(matched, 5000u);  // the table is not all misses
}

}  // namespace

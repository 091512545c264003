// Random identities of every scheme from a seeded generator, so that a failure repeats:
// each must encode to the model's bytes and decode back to its texts. And random bit flips
// of valid EPCs: whatever still decodes must encode back to the very same bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "decoded_texts.h"
#include "epc_model.h"

namespace {

using gs1_model::Reference;
using gs1_model::Scheme;
using gs1_model::Serial;

constexpr int kCasesPerScheme = 3000;

// SplitMix64: the same sequence everywhere.
class Prng {
  public:
    explicit Prng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }

  private:
    std::uint64_t state_;
};

std::string randomDigits(Prng& prng, int count) {
    std::string digits;
    for (int i = 0; i < count; ++i) digits += static_cast<char>('0' + prng.below(10));
    return digits;
}

// Below 2^bits and with at most `digits` digits; its width is random too, so that short
// integers come up as often as long ones.
std::string randomInteger(Prng& prng, int bits, int digits) {
    for (;;) {
        const int width = 1 + prng.below(bits);
        const std::uint64_t value = prng.next() >> (64 - width);
        const std::string text = std::to_string(value);
        if (static_cast<int>(text.size()) <= digits) return text;
    }
}

std::string randomChars(Prng& prng, int most) {
    std::string text;
    const int count = 1 + prng.below(most);
    for (int i = 0; i < count; ++i)
        text += gs1_model::kAi82[static_cast<std::size_t>(prng.below(82))];
    return text;
}

gs1_model::Case randomCase(const Scheme& s, Prng& prng) {
    const int partition = prng.below(7);
    const gs1_model::Partition& p = s.partitions[static_cast<std::size_t>(partition)];
    std::string reference;
    switch (s.reference) {
        case Reference::kPadded:
            reference = randomDigits(prng, p.referenceDigits);
            break;
        case Reference::kInteger:
            reference = randomInteger(prng, p.referenceBits, p.referenceDigits);
            break;
        case Reference::kChars:
            reference = randomChars(prng, p.referenceDigits);
            break;
    }
    std::string serial;
    switch (s.serial) {
        case Serial::kNone:
            break;
        case Serial::kInteger:
            serial = randomInteger(prng, s.serialBits, 20);
            break;
        case Serial::kChars:
            serial = randomChars(prng, s.serialChars);
            break;
        case Serial::kDigits:
            serial = randomDigits(prng, 1 + prng.below(s.serialChars));
            break;
    }
    return gs1_model::makeCase(s, partition, prng.below(8), randomDigits(prng, p.companyDigits),
                               reference, serial);
}

TEST(Gs1Property, RandomIdentitiesAgreeWithTheModel) {
    Prng prng(20240611);
    for (const Scheme& s : gs1_model::partitionedSchemes()) {
        for (int i = 0; i < kCasesPerScheme; ++i) {
            const gs1_model::Case c = randomCase(s, prng);
            SCOPED_TRACE(c.tagUri);
            expectLibraryAgrees(c);
            if (testing::Test::HasFailure()) return;  // one failure tells enough
        }
    }
    for (int i = 0; i < kCasesPerScheme; ++i) {
        const gs1_model::Case c =
            gs1_model::makeGidCase(prng.next() >> 36, prng.next() >> 40, prng.next() >> 28);
        SCOPED_TRACE(c.tagUri);
        expectLibraryAgrees(c);
        if (testing::Test::HasFailure()) return;
    }
}

TEST(Gs1Property, FlippedBitsDecodeOnlyToWhatEncodesBack) {
    Prng prng(77);
    int decodedAfterFlip = 0;
    int refusedAfterFlip = 0;
    for (const Scheme& s : gs1_model::partitionedSchemes()) {
        for (int i = 0; i < kCasesPerScheme; ++i) {
            std::vector<std::uint8_t> bytes = randomCase(s, prng).bytes;
            const int bit = prng.below(static_cast<int>(bytes.size() * 8));
            bytes[static_cast<std::size_t>(bit / 8)] ^=
                static_cast<std::uint8_t>(0x80 >> (bit % 8));
            const DecodedTexts t = decodedTexts(0, bytes);
            if (!t.decoded) {
                ++refusedAfterFlip;
                continue;
            }
            ++decodedAfterFlip;
            SCOPED_TRACE(t.tagUri);
            // A flip in the header may make a shorter scheme, followed by zeros.
            std::string error;
            std::vector<std::uint8_t> again = encoded(t.tagUri, error);
            ASSERT_LE(again.size(), bytes.size());
            again.resize(bytes.size());
            EXPECT_EQ(gs1_model::hexOf(again), gs1_model::hexOf(bytes));
            EXPECT_EQ(error, "");
            if (testing::Test::HasFailure()) return;
        }
    }
    // Most flips land in a field that takes any value; some must be refused.
    EXPECT_GT(decodedAfterFlip, 0);
    EXPECT_GT(refusedAfterFlip, 0);
}

}  // namespace

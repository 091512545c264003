// Every scheme over every partition and filter value, with the smallest and the largest
// value each field of that partition can hold.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "decoded_texts.h"
#include "epc_model.h"

namespace {

using gs1_model::Partition;
using gs1_model::Reference;
using gs1_model::Scheme;
using gs1_model::Serial;

// `count` characters of the AI 82 set from `start` on, round the set again if need be.
std::string ai82Run(std::size_t start, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += gs1_model::kAi82[(start + i) % 82];
    return text;
}

std::string largestInteger(int bits, int digits) {
    // The shift needs `bits` below 64; the widest integer field in the tables has 62.
    std::uint64_t largest = (std::uint64_t{1} << bits) - 1;
    std::uint64_t allNines = 0;
    for (int i = 0; i < digits; ++i) allNines = allNines * 10 + 9;
    // The smaller limit wins: 11 bits and 3 digits give 999, 42 bits and 13 digits give
    // 4398046511103. Twenty digits switch the digit limit off, since twenty nines overflow 64 bits
    // and `allNines` is then meaningless.
    return std::to_string(digits < 20 && allNines < largest ? allNines : largest);
}

std::vector<std::string> referenceExtremes(const Scheme& s, const Partition& p) {
    const auto digits = static_cast<std::size_t>(p.referenceDigits);
    switch (s.reference) {
        case Reference::kPadded:
            // With zero digits both texts are empty, so the same case runs twice; the total at the
            // end counts on that.
            return {std::string(digits, '0'), std::string(digits, '9')};
        case Reference::kInteger:
            return {"0", largestInteger(p.referenceBits, p.referenceDigits)};
        case Reference::kChars:
            // Text fields may not be empty, so the small extreme is one character. The large one
            // starts at 'L' and runs through '_' into the lower-case letters.
            return {"0", ai82Run(40, digits)};
    }
    return {};
}

std::vector<std::string> serialExtremes(const Scheme& s) {
    switch (s.serial) {
        case Serial::kNone:
            // One empty entry, not an empty list, or the innermost loop would never run for these
            // schemes.
            return {""};
        case Serial::kInteger:
            return {"0", largestInteger(s.serialBits, 20)};
        case Serial::kChars:
            // A run from the start of the set includes '"', '%', '&' and '/', so the longest
            // serial also exercises escapes.
            return {"0", ai82Run(0, static_cast<std::size_t>(s.serialChars))};
        case Serial::kDigits:
            // "0" and twelve zeros have the same numeric value but must stay distinct serials.
            return {"0", "000000000000", "999999999999"};
    }
    return {};
}

TEST(Gs1RoundTrip, EveryPartitionFilterAndFieldExtreme) {
    std::size_t cases = 0;
    for (const Scheme& s : gs1_model::partitionedSchemes()) {
        for (int partition = 0; partition < 7; ++partition) {
            const Partition& p = s.partitions[static_cast<std::size_t>(partition)];
            const auto digits = static_cast<std::size_t>(p.companyDigits);
            for (int filter = 0; filter < 8; ++filter) {
                for (const std::string& company :
                     {std::string(digits, '0'), std::string(digits, '9')}) {
                    for (const std::string& reference : referenceExtremes(s, p)) {
                        for (const std::string& serial : serialExtremes(s)) {
                            const gs1_model::Case c = gs1_model::makeCase(
                                s, partition, filter, company, reference, serial);
                            SCOPED_TRACE(c.tagUri);
                            expectLibraryAgrees(c);
                            // Counted even when the comparison fails, because a fatal assertion
                            // inside the helper returns only from the helper. The final total
                            // therefore shows that no combination was skipped, and it must be
                            // updated when a scheme is added.
                            ++cases;
                        }
                    }
                }
            }
        }
    }
    // Company prefix, reference and filter combined are 7 * 8 * 2 * 2 per scheme; four
    // schemes have no serial, SGCN-96 three serials, the nine others two.
    EXPECT_EQ(cases, (4u + 3u + 9u * 2u) * 7 * 8 * 2 * 2);
}

TEST(Gs1RoundTrip, GidFieldExtremes) {
    // Eight cases, each field at 0 or all ones. The 64-bit 1 is needed because the serial's shift
    // by 36 would not fit an `int`.
    for (std::uint64_t manager : {std::uint64_t{0}, (std::uint64_t{1} << 28) - 1}) {
        for (std::uint64_t objectClass : {std::uint64_t{0}, (std::uint64_t{1} << 24) - 1}) {
            for (std::uint64_t serial : {std::uint64_t{0}, (std::uint64_t{1} << 36) - 1}) {
                const gs1_model::Case c = gs1_model::makeGidCase(manager, objectClass, serial);
                SCOPED_TRACE(c.tagUri);
                expectLibraryAgrees(c);
            }
        }
    }
}

}  // namespace

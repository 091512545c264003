/*
 * Checks the conversions between bytes, numbers and text by comparing their results with fixed
 * rows or with values worked out in the test. The table tests loop over their rows and put the
 * input into a SCOPED_TRACE, so a failing row names itself while the rows after it still run.
 * Where the input is a single byte or a pair of characters, a loop covers the whole range instead,
 * with strtol, snprintf or plain arithmetic giving the expected value. The tests share constants
 * and one formatting helper but no changing state, so their order does not matter.
 */
#include "protocol/hex_codec.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

// Turns a result into text so that a mismatch prints readable hex. A failure and an empty group
// stay distinct: nullopt gives "<failure>", an empty group gives "". Each byte is followed by a
// blank, so 7E 52 becomes "7e 52 ".
std::string show(const std::optional<ByteGroup>& bytes) {
    if (!bytes) return "<failure>";
    std::string text;
    for (auto b : *bytes) text += ByteToHexString(b) + ' ';
    return text;
}

TEST(HexstringToByteGroup, Table) {
    struct Case {
        std::string hex;
        std::optional<ByteGroup> bytes;
    };
    // Rows holding a NUL character pass an explicit length, since a plain literal would end at the
    // NUL. An empty ByteGroup expects success with no bytes, while std::nullopt expects a refusal
    // of the whole text, even when an earlier pair was good, as in "7E,G1".
    const std::vector<Case> cases = {
        {"7E,61,73,0D,0A", ByteGroup{0x7E, 0x61, 0x73, 0x0D, 0x0A}},
        {"7e,52", ByteGroup{0x7E, 0x52}},
        {"7E,52", ByteGroup{0x7E, 0x52}},
        {"7E6173", ByteGroup{0x7E, 0x61, 0x73}},
        // Commas anywhere are dropped before pairing, even inside a pair.
        {"7E,,61", ByteGroup{0x7E, 0x61}},
        {",7E,", ByteGroup{0x7E}},
        {"7,E", ByteGroup{0x7E}},
        {",,,", ByteGroup{}},
        {"", ByteGroup{}},
        // An odd last character is ignored.
        {"7E,6", ByteGroup{0x7E}},
        {"1", ByteGroup{}},
        {"123", ByteGroup{0x12}},
        // A blank takes part in the pairing.
        {"7E 61", ByteGroup{0x7E, 0x06}},
        {" 5", ByteGroup{0x05}},
        {"\t5\n6", ByteGroup{0x05, 0x06}},
        {"5 ", ByteGroup{0x05}},
        // A sign: the two's complement's low byte.
        {"-1", ByteGroup{0xFF}},
        {"+1", ByteGroup{0x01}},
        {"-F", ByteGroup{0xF1}},
        // What follows the digits inside a pair is ignored.
        {"7G", ByteGroup{0x07}},
        {"0x", ByteGroup{0x00}},
        {std::string("5\0", 2), ByteGroup{0x05}},
        {"7\xFF", ByteGroup{0x07}},
        // A pair with no digit at all is a failure, wherever it stands.
        {"G1", std::nullopt},
        {"  ", std::nullopt},
        {"-G", std::nullopt},
        {"+-", std::nullopt},
        {" -", std::nullopt},
        {"x1", std::nullopt},
        {"7E,G1", std::nullopt},
        {"\x80\x81", std::nullopt},
        {std::string("\0"
                     "5",
                     2),
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(show(HexstringToByteGroup(c.hex)), show(c.bytes));
    }
}

// Every pair of characters (but the comma, which is removed first) reads as strtol with
// base 16 reads it.
TEST(HexstringToByteGroup, EveryPairReadsAsStrtolDoes) {
    for (int first = 0; first < 256; ++first) {
        for (int second = 0; second < 256; ++second) {
            // A comma would be dropped before pairing and leave fewer than two characters, so the
            // comparison with strtol would no longer be like for like.
            if (first == ',' || second == ',') continue;
            // The third character ends the text for strtol, which would otherwise read past the
            // pair.
            const char pair[3] = {static_cast<char>(first), static_cast<char>(second), '\0'};
            char* end = nullptr;
            const long value = std::strtol(pair, &end, 16);
            std::optional<ByteGroup> expected;
            // strtol leaves end at the start when it converts nothing, which tells "G1" (failure)
            // from "0x" (value 0). The mask keeps the low byte of a negative value: "-1" gives -1
            // and so 0xFF, "-F" gives -15 and so 0xF1.
            if (end != pair) expected = ByteGroup{static_cast<std::uint8_t>(value & 0xFF)};
            // The length is given because either character may be NUL.
            const auto actual = HexstringToByteGroup(std::string(pair, 2));
            if (show(actual) != show(expected)) {
                ADD_FAILURE() << "pair " << first << ' ' << second << ": " << show(actual)
                              << " instead of " << show(expected);
                // Stops at the first mismatch, as one wrong rule could otherwise report thousands
                // of pairs.
                return;
            }
        }
    }
}

TEST(SplitString, Table) {
    struct Case {
        std::string text;
        std::vector<std::string> pieces;
    };
    // A delimiter ends a piece, and text behind the last delimiter counts only if there is some.
    // So "a;b;" gives two pieces, not three, ";" gives one empty piece and "" gives none.
    const std::vector<Case> cases = {
        {"", {}},
        {"a", {"a"}},
        {"a;b", {"a", "b"}},
        {"a;;b", {"a", "", "b"}},
        {"a;b;", {"a", "b"}},
        {";", {""}},
        {";;", {"", ""}},
        {";a", {"", "a"}},
        {std::string("a\0;b", 4), {std::string("a\0", 2), "b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(splitString(c.text, ';'), c.pieces);
    }
}

TEST(ReplaceAllSubstr, Table) {
    struct Case {
        std::string text, from, to, result;
    };
    const std::vector<Case> cases = {
        {"xxxxab1ab", "ab", "X", "xxxxX1X"},
        {"no match here", "ab", "X", "no match here"},
        {"abab", "ab", "", ""},
        {"ab, then ab", "ab", "X", "X, then X"},
        {"aaa", "aa", "X", "Xa"},  // left to right, without overlap
        {"ab", "a", "aa", "aab"},  // the replacement is not searched again
        {"", "ab", "X", ""},
        {"ab", "abc", "X", "ab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " / " + c.from);
        EXPECT_EQ(replaceAllSubstr(c.text, c.from, c.to), c.result);
    }
}

TEST(IntToHexstring, Table) {
    // At least two lower-case digits, padded with a zero, and more when the value needs them.
    // Negative values appear as their 32-bit two's complement, so -16 gives fffffff0.
    const std::vector<std::pair<std::int32_t, std::string>> cases = {
        {0, "00"},        {10, "0a"},        {15, "0f"},         {16, "10"},
        {255, "ff"},      {256, "100"},      {0xABCDE, "abcde"}, {kMax, "7fffffff"},
        {-1, "ffffffff"}, {-16, "fffffff0"}, {kMin, "80000000"}};
    for (const auto& [value, text] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(IntToHexstring(value), text);
    }
}

TEST(BinaryToInt, Table) {
    // Each character shifts the result left by one and only '1' sets the new bit, so "1x1" reads
    // as 101, which is 5. With 32 characters the first one lands in the sign bit, hence -1 for 32
    // ones.
    const std::vector<std::pair<std::string, std::int32_t>> cases = {
        {"", 0},
        {"10000000", 128},
        {"00000001", 1},
        {"11111111", 255},
        {"1x1", 5},
        {"2", 0},
        {std::string(32, '1'), -1},
        {"1" + std::string(31, '0'), kMin},
        {"1" + std::string(32, '0'), 0},  // the top bit is shifted out
    };
    for (const auto& [bits, value] : cases) {
        SCOPED_TRACE(bits);
        EXPECT_EQ(BinaryToInt(bits), value);
    }
}

TEST(ByteToHexString, EveryByteAsTwoLowerCaseDigits) {
    for (int byte = 0; byte < 256; ++byte) {
        // Two digits and the terminating NUL, the most that %02x writes for values up to 255.
        char expected[3];
        std::snprintf(expected, sizeof(expected), "%02x", byte);
        EXPECT_EQ(ByteToHexString(static_cast<std::uint8_t>(byte)), expected);
    }
}

TEST(ToUpperCase, OnlyAsciiLettersChange) {
    EXPECT_EQ(toUpperCase("7e52ab"), "7E52AB");
    EXPECT_EQ(toUpperCase(""), "");
    for (int byte = 0; byte < 256; ++byte) {
        const std::string one(1, static_cast<char>(byte));
        // The expectation uses plain ASCII ranges, so bytes from 0x80 up must come back unchanged
        // whatever a locale might say about them.
        const bool lower = byte >= 'a' && byte <= 'z';
        const std::string expected(1, static_cast<char>(lower ? byte - 'a' + 'A' : byte));
        EXPECT_EQ(toUpperCase(one), expected) << byte;
    }
}

TEST(NumberToTwoBytesString, Table) {
    // Positive values give their low 16 bits, high byte first: 300 is 0x012C and prints "01,2c",
    // and 0x12345 loses its leading 1. For the negative rows the high byte is 00 and only the low
    // byte comes from the two's complement, so -1 gives "00,ff", not "ff,ff".
    const std::vector<std::pair<std::int32_t, std::string>> cases = {
        {5, "00,05"},     {255, "00,ff"},   {256, "01,00"},     {300, "01,2c"},
        {65535, "ff,ff"}, {65536, "00,00"}, {0x12345, "23,45"}, {-1, "00,ff"},
        {-256, "00,00"},  {kMin, "00,00"},  {kMax, "ff,ff"}};
    for (const auto& [value, text] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(NumberToTwoBytesString(value), text);
    }
}

TEST(FindFirstOnPosition, Table) {
    // Positions count from 0 at the lowest bit: 6 is binary 110, so the answer is 1. Zero and
    // negative values give -1, even -8, which does have a set bit at position 3.
    const std::vector<std::pair<std::int32_t, std::int32_t>> cases = {
        {1, 0},           {2, 1},  {6, 1},   {8, 3},   {128, 7},  {255, 0},
        {0x40000000, 30}, {0, -1}, {-8, -1}, {-1, -1}, {kMin, -1}};
    for (const auto& [value, position] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(FindFirstOnPosition(value), position);
    }
}

TEST(HexToASCIIString, EveryByteIsOneCharacter) {
    EXPECT_EQ(HexToASCIIString(0x41), "A");
    EXPECT_EQ(HexToASCIIString(0x2D), "-");
    for (int byte = 0; byte < 256; ++byte) {
        // Comparing std::string objects checks the length too, so byte 0 must give one NUL
        // character and not an empty text.
        EXPECT_EQ(HexToASCIIString(static_cast<std::uint8_t>(byte)),
                  std::string(1, static_cast<char>(byte)));
    }
}

TEST(StartsWith, Table) {
    struct Case {
        std::string text, prefix;
        bool result;
    };
    // The comparison is case-sensitive and runs past embedded NULs: "a\0b" does not start with
    // "a\0c", though both look like "a" to C string functions.
    const std::vector<Case> cases = {
        {"abc", "ab", true},
        {"abc", "abc", true},
        {"abc", "", true},
        {"", "", true},
        {"ab", "abc", false},
        {"abc", "AB", false},
        {"abc", "b", false},
        {"", "a", false},
        {std::string("a\0b", 3), std::string("a\0", 2), true},
        {std::string("a\0b", 3), std::string("a\0c", 3), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " / " + c.prefix);
        EXPECT_EQ(StartsWith(c.text, c.prefix), c.result);
    }
}

TEST(ReverseBinaryString, ReversesEightBits) {
    EXPECT_EQ(reverse_binary_string("11000000"), "00000011");
    EXPECT_EQ(reverse_binary_string("10110001"), "10001101");
    EXPECT_EQ(reverse_binary_string("00000000"), "00000000");
}

TEST(ReverseBinaryString, RefusesOtherTexts) {
    struct Case {
        std::string bits;
        // Selects which of the two refusals is expected: true for a length other than 8, false for
        // eight characters of which one is neither 0 nor 1.
        bool wrongLength;
    };
    // The length is tested first, so a short text of other characters reports its length.
    const std::vector<Case> cases = {{"", true},
                                     {"1100000", true},
                                     {"110000001", true},
                                     {"2222222", true},
                                     {"1100000x", false},
                                     {"11000 00", false},
                                     {std::string("1100000\0", 8), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        try {
            reverse_binary_string(c.bits);
            // Reached only if the call returned normally, which would otherwise pass unnoticed.
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            if (c.wrongLength) {
                EXPECT_STREQ(e.what(), "Input string must be 8 characters long.");
            } else {
                // Only requires a message other than the length one, so its exact wording may
                // change freely.
                EXPECT_STRNE(e.what(), "Input string must be 8 characters long.");
            }
        }
    }
}

}  // namespace

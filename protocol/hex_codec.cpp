/*
 * Converts between hex or binary text, integers and bytes, with a few plain text helpers beside
 * them. Characters are classified by direct comparison, so the locale has no influence. Parsing
 * hex text goes pair by pair through a helper that imitates strtol, and formatting takes its
 * digits from one lower-case table. Unusable input is answered differently by function: an empty
 * optional, -1, an exception, or a lenient result.
 */
#include "protocol/hex_codec.h"

#include <algorithm>
#include <stdexcept>

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isStrtolSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// One pair read the way strtol(pair, nullptr, 16) reads it: blanks, a sign, an optional
// 0x prefix, then the longest run of hex digits. Empty when no digit is found.
std::optional<std::uint8_t> parsePair(char first, char second) {
    // Not null-terminated, so each step below checks i against 2 before it looks at a character.
    const char pair[2] = {first, second};
    int i = 0;
    while (i < 2 && isStrtolSpace(pair[i])) ++i;
    bool negative = false;
    // A sign uses up one of the two places, leaving room for a single digit.
    if (i < 2 && (pair[i] == '+' || pair[i] == '-')) {
        negative = pair[i] == '-';
        ++i;
    }
    // A "0x" prefix needs a digit behind it, which a pair cannot hold; strtol then reads
    // the 0 alone, which the digit loop below does too.
    int value = 0;
    int digits = 0;
    for (; i < 2; ++i) {
        const int d = hexDigitValue(pair[i]);
        // Stops at the first non-digit and keeps what came before: "5g" gives 5 and "0x" gives 0,
        // while "g5" has no digit at all.
        if (d < 0) break;
        value = value * 16 + d;
        ++digits;
    }
    // Digits are counted because a value of 0 alone cannot tell "00" from a pair without digits.
    if (digits == 0) return std::nullopt;
    if (negative) value = -value;
    // Wraps a negative value into a byte: "-1" becomes 0xFF.
    return static_cast<std::uint8_t>(static_cast<unsigned>(value) & 0xFFu);
}

}  // namespace

// Adjacent delimiters do yield empty pieces: "a,,b," cut at commas gives "a", "" and "b". Empty
// text gives no pieces.
std::vector<std::string> splitString(const std::string& text, char delimiter) {
    std::vector<std::string> pieces;
    std::string::size_type start = 0;
    for (;;) {
        const auto pos = text.find(delimiter, start);
        if (pos == std::string::npos) break;
        pieces.emplace_back(text, start, pos - start);
        start = pos + 1;
    }
    if (start < text.size()) pieces.emplace_back(text, start);
    return pieces;
}

std::string replaceAllSubstr(const std::string& text, const std::string& from,
                             const std::string& to) {
    std::string result;
    if (from.empty()) return text;  // callers never pass one; guard against an endless loop
    result.reserve(text.size());
    std::string::size_type start = 0;
    for (;;) {
        const auto pos = text.find(from, start);
        if (pos == std::string::npos) break;
        result.append(text, start, pos - start);
        result += to;
        // Continues behind the match in the source text, so `to` may itself contain `from`.
        // Replacing "aa" by "b" in "aaa" gives "ba".
        start = pos + from.size();
    }
    result.append(text, start, std::string::npos);
    return result;
}

std::string IntToHexstring(std::int32_t value) {
    // Unsigned, so that the right shift brings in zeros and the loop ends for negative values too.
    auto bits = static_cast<std::uint32_t>(value);
    std::string digits;
    do {
        digits.push_back(kHexDigits[bits & 0xFu]);
        bits >>= 4;
    } while (bits != 0);
    // Digits are collected lowest first, so the padding zero goes at the end and the reversal puts
    // it in front: 10 gives "a", then "0a". Longer results are not padded to an even length: 256
    // gives "100".
    if (digits.size() < 2) digits.push_back('0');
    std::reverse(digits.begin(), digits.end());
    return digits;
}

std::optional<ByteGroup> HexstringToByteGroup(const std::string& hex) {
    std::string digits;
    digits.reserve(hex.size());
    for (char c : hex) {
        // Commas go before pairing, so they need not stand between bytes: "1,23,4" is read as 12
        // and 34.
        if (c != ',') digits.push_back(c);
    }
    ByteGroup bytes;
    bytes.reserve(digits.size() / 2);
    for (std::string::size_type i = 0; i + 1 < digits.size(); i += 2) {
        const auto byte = parsePair(digits[i], digits[i + 1]);
        // One bad pair discards the bytes already read. Empty input is no failure and gives an
        // empty group.
        if (!byte) return std::nullopt;
        bytes.push_back(*byte);
    }
    return bytes;
}

std::int32_t BinaryToInt(const std::string& bits) {
    std::uint32_t value = 0;  // unsigned, so that bits shifted past the top are simply lost
    // "101" gives 5. Beyond 32 characters only the last 32 count, and 32 ones give -1.
    for (char c : bits) value = (value << 1) | (c == '1' ? 1u : 0u);
    return static_cast<std::int32_t>(value);
}

std::string ByteToHexString(std::uint8_t byte) {
    return {kHexDigits[byte >> 4], kHexDigits[byte & 0xFu]};
}

std::string toUpperCase(const std::string& text) {
    std::string upper = text;
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

std::string NumberToTwoBytesString(std::int32_t value) {
    const auto bits = static_cast<std::uint32_t>(value);
    // 300 is 0x012c and gives "01,2c"; -1 gives "00,ff". Bits above the lowest 16 are dropped.
    const auto high = value > 255 ? static_cast<std::uint8_t>((bits >> 8) & 0xFFu) : 0;
    const auto low = static_cast<std::uint8_t>(bits & 0xFFu);
    return ByteToHexString(high) + ',' + ByteToHexString(low);
}

std::int32_t FindFirstOnPosition(std::int32_t value) {
    // Zero has no set bit, so the loop below would never end on it.
    if (value <= 0) return -1;
    std::int32_t position = 0;
    // 12 is binary 1100, so two shifts reach the set bit and the result is 2. Positions count from
    // 0; the message printer adds 1 to get its antenna number.
    while ((value & 1) == 0) {
        value >>= 1;
        ++position;
    }
    return position;
}

// The byte is kept unchanged, and a zero byte still gives a string of length 1.
std::string HexToASCIIString(std::uint8_t byte) { return std::string(1, static_cast<char>(byte)); }

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

std::string reverse_binary_string(const std::string& bits) {
    // Length is checked before content, so text that is wrong in both ways reports its length.
    // "00000001" comes back as "10000000".
    if (bits.size() != 8) throw std::invalid_argument("Input string must be 8 characters long.");
    if (bits.find_first_not_of("01") != std::string::npos) {
        throw std::invalid_argument("Input string must hold only 0 and 1.");
    }
    return std::string(bits.rbegin(), bits.rend());
}

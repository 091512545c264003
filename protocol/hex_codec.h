// Conversions between the reader's hex text, numbers and byte groups, and the small
// text helpers the rest of the system applies to them. All are stateless and
// thread-safe; none writes to the console.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using ByteGroup = std::vector<std::uint8_t>;

// Cuts `text` at every `delimiter`; a delimiter at the very end yields no empty last piece.
std::vector<std::string> splitString(const std::string& text, char delimiter);

// Every occurrence of `from` (non-empty) replaced by `to`, left to right, without rescanning.
std::string replaceAllSubstr(const std::string& text, const std::string& from,
                             const std::string& to);

// Lower-case hex, at least two digits; negative values as 32-bit two's complement.
std::string IntToHexstring(std::int32_t value);

// Commas are dropped, the rest is read in pairs as strtol(base 16) would; an odd last
// character is ignored. Empty when some pair holds no hex digit at all.
std::optional<ByteGroup> HexstringToByteGroup(const std::string& hex);

// Each character doubles the value; "1" adds one, anything else counts as 0.
std::int32_t BinaryToInt(const std::string& bits);

std::string ByteToHexString(std::uint8_t byte);

// ASCII a-z upper-cased; every other byte kept.
std::string toUpperCase(const std::string& text);

// "hh,ll": the high byte is 0 for values of 255 or less (negative ones included).
std::string NumberToTwoBytesString(std::int32_t value);

// Position of the lowest set bit, -1 for 0 and negative values.
std::int32_t FindFirstOnPosition(std::int32_t value);

std::string HexToASCIIString(std::uint8_t byte);

bool StartsWith(const std::string& text, const std::string& prefix);

// Reverses exactly eight '0'/'1' characters; throws std::invalid_argument otherwise.
std::string reverse_binary_string(const std::string& bits);

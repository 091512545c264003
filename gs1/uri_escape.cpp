/*
 * Classifies characters and converts alphanumeric EPC fields to and from their URI form. A table
 * built at compile time holds two flag bits per byte, which isAi82 and needsEscape read.
 * writeEscaped does not check its input, while unescape tests each character and stops at the
 * first bad one. Both directions draw on kEscapedCharacters and kHexDigits, so they agree on the
 * escapes.
 */
#include "gs1/uri_escape.h"

#include <array>
#include <cstdint>

namespace gs1 {

namespace {

constexpr std::uint8_t kAi82 = 1;
constexpr std::uint8_t kEscaped = 2;

constexpr std::string_view kEscapedCharacters = "\"%&/<>?";

constexpr std::array<std::uint8_t, 256> makeClasses() {
    std::array<std::uint8_t, 256> classes{};
    for (int c = 'A'; c <= 'Z'; ++c) classes[c] = kAi82;
    for (int c = 'a'; c <= 'z'; ++c) classes[c] = kAi82;
    for (int c = '0'; c <= '9'; ++c) classes[c] = kAi82;
    for (char c : std::string_view("!'()*+,-.:;=_")) classes[static_cast<unsigned char>(c)] = kAi82;
    for (char c : kEscapedCharacters) classes[static_cast<unsigned char>(c)] = kAi82 | kEscaped;
    return classes;
}
constexpr std::array<std::uint8_t, 256> kClasses = makeClasses();

constexpr char kHexDigits[] = "0123456789ABCDEF";

}  // namespace

// The cast keeps a byte above 0x7F from becoming a negative index where char is signed.
bool isAi82(char c) { return (kClasses[static_cast<unsigned char>(c)] & kAi82) != 0; }

bool needsEscape(char c) { return (kClasses[static_cast<unsigned char>(c)] & kEscaped) != 0; }

char* writeEscaped(std::string_view text, char* out) {
    for (char c : text) {
        if (needsEscape(c)) {
            // '/' is 0x2F: its high half 2 and low half F give "%2F".
            const auto byte = static_cast<unsigned char>(c);
            *out++ = '%';
            *out++ = kHexDigits[byte >> 4];
            *out++ = kHexDigits[byte & 0xF];
        } else {
            *out++ = c;
        }
    }
    return out;
}

// Characters are appended as they are read, so on false `text` keeps those before the bad one.
bool unescape(std::string_view component, std::string& text, std::string& error) {
    for (std::size_t i = 0; i < component.size(); ++i) {
        const char c = component[i];
        if (c == '%') {
            // Only the seven escapes, in upper case as the URI grammar writes them.
            char escaped = 0;
            // With too few characters left, as in a final "%2", `escaped` stays 0 and the error
            // quotes what remains.
            if (component.size() - i >= 3) {
                for (char candidate : kEscapedCharacters) {
                    const auto byte = static_cast<unsigned char>(candidate);
                    if (component[i + 1] == kHexDigits[byte >> 4] &&
                        component[i + 2] == kHexDigits[byte & 0xF]) {
                        escaped = candidate;
                    }
                }
            }
            if (escaped == 0) {
                error = "'" + std::string(component.substr(i, 3)) +
                        "' is none of the escapes %22 %25 %26 %2F %3C %3E %3F";
                return false;
            }
            text.push_back(escaped);
            // Together with the loop's ++i this passes all three characters of the escape.
            i += 2;
        } else if (isAi82(c) && !needsEscape(c)) {
            text.push_back(c);
        } else if (needsEscape(c)) {
            error = std::string("'") + c + "' must be written as an escape in a URI";
            return false;
        } else {
            error = "a character outside the AI 82 set";
            return false;
        }
    }
    return true;
}

}  // namespace gs1

/*
 * Turns a reader argument as typed into a ReaderAddress and writes one back out as text.
 * parseReaderArgument splits off an optional name, then chooses MAC, serial or host by the prefix
 * of what remains; a host goes through readHost and from there to readPort. The checks stop at the
 * first fault, and a failing parse leaves its message in `why`. The result is built in a local
 * value and moved to the caller at the very end. Nothing here keeps state or looks up a name.
 */
#include "gateway/reader_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>

namespace {

constexpr const char* kMacPrefix = "mac:";
constexpr const char* kSerialPrefix = "serial:";
constexpr std::size_t kLongestHostName = 253;
constexpr std::size_t kLongestLabel = 63;

// The cast matters: isalnum is undefined for a negative char, which a byte from 0x80 up can be.
bool isNameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '_' || c == '-';
}

bool isName(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (!isNameChar(c)) return false;
    }
    return true;
}

bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// Anything but one to five digits is read as 0, so it falls into the same range error as a real 0.
// The length limit also means stoul cannot overflow or throw. Leading zeros pass: "00080" gives
// 80. `port` is written only on success.
bool readPort(const std::string& text, std::uint16_t& port, std::string& why) {
    bool digits = !text.empty() && text.size() <= 5;
    for (char c : text) digits = digits && c >= '0' && c <= '9';
    const unsigned long value = digits ? std::stoul(text) : 0;
    if (value < 1 || value > 65535) {
        why = "'" + text + "' is not a port 1-65535";
        return false;
    }
    port = static_cast<std::uint16_t>(value);
    return true;
}

// inet_pton wants all four decimal parts, so a short form such as "127.1" is refused.
bool isIpv4(const std::string& text) {
    in_addr parsed{};
    return inet_pton(AF_INET, text.c_str(), &parsed) == 1;
}

bool isIpv6(const std::string& text) {
    in6_addr parsed{};
    return inet_pton(AF_INET6, text.c_str(), &parsed) == 1;
}

// Letters, digits, hyphens and underscores in dot-separated labels, as resolvers take them.
// A name whose last label is all digits would be an IPv4 address mistyped, and is none.
bool isHostName(const std::string& text) {
    if (text.empty() || text.size() > kLongestHostName) return false;
    std::size_t start = 0;
    bool lastAllDigits = false;
    // The bound is <= so that a trailing dot is seen: in "a.b." the last round starts at 4, the
    // size, finds an empty label and refuses the name. Without one, the last label has dot equal
    // to the size, and start moves past it to end the loop.
    while (start <= text.size()) {
        const std::size_t dot = std::min(text.find('.', start), text.size());
        const std::string label = text.substr(start, dot - start);
        if (label.empty() || label.size() > kLongestLabel || label.front() == '-' ||
            label.back() == '-') {
            return false;
        }
        lastAllDigits = true;
        for (char c : label) {
            const bool digit = c >= '0' && c <= '9';
            if (!digit && std::isalpha(static_cast<unsigned char>(c)) == 0 && c != '-' &&
                c != '_') {
                return false;
            }
            lastAllDigits = lastAllDigits && digit;
        }
        start = dot + 1;
    }
    return !lastAllDigits;
}

// On failure `host` and `port` may already have been changed, so the caller passes fields of a
// value it will throw away.
bool readHost(const std::string& text, std::string& host, std::uint16_t& port, std::string& why) {
    std::string portText;
    bool hasPort = false;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos) {
            why = "'" + text + "' has no ']' after its IPv6 address";
            return false;
        }
        host = text.substr(1, close - 1);
        if (!isIpv6(host)) {
            why = "'" + host + "' is not an IPv6 address such as ::1";
            return false;
        }
        const std::string after = text.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                why = "'" + after + "' after the ']' is not :PORT";
                return false;
            }
            portText = after.substr(1);
            // Kept apart from portText so that "[::1]:" is refused for its empty port, while
            // "[::1]" takes the default.
            hasPort = true;
        }
    } else {
        const std::size_t colon = text.find(':');
        // One colon parts host and port, but two or more could only be an IPv6 address, where the
        // last group and a port look alike. That form is refused, with the bracketed spelling as a
        // hint if the text parses as IPv6.
        if (colon != std::string::npos && text.find(':', colon + 1) != std::string::npos) {
            why = isIpv6(text) ? "an IPv6 address goes in brackets, as in [" + text + "]:9600"
                               : "'" + text + "' is no address";
            return false;
        }
        host = text.substr(0, colon);
        if (colon != std::string::npos) {
            portText = text.substr(colon + 1);
            hasPort = true;
        }
        if (host.find_first_not_of("0123456789.") == std::string::npos) {
            if (!isIpv4(host)) {
                why = "'" + host + "' is not an IPv4 address such as 127.0.0.1";
                return false;
            }
        } else if (!isHostName(host)) {
            why = "'" + host + "' is no host name (letters, digits and - in dotted labels)";
            return false;
        }
    }
    port = kReaderPort;
    return !hasPort || readPort(portText, port, why);
}

}  // namespace

std::string hostPortText(const std::string& host, std::uint16_t port) {
    // Of the hosts readHost accepts, only an IPv6 address holds a colon.
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string normalMac(const std::string& text) {
    // Six pairs and five separators of one kind.
    if (text.size() != 17) return {};
    // The first separator sets the kind for the rest, so a mix of ':' and '-' is refused.
    const char separator = text[2];
    if (separator != ':' && separator != '-') return {};
    std::string mac;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Pairs and separators repeat every three characters, which puts the separators at 2, 5,
        // 8, 11 and 14. "aa-bb-cc-dd-ee-ff" comes out as "AA:BB:CC:DD:EE:FF".
        if (i % 3 == 2) {
            if (c != separator) return {};
            mac.push_back(':');
        } else {
            if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return {};
            mac.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
        }
    }
    return mac;
}

std::string readerNameFromSerial(const std::string& serial) {
    std::string name;
    // Replaced one for one, so the length stays and different serials can share a name: "A/1" and
    // "A 1" both give "A_1".
    for (char c : serial) name.push_back(isNameChar(c) ? c : '_');
    return name;
}

std::string readerLocationText(const ReaderAddress& reader) {
    switch (reader.by) {
        case ReaderBy::Mac:
            return kMacPrefix + reader.identity;
        case ReaderBy::Serial:
            return kSerialPrefix + reader.identity;
        case ReaderBy::Address:
            break;
    }
    return hostPortText(reader.address, reader.port);
}

bool parseReaderArgument(const std::string& text, ReaderAddress& reader, std::string& why) {
    std::string rest = text;
    std::string name;
    bool named = false;
    // A name never holds '=', and no address does either.
    if (const std::size_t equals = text.find('='); equals != std::string::npos) {
        // The first '=' splits, so in "dock=serial:A=B" the name is "dock" and the serial keeps
        // its own '='.
        name = text.substr(0, equals);
        rest = text.substr(equals + 1);
        named = true;
        if (!isName(name)) {
            why = name.empty() ? "an empty reader name before '='"
                               : "'" + name + "' is no reader name (letters, digits and ._-)";
            return false;
        }
    }
    ReaderAddress parsed;
    // The prefixes are tested before the host, and in lower case only. "mac:9600" is therefore
    // read as a bad MAC, not as a host called mac with a port.
    if (startsWith(rest, kMacPrefix)) {
        const std::string given = rest.substr(std::char_traits<char>::length(kMacPrefix));
        parsed.by = ReaderBy::Mac;
        parsed.identity = normalMac(given);
        if (parsed.identity.empty()) {
            why = "'" + given + "' is no MAC such as AA:BB:CC:DD:EE:FF";
            return false;
        }
        parsed.name = parsed.identity;
    } else if (startsWith(rest, kSerialPrefix)) {
        parsed.by = ReaderBy::Serial;
        parsed.identity = rest.substr(std::char_traits<char>::length(kSerialPrefix));
        if (parsed.identity.empty()) {
            why = "an empty serial after serial:";
            return false;
        }
        for (char c : parsed.identity) {
            // Compared as unsigned, so bytes from 0x80 up pass.
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                why = "a serial holds no control characters";
                return false;
            }
        }
        parsed.name = readerNameFromSerial(parsed.identity);
    } else {
        if (rest.empty()) {
            why = "no address";
            return false;
        }
        if (!readHost(rest, parsed.address, parsed.port, why)) return false;
        // Needs address and port filled in first; `by` is still at its default, Address, so this
        // gives HOST:PORT.
        parsed.name = readerLocationText(parsed);
    }
    // Comes last so that a given name replaces the one derived in any branch.
    if (named) parsed.name = name;
    reader = std::move(parsed);
    return true;
}

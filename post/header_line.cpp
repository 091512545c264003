/*
 * Splits "Name: value" text into headers and classifies header names without regard to case. The
 * file parser runs each line that is neither blank nor a comment through the single-line parser,
 * then turns down reserved names, and stops at the first bad line. Credential names are not
 * checked there, so that test is left to callers.
 */
#include "post/header_line.h"

#include <algorithm>
#include <vector>

namespace {

// RFC 9110's tchar.
bool isTokenChar(char c) {
    // Explicit ranges keep the test independent of the locale, unlike isalnum.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters from b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
               return lower(x) == lower(y);
           });
}

bool isOneOf(std::string_view name, std::initializer_list<std::string_view> names) {
    return std::any_of(names.begin(), names.end(),
                       [&](std::string_view known) { return equalsIgnoringCase(name, known); });
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

bool parseHeaderLine(std::string_view text, HeaderLine& header, std::string& why) {
    // Only the first colon splits, so a value may hold more: "X-Time: 10:30" gives "10:30".
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        why = "is not 'Name: value'";
        return false;
    }
    const std::string_view name = text.substr(0, colon);
    // The name is not trimmed, so a blank before it or before the colon fails here.
    if (!std::all_of(name.begin(), name.end(), isTokenChar)) {
        why = "has a name that is no header name (letters, digits and !#$%&'*+-.^_`|~)";
        return false;
    }
    const std::string_view value = trimmed(text.substr(colon + 1));
    // A line end in a value would start a header of its own (or the body).
    if (std::any_of(value.begin(), value.end(), [](char c) {
            // Where char is signed, bytes from 0x80 up would be negative and pass for control
            // characters without this cast.
            const auto byte = static_cast<unsigned char>(c);
            return (byte < 0x20 && c != '\t') || byte == 0x7F;
        })) {
        why = "has a control character in its value";
        return false;
    }
    // Written only after all checks, so a failure leaves the caller's header as it was.
    header.name = std::string(name);
    header.value = std::string(value);
    return true;
}

bool isReservedHeader(std::string_view name) {
    return isOneOf(name, {"Content-Type", "Content-Length", "Content-Encoding", "Transfer-Encoding",
                          "X-Batch-Id", "Expect", "Connection"});
}

bool isSecretHeader(std::string_view name) {
    return isOneOf(name, {"Authorization", "Proxy-Authorization", "Cookie"});
}

bool parseHeaderFile(std::string_view text, std::vector<HeaderLine>& headers, std::string& why) {
    headers.clear();
    std::size_t number = 0;
    while (!text.empty()) {
        // Without a final line end, find gives npos and the minimum takes the rest of the text.
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        // Counted before blank and comment lines are skipped, so the number matches what an editor
        // shows.
        ++number;
        // trimmed() leaves '\r' alone, so a CRLF file would otherwise fail the control character
        // check.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (trimmed(line).empty() || trimmed(line).front() == '#') continue;
        HeaderLine header;
        std::string problem;
        if (!parseHeaderLine(line, header, problem)) {
            why = "line " + std::to_string(number) + " " + problem;
            return false;
        }
        if (isReservedHeader(header.name)) {
            why = "line " + std::to_string(number) + " sets " + header.name +
                  ", which rfid-log sets itself";
            return false;
        }
        headers.push_back(std::move(header));
    }
    return true;
}

/*
 * Turns tag URIs into the raw EPC bytes of simulated tags. expandTagUri passes a plain URI
 * straight to epcOfTagUri, or unrolls a serial range and converts number after number the same
 * way. Both answer with a text that is empty on success, so a caller tests for emptiness.
 */
#include "sim/tag_uris.h"

#include <algorithm>
#include <cstdint>

#include "gs1/epc_encoder.h"
#include "sim/tag_encoder.h"

namespace {

bool isDigits(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Bounds of a range are counts of tags, far below 2^63; longer digit strings are refused.
bool parseBound(const std::string& text, std::uint64_t& value) {
    // Eighteen digits stay below 10^18 and fit 64 bits, so stoull cannot throw; the digit check
    // keeps out the signs and blanks it would accept.
    if (!isDigits(text) || text.size() > 18) return false;
    value = std::stoull(text);
    return true;
}

}  // namespace

std::string epcOfTagUri(const std::string& uri, std::string& epc) {
    gs1::EpcBytes bytes;
    std::string why;
    if (!gs1::encodeTagUri(uri, bytes, why)) return uri + ": " + why;
    epc.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size);
    // `epc` is already assigned here, so after a refusal it holds the refused bytes.
    if (holdsCrLf(epc)) {
        return uri + ": its EPC holds the bytes 0D 0A, which would cut the tag's reports in two";
    }
    return {};
}

std::string expandTagUri(const std::string& uri, std::size_t most, std::vector<std::string>& epcs) {
    const std::size_t open = uri.rfind('[');
    if (open == std::string::npos || uri.back() != ']') {
        if (epcs.size() >= most) return "more than " + std::to_string(most) + " tags";
        std::string epc;
        std::string why = epcOfTagUri(uri, epc);
        if (why.empty()) epcs.push_back(std::move(epc));
        return why;
    }
    const std::string front = uri.substr(0, open);
    // Refuses "67[1-5]", where the numbers would be glued to part of a serial.
    if (front.empty() || front.back() != '.') {
        return uri + ": a range [FIRST-LAST] stands for the whole serial, the last field";
    }
    const std::string range = uri.substr(open + 1, uri.size() - open - 2);
    const std::size_t dash = range.find('-');
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    if (dash == std::string::npos || !parseBound(range.substr(0, dash), first) ||
        !parseBound(range.substr(dash + 1), last)) {
        return uri + ": a range is [FIRST-LAST], two whole numbers";
    }
    if (first > last) return uri + ": the range runs backwards";
    // last - first is one less than the count, hence >=: with `most` 500, [1-500] gives 499 and
    // passes.
    if (last - first >= most || epcs.size() + (last - first + 1) > most) {
        return uri + ": more than " + std::to_string(most) + " tags";
    }
    // [001-500] keeps the width of its first bound, for serials whose leading zeros count.
    const std::string firstText = range.substr(0, dash);
    // [001-500] has width 3, so 7 is written 007; a lone 0 sets no width.
    const std::size_t width = firstText.size() > 1 && firstText[0] == '0' ? firstText.size() : 0;
    const std::size_t before = epcs.size();
    for (std::uint64_t n = first;; ++n) {
        std::string serial = std::to_string(n);
        if (serial.size() < width) serial.insert(0, width - serial.size(), '0');
        std::string epc;
        const std::string why = epcOfTagUri(front + serial, epc);
        if (!why.empty()) {
            // Drops this range's EPCs only; those of earlier URIs stay.
            epcs.resize(before);
            return why;
        }
        epcs.push_back(std::move(epc));
        if (n == last) break;
    }
    return {};
}

// From a tag URI (urn:epc:tag:sgtin-96:3.0614141.812345.6789) to the EPC bytes a tag stores
// for it, for the schemes of gs1/epc_scheme.h: what the simulator programs into its tags and
// what a command line turns into an EPC.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "gs1/epc_scheme.h"

namespace gs1 {

// Zero-padded to a whole number of 16-bit words, as the tag's EPC bank holds them.
struct EpcBytes {
    std::array<std::uint8_t, kMaxEpcBytes> bytes{};
    std::size_t size = 0;

    const std::uint8_t* data() const { return bytes.data(); }
    const std::uint8_t* begin() const { return bytes.data(); }
    const std::uint8_t* end() const { return bytes.data() + size; }
};

// The PC word a tag carries for an EPC of `epcBytes` bytes (at most 62): its length in
// 16-bit words, rounded up, in the top five bits, and every other bit, the toggle among
// them, clear.
std::uint16_t pcWordFor(std::size_t epcBytes);

// Fills `epc` from a tag URI of one of the schemes here. False, with a short reason in
// `error` fit for a command-line message, for anything that is not exactly such a URI:
// fields of the wrong length or range, integers with leading zeros, characters outside the
// AI 82 set, %-sequences other than the seven escapes, or those characters unescaped.
bool encodeTagUri(std::string_view uri, EpcBytes& epc, std::string& error);

}  // namespace gs1

// From the EPC bank of a tag as a reader reports it (the PC word and the EPC bytes) to the
// GS1 identity it carries, for the schemes of gs1/epc_scheme.h.
//
// Only an EPC that is exactly a valid encoding decodes: a wrong identity is worse than
// none. So the PC word's toggle bit must be clear (set, the tag carries an ISO AFI instead),
// the header must be one of the schemes here, the bytes must hold all of the scheme's bits,
// every bit after them must be zero, and each field must obey its scheme's rules.
//
// The PC word's length field is not consulted: a reader reports as many EPC bytes as it
// says, so the bytes themselves are the length, and requiring them to hold the scheme's bits
// (and zeros after) asks all that the length field could tell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gs1/epc_identity.h"

namespace gs1 {

// The PC word's numbering system toggle: set, the EPC is not a GS1 EPC.
constexpr std::uint16_t kPcToggleBit = 0x0100;

// Fills `identity` and returns true when `epc` is a GS1 EPC of a scheme here; otherwise
// returns false and leaves `identity` empty. Reads nothing outside the `size` bytes.
bool decodeEpc(std::uint16_t pc, const std::uint8_t* epc, std::size_t size, EpcIdentity& identity);

// The same for the EPC bytes held in a string.
inline bool decodeEpc(std::uint16_t pc, std::string_view epc, EpcIdentity& identity) {
    return decodeEpc(pc, reinterpret_cast<const std::uint8_t*>(epc.data()), epc.size(), identity);
}

}  // namespace gs1

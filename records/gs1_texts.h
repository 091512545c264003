// A tag's GS1 identity as the records write it (--gs1): views into the run's TagIdentities,
// empty when the tag's EPC is no GS1 EPC of a scheme gs1/ decodes.
#pragma once

#include <string_view>

struct Gs1Texts {
    std::string_view uri;            // the pure identity URI: urn:epc:id:sgtin:0614141.812345.6789
    std::string_view elementString;  // (01)80614141123458(21)6789; none for GID-96
    std::string_view gtin;           // an SGTIN's 14 digits, check digit included; else empty
    // Neither text holds a comma or a quote, so that both go into CSV and JSON as they are
    // (the rest of their characters, the AI 82 set, never needs quoting or escaping).
    bool plain = true;

    bool decoded() const { return !uri.empty(); }
};

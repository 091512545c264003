// What the library makes of an EPC, as plain strings the tests can compare.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "epc_model.h"
#include "gs1/epc_decoder.h"
#include "gs1/epc_encoder.h"

struct DecodedTexts {
    bool decoded = false;
    std::string scheme, tagUri, pureUri, elementString, companyPrefix, gtin;
};

inline DecodedTexts decodedTexts(std::uint16_t pc, const std::vector<std::uint8_t>& epc) {
    gs1::EpcIdentity identity;
    DecodedTexts t;
    t.decoded = gs1::decodeEpc(pc, epc.data(), epc.size(), identity);
    if (!t.decoded) return t;
    t.scheme = identity.schemeName();
    identity.appendTagUri(t.tagUri);
    identity.appendPureUri(t.pureUri);
    identity.appendElementString(t.elementString);
    t.companyPrefix = identity.companyPrefix();
    t.gtin = identity.gtin();
    return t;
}

// The EPC bytes of a tag URI; empty, with `error` set, when it is refused.
inline std::vector<std::uint8_t> encoded(const std::string& tagUri, std::string& error) {
    gs1::EpcBytes epc;
    error.clear();
    if (!gs1::encodeTagUri(tagUri, epc, error)) return {};
    return {epc.begin(), epc.end()};
}

// The library encodes the case's tag URI to the model's bytes, and decodes those bytes to
// the model's texts.
inline void expectLibraryAgrees(const gs1_model::Case& c) {
    std::string error;
    const std::vector<std::uint8_t> bytes = encoded(c.tagUri, error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(gs1_model::hexOf(bytes), gs1_model::hexOf(c.bytes));
    const DecodedTexts t = decodedTexts(gs1::pcWordFor(c.bytes.size()), c.bytes);
    ASSERT_TRUE(t.decoded);
    EXPECT_EQ(t.tagUri, c.tagUri);
    EXPECT_EQ(t.pureUri, c.pureUri);
    EXPECT_EQ(t.elementString, c.elementString);
    EXPECT_EQ(t.companyPrefix, c.companyPrefix);
    EXPECT_EQ(t.gtin, c.gtin);
}

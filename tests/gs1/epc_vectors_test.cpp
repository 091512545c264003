// Worked examples of the EPC Tag Data Standard, and further ones whose hex was worked out
// by hand from the bit layout given beside each: company prefix 0614141 (24 bits,
// partition 5) wherever the example has it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "decoded_texts.h"
#include "epc_model.h"
#include "gs1/epc_encoder.h"

namespace {

struct Vector {
    std::uint16_t pc;
    const char* hex;
    const char* scheme;
    const char* tagUri;
    const char* pureUri;
    const char* elementString;  // "" for none
    const char* companyPrefix;  // "" for none
    const char* gtin;           // "" for none
};

void PrintTo(const Vector& v, std::ostream* os) { *os << v.tagUri; }

class Gs1Vectors : public testing::TestWithParam<Vector> {};

TEST_P(Gs1Vectors, DecodesToTheStandardsTexts) {
    const Vector& v = GetParam();
    const DecodedTexts t = decodedTexts(v.pc, gs1_model::bytesOf(v.hex));
    ASSERT_TRUE(t.decoded);
    EXPECT_EQ(t.scheme, std::string(v.tagUri).substr(12, t.scheme.size()));
    EXPECT_EQ(t.scheme, v.scheme);
    EXPECT_EQ(t.tagUri, v.tagUri);
    EXPECT_EQ(t.pureUri, v.pureUri);
    EXPECT_EQ(t.elementString, v.elementString);
    EXPECT_EQ(t.companyPrefix, v.companyPrefix);
    EXPECT_EQ(t.gtin, v.gtin);
}

TEST_P(Gs1Vectors, EncodesToTheStandardsBytes) {
    const Vector& v = GetParam();
    std::string error;
    const std::vector<std::uint8_t> bytes = encoded(v.tagUri, error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(gs1_model::hexOf(bytes), v.hex);
    EXPECT_EQ(gs1::pcWordFor(bytes.size()), v.pc);
}

TEST(Gs1Identity, FieldsAreTheUnescapedCharacters) {
    struct Case {
        const char* hex;
        std::vector<std::string> fields;
    };
    const std::vector<Case> cases = {
        {"3674257BF6B7A659B2C2BF100000000000000000000000000000", {"0614141", "712345", "32a/b"}},
        {"3074257BF7194E4000001A85", {"0614141", "812345", "6789"}},
        {"3174257BF4499602D2000000", {"0614141", "1234567890"}},
        {"350007AB70425D4000000586", {"31415", "271828", "1414"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        const std::vector<std::uint8_t> bytes = gs1_model::bytesOf(c.hex);
        gs1::EpcIdentity identity;
        ASSERT_TRUE(gs1::decodeEpc(0, bytes.data(), bytes.size(), identity));
        std::vector<std::string> fields;
        for (std::size_t i = 0; i < identity.fieldCount(); ++i) {
            fields.emplace_back(identity.field(i));
        }
        EXPECT_EQ(fields, c.fields);
        EXPECT_EQ(identity.field(identity.fieldCount()), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Schemes, Gs1Vectors,
    testing::Values(
        // The standard's SGTIN-96 example: 0x30 | filter 3 | partition 5 | 614141 |
        // 812345 in 20 bits | serial 6789 in 38 bits.
        Vector{0x3000, "3074257BF7194E4000001A85", "sgtin-96",
               "urn:epc:tag:sgtin-96:3.0614141.812345.6789", "urn:epc:id:sgtin:0614141.812345.6789",
               "(01)80614141123458(21)6789", "0614141", "80614141123458"},
        // The same with filter 1: only the three bits after the header change.
        Vector{0x3000, "3034257BF7194E4000001A85", "sgtin-96",
               "urn:epc:tag:sgtin-96:1.0614141.812345.6789", "urn:epc:id:sgtin:0614141.812345.6789",
               "(01)80614141123458(21)6789", "0614141", "80614141123458"},
        // The standard's SGTIN-198 example: 0x36 | 3 | 5 | 614141 | 712345 in 20 bits |
        // '3' '2' 'a' '/' 'b' in 7 bits each, zeros to 140 bits | 10 bits of padding.
        Vector{0x6800, "3674257BF6B7A659B2C2BF100000000000000000000000000000", "sgtin-198",
               "urn:epc:tag:sgtin-198:3.0614141.712345.32a%2Fb",
               "urn:epc:id:sgtin:0614141.712345.32a%2Fb", "(01)70614141123451(21)32a/b", "0614141",
               "70614141123451"},
        // The standard's SSCC-96 example: 0x31 | 3 | 5 | 614141 | 1234567890 in 34 bits |
        // 24 reserved zero bits.
        Vector{0x3000, "3174257BF4499602D2000000", "sscc-96",
               "urn:epc:tag:sscc-96:3.0614141.1234567890", "urn:epc:id:sscc:0614141.1234567890",
               "(00)106141412345678908", "0614141", ""},
        // The standard's SGLN-96 example: 0x32 | 3 | 5 | 614141 | 12345 in 17 bits |
        // extension 5678 in 41 bits.
        Vector{0x3000, "3274257BF46072000000162E", "sgln-96",
               "urn:epc:tag:sgln-96:3.0614141.12345.5678", "urn:epc:id:sgln:0614141.12345.5678",
               "(414)0614141123452(254)5678", "0614141", ""},
        // 0x32 | 3 | 5 | 614141 | 12345 | extension 0, which stands for none.
        Vector{0x3000, "3274257BF460720000000000", "sgln-96",
               "urn:epc:tag:sgln-96:3.0614141.12345.0", "urn:epc:id:sgln:0614141.12345.0",
               "(414)0614141123452", "0614141", ""},
        // 0x39 | 3 | 5 | 614141 | 12345 in 17 bits | "5678ab" in 7 bits each, zeros to
        // 140 bits | 13 bits of padding.
        Vector{0x6800, "3974257BF46072D5B37718710000000000000000000000000000", "sgln-195",
               "urn:epc:tag:sgln-195:3.0614141.12345.5678ab",
               "urn:epc:id:sgln:0614141.12345.5678ab", "(414)0614141123452(254)5678ab", "0614141",
               ""},
        // The standard's GRAI-96 example: 0x33 | 3 | 5 | 614141 | asset type 12345 in 20
        // bits | serial 5678 in 38 bits.
        Vector{0x3000, "3374257BF40C0E400000162E", "grai-96",
               "urn:epc:tag:grai-96:3.0614141.12345.5678", "urn:epc:id:grai:0614141.12345.5678",
               "(8003)006141411234525678", "0614141", ""},
        // 0x37 | 3 | 5 | 614141 | 12345 in 20 bits | "32a/b" to 112 bits | 6 bits padding.
        Vector{0x5800, "3774257BF40C0E59B2C2BF1000000000000000000000", "grai-170",
               "urn:epc:tag:grai-170:3.0614141.12345.32a%2Fb",
               "urn:epc:id:grai:0614141.12345.32a%2Fb", "(8003)0061414112345232a/b", "0614141", ""},
        // 0x34 | 3 | 5 | 614141 | asset reference 5678 in 58 bits.
        Vector{0x3000, "3474257BF40000000000162E", "giai-96", "urn:epc:tag:giai-96:3.0614141.5678",
               "urn:epc:id:giai:0614141.5678", "(8004)06141415678", "0614141", ""},
        // 0x38 | 3 | 5 | 614141 | "12345678" in 7 bits each, zeros to 164 bits | 6 bits.
        Vector{0x6800, "3874257BF58B266D1AB66EE00000000000000000000000000000", "giai-202",
               "urn:epc:tag:giai-202:3.0614141.12345678", "urn:epc:id:giai:0614141.12345678",
               "(8004)061414112345678", "0614141", ""},
        // 0x2D | 3 | 5 | 614141 | service reference 1234567890 in 34 bits | 24 zero bits.
        Vector{0x3000, "2D74257BF4499602D2000000", "gsrn-96",
               "urn:epc:tag:gsrn-96:3.0614141.1234567890", "urn:epc:id:gsrn:0614141.1234567890",
               "(8018)061414112345678902", "0614141", ""},
        // 0x2C | 3 | 5 | 614141 | document type 12345 in 17 bits | serial 5678 in 41 bits.
        Vector{0x3000, "2C74257BF46072000000162E", "gdti-96",
               "urn:epc:tag:gdti-96:3.0614141.12345.5678", "urn:epc:id:gdti:0614141.12345.5678",
               "(253)06141411234525678", "0614141", ""},
        // 0x3E | 3 | 5 | 614141 | 12345 in 17 bits | "abc123" to 119 bits | 2 bits padding.
        Vector{0x5800, "3E74257BF460738716362C9980000000000000000000", "gdti-174",
               "urn:epc:tag:gdti-174:3.0614141.12345.abc123",
               "urn:epc:id:gdti:0614141.12345.abc123", "(253)0614141123452abc123", "0614141", ""},
        // The standard's SGCN-96 example identity, its hex worked out: 0x3F | 3 | 5 | 4012345 in 24
        // bits | coupon reference 67890 in 17 bits | serial component "04711" as 104711 in 41 bits.
        Vector{0x3000, "3F74F4E4E612640000019907", "sgcn-96",
               "urn:epc:tag:sgcn-96:3.4012345.67890.04711", "urn:epc:id:sgcn:4012345.67890.04711",
               "(255)401234567890104711", "4012345", ""},
        // 0x3C | 3 | 5 | 614141 | component/part reference 123456 in 27 bits | serial
        // 12345 in 31 bits.
        Vector{0x3000, "3C74257BF400F12000003039", "cpi-96",
               "urn:epc:tag:cpi-96:3.0614141.123456.12345", "urn:epc:id:cpi:0614141.123456.12345",
               "(8010)0614141123456(8011)12345", "0614141", ""},
        // 0x35 | manager 31415 in 28 bits | class 271828 in 24 bits | serial 1414 in 36 bits.
        Vector{0x3000, "350007AB70425D4000000586", "gid-96", "urn:epc:tag:gid-96:31415.271828.1414",
               "urn:epc:id:gid:31415.271828.1414", "", "", ""}));

}  // namespace

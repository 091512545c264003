// Tag URIs the encoder refuses, each with the part of its reason a user needs to see.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gs1/epc_encoder.h"

namespace {

// Feeds the encoder tag URIs on both sides of its limits, without using the model. The first test
// goes through refused URIs and checks the result, the cleared size and a telling part of the
// reason. The second takes close neighbours that must encode. The two lists belong together: when
// a limit changes, a row on each side has to move.
TEST(Gs1EncodeRefusal, MalformedTagUris) {
    struct Case {
        // `reasonPart` need only occur somewhere in the message, so the wording around it may
        // change freely.
        std::string uri, reasonPart;
    };
    // Numeric limits are tested at the first value that no longer fits: 274877906944 is 2^38, one
    // more than a 38-bit serial holds. 99999999999999999999 exceeds even 64 bits and must give the
    // same reason, so a parser that wraps round would be caught. Company prefixes of 5 and 13
    // digits lie just outside the 6 to 12 allowed.
    const std::vector<Case> cases = {
        {"", "urn:epc:tag:"},
        {"urn:epc:id:sgtin:0614141.812345.6789", "urn:epc:tag:"},
        {"URN:EPC:TAG:sgtin-96:3.0614141.812345.6789", "urn:epc:tag:"},
        {"urn:epc:tag:sgtin-97:3.0614141.812345.6789", "unknown EPC scheme 'sgtin-97'"},
        {"urn:epc:tag:SGTIN-96:3.0614141.812345.6789", "unknown EPC scheme"},
        {"urn:epc:tag:sgtin-96", "unknown EPC scheme"},
        {"urn:epc:tag:gdti-113:3.0614141.12345.400", "unknown EPC scheme"},
        {"urn:epc:tag:sgtin-96:3.0614141.812345", "4 fields"},
        {"urn:epc:tag:sgtin-96:0614141.812345.6789", "4 fields"},
        {"urn:epc:tag:sgtin-96:3.0614141.812345.6789.1", "not more"},
        {"urn:epc:tag:sscc-96:3.0614141.1234567890.0", "not more"},
        {"urn:epc:tag:sgtin-96:8.0614141.812345.6789", "filter"},
        {"urn:epc:tag:sgtin-96:03.0614141.812345.6789", "filter"},
        {"urn:epc:tag:sgtin-96:.0614141.812345.6789", "filter"},
        {"urn:epc:tag:sgtin-96:3.06141.8123456.6789", "company prefix"},
        {"urn:epc:tag:sgtin-96:3.0614141234567.8.6789", "company prefix"},
        {"urn:epc:tag:sgtin-96:3.06141a1.812345.6789", "company prefix"},
        {"urn:epc:tag:sgtin-96:3.0614141.81234.6789", "6 digits"},
        {"urn:epc:tag:sgtin-96:3.0614141.8123456.6789", "6 digits"},
        {"urn:epc:tag:sgtin-96:3.0614141.81234x.6789", "6 digits"},
        {"urn:epc:tag:sgtin-96:3.0614141.812345.06789", "leading zeros"},
        {"urn:epc:tag:sgtin-96:3.0614141.812345.", "digits"},
        {"urn:epc:tag:sgtin-96:3.0614141.812345.-1", "digits"},
        {"urn:epc:tag:sgtin-96:3.0614141.812345.+1", "digits"},
        {"urn:epc:tag:sgtin-96:3.0614141.812345.274877906944", "2^38"},
        {"urn:epc:tag:sgtin-96:3.0614141.812345.99999999999999999999", "2^38"},
        {"urn:epc:tag:sgtin-96:3.0614141.812345.123456789012345678901", "2^38"},
        {"urn:epc:tag:grai-96:3.061414112345.1.5678", "0 digits"},
        {"urn:epc:tag:sgln-96:3.061414112345.1.0", "0 digits"},
        {"urn:epc:tag:sgln-96:3.0614141.12345.2199023255552", "2^41"},
        {"urn:epc:tag:gdti-96:3.0614141.12345.2199023255552", "2^41"},
        {"urn:epc:tag:gdti-96:3.0614141.12345.05678", "leading zeros"},
        {"urn:epc:tag:sgcn-96:3.4012345.67890.", "1 to 12 digits"},
        {"urn:epc:tag:sgcn-96:3.4012345.67890.0123456789012", "1 to 12 digits"},
        {"urn:epc:tag:sgcn-96:3.4012345.67890.04a11", "1 to 12 digits"},
        {"urn:epc:tag:giai-96:3.0614141.05678", "leading zeros"},
        {"urn:epc:tag:giai-96:3.0614141.288230376151711744", "2^58"},
        {"urn:epc:tag:giai-202:3.061414112345.ABCDEFGHIJKLMNOPQRS", "1 to 18 characters"},
        {"urn:epc:tag:giai-202:3.0614141.", "1 to 23 characters"},
        {"urn:epc:tag:cpi-96:3.0614141.123456789.12345", "at most 8 digits"},
        {"urn:epc:tag:cpi-96:3.0614141.0123456.12345", "leading zeros"},
        {"urn:epc:tag:cpi-96:3.0614141.12A456.12345", "digits"},
        {"urn:epc:tag:cpi-96:3.0614141.123456.2147483648", "2^31"},
        {"urn:epc:tag:gid-96:31415.271828", "three fields"},
        {"urn:epc:tag:gid-96:3.31415.271828.1414", "three fields"},
        {"urn:epc:tag:gid-96:268435456.271828.1414", "2^28"},
        {"urn:epc:tag:gid-96:31415.16777216.1414", "2^24"},
        {"urn:epc:tag:gid-96:31415.271828.68719476736", "2^36"},
        {"urn:epc:tag:gid-96:031415.271828.1414", "leading zeros"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        gs1::EpcBytes epc;
        // Starting from a nonzero size proves that the encoder itself writes the 0, even when it
        // refuses at the very start, as for the empty URI.
        epc.size = 99;  // must be reset
        std::string error;
        EXPECT_FALSE(gs1::encodeTagUri(c.uri, epc, error));
        EXPECT_EQ(epc.size, 0u);
        // The full message is printed on failure, since the search result alone would not show
        // what the encoder said.
        EXPECT_NE(error.find(c.reasonPart), std::string::npos) << error;
    }
}

TEST(Gs1EncodeRefusal, TheEdgesJustInsideAreAccepted) {
    // The neighbours of the refusals above that must still encode.
    for (const std::string uri : {
             "urn:epc:tag:sgtin-96:7.0614141.812345.274877906943",
             "urn:epc:tag:sgtin-96:0.0614141.812345.0",
             "urn:epc:tag:sgtin-96:3.012345678901.8.6789",
             "urn:epc:tag:sgtin-96:3.061414.8123456.6789",
             "urn:epc:tag:grai-96:3.061414112345..5678",
             "urn:epc:tag:sgln-96:3.061414112345..0",
             "urn:epc:tag:sgcn-96:3.4012345.67890.012345678901",
             "urn:epc:tag:giai-96:3.0614141.288230376151711743",
             "urn:epc:tag:giai-202:3.061414112345.ABCDEFGHIJKLMNOPQR",
             "urn:epc:tag:cpi-96:3.0614141.12345678.2147483647",
             "urn:epc:tag:cpi-96:3.0614141.0.0",
             "urn:epc:tag:gid-96:268435455.16777215.68719476735",
             "urn:epc:tag:sgtin-198:3.0614141.812345.a.b",
         }) {
        SCOPED_TRACE(uri);
        gs1::EpcBytes epc;
        std::string error;
        EXPECT_TRUE(gs1::encodeTagUri(uri, epc, error)) << error;
        // Only success and a nonempty result are checked here; the bytes are not compared with
        // anything.
        EXPECT_GT(epc.size, 0u);
    }
}

}  // namespace

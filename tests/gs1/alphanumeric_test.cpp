// The 7-bit alphanumeric fields: every AI 82 character, escaped in URIs exactly where it
// must be, and nothing else on either side.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "decoded_texts.h"
#include "epc_model.h"

namespace {

using gs1_model::Scheme;

// Checks the 7-bit text fields by comparing the library with the model in both directions.
// `scheme` looks a row up by name, and `caseWith` builds a model case around one text.
// `expectLibraryAgrees` then encodes the case's URI and decodes its bytes. The tests that need a
// wrong input go around that helper: one decodes model bytes holding codes outside the set,
// another hands faulty URIs straight to `encodeTagUri`.
const Scheme& scheme(std::string_view name) {
    for (const Scheme& s : gs1_model::partitionedSchemes()) {
        if (name == s.name) return s;
    }
    // A misspelt scheme name throws, so the test using it fails instead of quietly checking
    // nothing.
    throw std::invalid_argument("no scheme " + std::string(name));
}

// A case of the scheme with the alphanumeric field `text` (raw), at partition 5.
gs1_model::Case caseWith(const Scheme& s, const std::string& text) {
    // A scheme whose reference is text has no serial, so here the text under test becomes the
    // reference.
    if (s.reference == gs1_model::Reference::kChars) {
        return gs1_model::makeCase(s, 5, 1, "0614141", text, "");
    }
    // Partition 5 is the row for a 7-digit company prefix in every table, which "0614141" needs.
    // The filler reference must have exactly that row's width: "444444" for SGTIN, "44444" for
    // SGLN.
    const auto digits = static_cast<std::size_t>(s.partitions[5].referenceDigits);
    return gs1_model::makeCase(s, 5, 1, "0614141", std::string(digits, '4'), text);
}

constexpr std::string_view kAlphanumericSchemes[] = {"sgtin-198", "sgln-195", "grai-170",
                                                     "gdti-174", "giai-202"};

TEST(Gs1Alphanumeric, TheSevenEscapes) {
    struct Case {
        std::string raw, uri;
    };
    const std::vector<Case> cases = {
        {"\"", "%22"},
        {"%", "%25"},
        {"&", "%26"},
        {"/", "%2F"},
        {"<", "%3C"},
        {">", "%3E"},
        {"?", "%3F"},
        {"\"%&/<>?", "%22%25%26%2F%3C%3E%3F"},
        // The other AI 82 punctuation stands for itself.
        {"!'()*+,-.:;=_", "!'()*+,-.:;=_"},
    };
    // In both schemes the serial comes last in the tag URI and in the element string, so comparing
    // the tails isolates it. The longest text here has 13 characters and fits GRAI-170's 16.
    for (const std::string_view name : {"sgtin-198", "grai-170"}) {
        for (const Case& c : cases) {
            const gs1_model::Case model = caseWith(scheme(name), c.raw);
            SCOPED_TRACE(model.tagUri);
            EXPECT_EQ(model.tagUri.substr(model.tagUri.size() - c.uri.size()), c.uri);
            expectLibraryAgrees(model);
            // The element string carries the characters themselves.
            const DecodedTexts t = decodedTexts(0, model.bytes);
            EXPECT_EQ(t.elementString.substr(t.elementString.size() - c.raw.size()), c.raw);
        }
    }
}

TEST(Gs1Alphanumeric, EveryAi82CharacterInEveryScheme) {
    for (const std::string_view name : kAlphanumericSchemes) {
        const Scheme& s = scheme(name);
        // The set is longer than any one field, so it is cut into pieces of the field's capacity:
        // 23 characters for giai-202 at partition 5, the serial length elsewhere.
        const auto chunk = static_cast<std::size_t>(s.reference == gs1_model::Reference::kChars
                                                        ? s.partitions[5].referenceDigits
                                                        : s.serialChars);
        for (std::size_t at = 0; at < gs1_model::kAi82.size(); at += chunk) {
            // `substr` clips the last piece. With 20 characters a piece, the 82 make four full
            // pieces and one of 2, so no character is skipped and no text is empty.
            const gs1_model::Case c = caseWith(s, std::string(gs1_model::kAi82.substr(at, chunk)));
            SCOPED_TRACE(c.tagUri);
            expectLibraryAgrees(c);
        }
    }
}

TEST(Gs1Alphanumeric, DecodesExactlyTheAi82Codes) {
    for (const std::string_view name : kAlphanumericSchemes) {
        // Code 0 is left out because the model also pads with zeros: "A" followed by code 0 gives
        // the same bits as "A" alone.
        for (int code = 1; code < 128; ++code) {
            SCOPED_TRACE(std::string(name) + " code " + std::to_string(code));
            // `makeCase` does not check characters against the set, which is what lets it build
            // bytes for codes the library must refuse.
            const gs1_model::Case c =
                caseWith(scheme(name), std::string("A") + static_cast<char>(code));
            const bool inSet =
                gs1_model::kAi82.find(static_cast<char>(code)) != std::string_view::npos;
            // Code 33 ('!') must decode and code 32 (space) must not. One bad character makes the
            // whole EPC undecodable.
            EXPECT_EQ(decodedTexts(0, c.bytes).decoded, inSet);
        }
    }
}

TEST(Gs1Alphanumeric, EncodeRefusesWhatAUriMayNotCarry) {
    const std::vector<std::string> serials = {
        // AI 82 characters that a URI carries only escaped.
        "a\"b",
        "a%b",
        "a&b",
        "a/b",
        "a<b",
        "a>b",
        "a?b",
        // Outside AI 82.
        "a b",
        "a#b",
        "a$b",
        "a@b",
        "a[b",
        "a\\b",
        "a]b",
        "a^b",
        "a`b",
        "a{b",
        "a|b",
        "a}b",
        "a~b",
        "a\x7F",
        "\xC3\xA9",
        std::string("a\0b", 3),
        // %-sequences other than the seven escapes, lower-case ones among them.
        "%41",
        "%2f",
        "%3c",
        "%20",
        "%23",
        "%7E",
        "%2",
        "%",
        "a%",
        "%%25",
        "%G1",
        // Too short and too long.
        "",
        "abcdefghijklmnopqrstu",
        "%22%22%22%22%22%22%22%22%22%22%22%22%22%22%22%22%22%22%22%22%22",
    };
    for (const std::string& serial : serials) {
        // Everything before the serial is valid, so a refusal can only come from the serial.
        // Appending a `std::string` keeps the embedded NUL of one entry; cut off there, it would
        // be the acceptable serial "a".
        const std::string uri = "urn:epc:tag:sgtin-198:3.0614141.812345." + serial;
        SCOPED_TRACE(uri);
        gs1::EpcBytes epc;
        std::string error;
        EXPECT_FALSE(gs1::encodeTagUri(uri, epc, error));
        EXPECT_NE(error, "");
        EXPECT_EQ(epc.size, 0u);
    }
}

TEST(Gs1Alphanumeric, LongestFieldsFillTheirBits) {
    // 20 characters fill SGTIN-198's 140 bits with no terminator; 16 fill GRAI-170's 112.
    for (const std::string_view name : {"sgtin-198", "sgln-195", "grai-170", "gdti-174"}) {
        // giai-202 is not in the list: its text sits in the reference and its `serialChars` is 0,
        // so the text built below would be empty.
        const Scheme& s = scheme(name);
        const gs1_model::Case c =
            caseWith(s, std::string(static_cast<std::size_t>(s.serialChars), 'z'));
        SCOPED_TRACE(c.tagUri);
        expectLibraryAgrees(c);
        std::string error;
        // The serial ends the URI, so one more 'z' makes exactly that field one character too
        // long.
        EXPECT_TRUE(encoded(c.tagUri + "z", error).empty());
        EXPECT_NE(error.find("characters"), std::string::npos) << error;
    }
}

}  // namespace

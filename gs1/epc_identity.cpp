/*
 * Renders a decoded identity as a pure URI, a tag URI or an element string, appended to the
 * caller's text. Each is put together in a stack buffer by fixed-size copies that advance by the
 * real length, so the next piece overwrites the surplus of the one before, and a single append
 * delivers the result. The URIs copy the body as the decoder wrote it, escapes included, while
 * element strings take the unescaped fields and the key.
 */
#include "gs1/epc_identity.h"

#include <array>
#include <cstring>

namespace gs1 {

namespace {

constexpr std::size_t kChunk = 32;

// A text with room for fixed-size copies behind it.
struct Piece {
    char text[kChunk];
    std::uint8_t length;
};

// Used here for constexpr objects, so a text longer than kChunk fails to compile instead of
// overrunning the piece.
constexpr Piece pieceOf(std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    Piece piece{};
    std::size_t at = 0;
    for (std::string_view part : {a, b, c}) {
        for (char ch : part) piece.text[at++] = ch;
    }
    piece.length = static_cast<std::uint8_t>(at);
    return piece;
}

struct UriPrefixes {
    Piece tag[kSchemeCount];
    Piece pure[kSchemeCount];
};

constexpr UriPrefixes makeUriPrefixes() {
    UriPrefixes prefixes{};
    // The tables are later indexed by the value of scheme_, so kSchemeLayouts must list the
    // schemes in the order of their enum.
    for (std::size_t i = 0; i < kSchemeCount; ++i) {
        prefixes.tag[i] = pieceOf("urn:epc:tag:", kSchemeLayouts[i].name, ":");
        prefixes.pure[i] = pieceOf("urn:epc:id:", kSchemeLayouts[i].pureName, ":");
    }
    return prefixes;
}
constexpr UriPrefixes kUriPrefixes = makeUriPrefixes();

// Longer than any text appended, with room for a last fixed-size copy.
constexpr std::size_t kMaxText = 160;

// Writes kChunk bytes, of which `length` count.
char* putChunk(char* at, const char* text, std::size_t length) {
    // Reads kChunk bytes whatever `length` is, so `text` must have that many readable; a short
    // string literal would not do.
    std::memcpy(at, text, kChunk);
    return at + length;
}

char* put(char* at, const Piece& piece) { return putChunk(at, piece.text, piece.length); }

// Kept as pieces because putChunk needs the full kChunk bytes behind them.
constexpr Piece kAi01 = pieceOf("(01)");
constexpr Piece kAi21 = pieceOf("(21)");
constexpr Piece kAi00 = pieceOf("(00)");
constexpr Piece kAi414 = pieceOf("(414)");
constexpr Piece kAi254 = pieceOf("(254)");
constexpr Piece kAi8003 = pieceOf("(8003)");
constexpr Piece kAi8004 = pieceOf("(8004)");
constexpr Piece kAi8018 = pieceOf("(8018)");
constexpr Piece kAi253 = pieceOf("(253)");
constexpr Piece kAi255 = pieceOf("(255)");
constexpr Piece kAi8010 = pieceOf("(8010)");
constexpr Piece kAi8011 = pieceOf("(8011)");

}  // namespace

// The view points into this identity, so it must not outlive it or be kept across another decode
// into it.
std::string_view EpcIdentity::field(std::size_t index) const {
    if (index >= fieldCount_) return {body_, 0};
    if (lastIsEscaped_ && index + 1 == fieldCount_) return {unescaped_, unescapedLength_};
    return {body_ + fieldOffsets_[index], fieldLengths_[index]};
}

void EpcIdentity::appendPureUri(std::string& out) const {
    if (empty()) return;
    char text[kMaxText + kBodySize];
    char* at = put(text, kUriPrefixes.pure[static_cast<std::size_t>(scheme_)]);
    // Copies the whole buffer, of which bodyLength_ characters count; the array has kBodySize
    // extra for this.
    std::memcpy(at, body_, kBodySize);
    at += bodyLength_;
    out.append(text, static_cast<std::size_t>(at - text));
}

void EpcIdentity::appendTagUri(std::string& out) const {
    if (empty()) return;
    char text[kMaxText + kBodySize];
    char* at = put(text, kUriPrefixes.tag[static_cast<std::size_t>(scheme_)]);
    // The filter is not part of the body: "3." goes in front of "0614141.812345.6789".
    if (hasFilter()) {
        *at++ = static_cast<char>('0' + filter_);
        *at++ = '.';
    }
    std::memcpy(at, body_, kBodySize);
    at += bodyLength_;
    out.append(text, static_cast<std::size_t>(at - text));
}

void EpcIdentity::appendElementString(std::string& out) const {
    if (!hasElementString()) return;
    // Every piece is at most kChunk long, and at most six of them make a text.
    char text[kMaxText + 6 * kChunk];
    char* at = text;
    const auto putField = [this](char* to, std::size_t index) {
        const std::string_view f = field(index);
        return putChunk(to, f.data(), f.size());
    };
    const auto putKey = [this](char* to) { return putChunk(to, key_, keyLength_); };
    switch (layoutOf(scheme_).family) {
        case EpcFamily::kSgtin:
            // The calls run from the inside out: AI, key, AI, serial. The fields 0614141, 812345
            // and 6789 give (01)80614141123458(21)6789.
            at = putField(put(putKey(put(at, kAi01)), kAi21), 2);
            break;
        case EpcFamily::kSscc:
            at = putKey(put(at, kAi00));
            break;
        case EpcFamily::kSgln:
            at = putKey(put(at, kAi414));
            // An extension of "0" stands for none.
            if (field(2) != "0") at = putField(put(at, kAi254), 2);
            break;
        case EpcFamily::kGrai:
            // The serial follows the key's check digit directly, with no AI of its own.
            at = putField(putKey(put(at, kAi8003)), 2);
            break;
        case EpcFamily::kGiai:
            // The decoder builds no key for this family, so the company prefix and reference are
            // joined without a check digit.
            at = putField(putField(put(at, kAi8004), 0), 1);
            break;
        case EpcFamily::kGsrn:
            at = putKey(put(at, kAi8018));
            break;
        case EpcFamily::kGdti:
            at = putField(putKey(put(at, kAi253)), 2);
            break;
        case EpcFamily::kSgcn:
            at = putField(putKey(put(at, kAi255)), 2);
            break;
        case EpcFamily::kCpi:
            at = putField(put(putField(putField(put(at, kAi8010), 0), 1), kAi8011), 2);
            break;
        case EpcFamily::kGid:
            break;
    }
    out.append(text, static_cast<std::size_t>(at - text));
}

}  // namespace gs1

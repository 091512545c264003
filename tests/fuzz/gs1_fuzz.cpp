// Arbitrary input as a PC word (its first two bytes) and EPC bytes (the rest): nothing may
// crash, and whatever decodes must encode back from its tag URI to the very same bytes
// (zeros beyond the scheme's bits being only padding), with a pure identity URI and element
// string that agree with the tag URI and that decoding the new bytes repeats exactly. The
// input as text goes to the encoder and the GTIN normaliser too: a tag URI they accept must
// decode back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gs1/check_digit.h"
#include "gs1/epc_decoder.h"
#include "gs1/epc_encoder.h"
#include "gs1/gtin.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

struct Texts {
    std::string tag, pure, element;
    std::string_view company, gtin;
};

Texts textsOf(const gs1::EpcIdentity& identity) {
    Texts t;
    identity.appendTagUri(t.tag);
    identity.appendPureUri(t.pure);
    identity.appendElementString(t.element);
    t.company = identity.companyPrefix();
    t.gtin = identity.gtin();
    return t;
}

bool zeroFrom(const std::uint8_t* bytes, std::size_t from, std::size_t size) {
    for (std::size_t i = from; i < size; ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

void checkDecoded(std::uint16_t pc, const std::uint8_t* epc, std::size_t size,
                  const gs1::EpcIdentity& identity) {
    check((pc & gs1::kPcToggleBit) == 0);
    const Texts t = textsOf(identity);
    const gs1::SchemeLayout& layout = gs1::layoutOf(identity.scheme());

    // The pure identity URI is the tag URI without its filter value.
    const std::string tagFront = "urn:epc:tag:" + std::string(layout.name) + ":";
    const std::string filterPart =
        identity.hasFilter() ? std::string(1, static_cast<char>('0' + identity.filter())) + "."
                             : std::string();
    check(t.tag.compare(0, tagFront.size() + filterPart.size(), tagFront + filterPart) == 0);
    const std::string body = t.tag.substr(tagFront.size() + filterPart.size());
    check(t.pure == "urn:epc:id:" + std::string(layout.pureName) + ":" + body);
    if (identity.hasFilter()) {
        check(body.compare(0, t.company.size() + 1, std::string(t.company) + ".") == 0);
        check(t.company.size() >= 6 && t.company.size() <= 12);
        check(t.element.size() > 4 && t.element[0] == '(');
    } else {
        check(t.company.empty() && t.element.empty());
    }
    if (!t.gtin.empty()) {
        check(t.gtin.size() == 14 && t.element.compare(0, 18, "(01)" + std::string(t.gtin)) == 0);
        check(gs1::checkDigit(t.gtin.substr(0, 13)) == t.gtin[13] - '0');
    }

    gs1::EpcBytes again;
    std::string error;
    check(gs1::encodeTagUri(t.tag, again, error));
    check(again.size % 2 == 0);
    const std::size_t common = again.size < size ? again.size : size;
    for (std::size_t i = 0; i < common; ++i) check(again.bytes[i] == epc[i]);
    check(zeroFrom(epc, common, size));
    check(zeroFrom(again.data(), common, again.size));

    gs1::EpcIdentity redecoded;
    check(gs1::decodeEpc(gs1::pcWordFor(again.size), again.data(), again.size, redecoded));
    const Texts r = textsOf(redecoded);
    check(r.tag == t.tag && r.pure == t.pure && r.element == t.element);
    check(r.company == t.company && r.gtin == t.gtin);
}

void checkText(std::string_view text) {
    gs1::EpcBytes epc;
    std::string error;
    if (gs1::encodeTagUri(text, epc, error)) {
        gs1::EpcIdentity identity;
        check(gs1::decodeEpc(gs1::pcWordFor(epc.size), epc.data(), epc.size, identity));
        std::string tag;
        identity.appendTagUri(tag);
        check(tag == text);
    } else {
        check(!error.empty() && epc.size == 0);
    }
    std::string gtin14;
    if (gs1::normalizeGtin(text, gtin14, error)) {
        check(gtin14.size() == 14 && gs1::checkDigit(gtin14.substr(0, 13)) == gtin14[13] - '0');
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size >= 2) {
        const auto pc = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
        gs1::EpcIdentity identity;
        if (gs1::decodeEpc(pc, data + 2, size - 2, identity)) {
            checkDecoded(pc, data + 2, size - 2, identity);
        } else {
            check(identity.empty());
        }
    }
    checkText(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}

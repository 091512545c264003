#include "gs1/epc_identity.h"

#include <cstring>

#include "gs1/uri_escape.h"

namespace gs1 {

namespace {

constexpr std::string_view kPureUriPrefix = "urn:epc:id:";
constexpr std::string_view kTagUriPrefix = "urn:epc:tag:";

// Longer than any text appended: a prefix, a scheme name, a filter, and the fields with
// every character escaped.
constexpr std::size_t kMaxText = 32 + 3 * 80;

char* put(char* at, std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    return at + text.size();
}

// Alphanumeric fields are last wherever a scheme has one, and only they are escaped.
bool lastFieldIsString(EpcScheme scheme) {
    const SchemeLayout& layout = layoutOf(scheme);
    return layout.serial == SerialCoding::kString || layout.reference == ReferenceCoding::kString;
}

}  // namespace

std::string_view EpcIdentity::field(std::size_t index) const {
    if (index >= fieldCount_) return {};
    return {text_ + kFieldOffsets[index], fieldLengths_[index]};
}

std::string_view EpcIdentity::companyPrefix() const {
    return scheme_ == EpcScheme::kGid96 ? std::string_view() : field(0);
}

std::string_view EpcIdentity::gtin() const {
    return layoutOf(scheme_).family == EpcFamily::kSgtin ? key() : std::string_view();
}

namespace {

char* putFields(const EpcIdentity& identity, char* at) {
    const bool escapeLast = lastFieldIsString(identity.scheme());
    for (std::size_t i = 0; i < identity.fieldCount(); ++i) {
        if (i > 0) *at++ = '.';
        if (escapeLast && i + 1 == identity.fieldCount()) {
            at = writeEscaped(identity.field(i), at);
        } else {
            at = put(at, identity.field(i));
        }
    }
    return at;
}

}  // namespace

void EpcIdentity::appendPureUri(std::string& out) const {
    if (empty()) return;
    char text[kMaxText];
    char* at = put(text, kPureUriPrefix);
    at = put(at, layoutOf(scheme_).pureName);
    *at++ = ':';
    at = putFields(*this, at);
    out.append(text, static_cast<std::size_t>(at - text));
}

void EpcIdentity::appendTagUri(std::string& out) const {
    if (empty()) return;
    char text[kMaxText];
    char* at = put(text, kTagUriPrefix);
    at = put(at, schemeName());
    *at++ = ':';
    if (hasFilter()) {
        *at++ = static_cast<char>('0' + filter_);
        *at++ = '.';
    }
    at = putFields(*this, at);
    out.append(text, static_cast<std::size_t>(at - text));
}

void EpcIdentity::appendElementString(std::string& out) const {
    if (!hasElementString()) return;
    char text[kMaxText];
    char* at = text;
    switch (layoutOf(scheme_).family) {
        case EpcFamily::kSgtin:
            at = put(put(put(put(at, "(01)"), key()), "(21)"), field(2));
            break;
        case EpcFamily::kSscc:
            at = put(put(at, "(00)"), key());
            break;
        case EpcFamily::kSgln:
            at = put(put(at, "(414)"), key());
            // An extension of "0" stands for none.
            if (field(2) != "0") at = put(put(at, "(254)"), field(2));
            break;
        case EpcFamily::kGrai:
            at = put(put(put(at, "(8003)"), key()), field(2));
            break;
        case EpcFamily::kGiai:
            at = put(put(put(at, "(8004)"), field(0)), field(1));
            break;
        case EpcFamily::kGsrn:
            at = put(put(at, "(8018)"), key());
            break;
        case EpcFamily::kGdti:
            at = put(put(put(at, "(253)"), key()), field(2));
            break;
        case EpcFamily::kSgcn:
            at = put(put(put(at, "(255)"), key()), field(2));
            break;
        case EpcFamily::kCpi:
            at = put(put(put(put(put(at, "(8010)"), field(0)), field(1)), "(8011)"), field(2));
            break;
        case EpcFamily::kGid:
            break;
    }
    out.append(text, static_cast<std::size_t>(at - text));
}

}  // namespace gs1

/*
 * Turns a tag URI into the bytes of an EPC. encodeTagUri finds the scheme's layout by the name in
 * the URI, writes the header and passes the rest to encodeGid or encodeFields, which split it at
 * the dots, check the fields and append them to one shared BitWriter. The writer's position alone
 * decides where the next field lands, so fields must be written in the order the decoder reads
 * them. The bits go to a local buffer that is copied to the caller once the whole URI has passed.
 */
#include "gs1/epc_encoder.h"

#include "gs1/decimal_digits.h"
#include "gs1/epc_bits.h"
#include "gs1/uri_escape.h"

namespace gs1 {

namespace {

constexpr std::string_view kTagUriPrefix = "urn:epc:tag:";

// The first count - 1 components up to a dot each, the last one all that follows, since an
// alphanumeric last field may itself hold dots. False when there are fewer dots.
bool splitFields(std::string_view body, std::size_t count, std::string_view* fields) {
    for (std::size_t i = 0; i + 1 < count; ++i) {
        const std::size_t dot = body.find('.');
        if (dot == std::string_view::npos) return false;
        fields[i] = body.substr(0, dot);
        body.remove_prefix(dot + 1);
    }
    // With a count of 4, "3.0614141.812345.a.b" leaves "a.b" here, so a caller whose last field is
    // a number must look for the extra dot itself.
    fields[count - 1] = body;
    return true;
}

std::string named(std::string_view name, const char* what) { return std::string(name) + what; }

// An integer below 2^bits written without leading zeros ("0" for zero).
bool parseInteger(std::string_view text, unsigned bits, std::string_view name, std::uint64_t& value,
                  std::string& error) {
    // isDigits is true for an empty text, hence the separate test.
    if (text.empty() || !isDigits(text)) {
        error = named(name, " must be decimal digits");
        return false;
    }
    // The EPC stores the number alone: "007" would come back from the decoder as "7".
    if (text.size() > 1 && text[0] == '0') {
        error = named(name, " must have no leading zeros");
        return false;
    }
    // The text is known to be digits, so parseDigits fails here just for more than 19 of them. The
    // test of `bits` comes first because shifting a 64-bit value by 64 is undefined.
    if (!parseDigits(text, value) || (bits < 64 && value >> bits != 0)) {
        error = named(name, " is too large: it must be below 2^") + std::to_string(bits);
        return false;
    }
    return true;
}

// Characters of the AI 82 set, 1 to maxChars of them, in 7 bits each and zeros up to the
// field's end.
bool writeString(std::string_view component, unsigned fieldBits, unsigned maxChars,
                 std::string_view name, BitWriter& out, std::string& error) {
    std::string text;
    if (!unescape(component, text, error)) {
        error = named(name, ": ") + error;
        return false;
    }
    // The limit applies to the unescaped text, in which a %-sequence has become one character.
    if (text.empty() || text.size() > maxChars) {
        error = named(name, " must have 1 to ") + std::to_string(maxChars) + " characters";
        return false;
    }
    for (char c : text) out.write(static_cast<std::uint64_t>(c), 7);
    // The buffer is zeroed beforehand, so skipping leaves the zeros that readString in the decoder
    // expects after the text: three characters take 21 bits and the rest of the field stays zero.
    out.skip(fieldBits - 7 * text.size());
    return true;
}

// This scheme has no filter or partition, so the bit widths alone bound its three numbers. They
// are all parsed before the first is written.
bool encodeGid(std::string_view body, BitWriter& out, std::string& error) {
    std::string_view fields[3];
    if (!splitFields(body, 3, fields) || fields[2].find('.') != std::string_view::npos) {
        error = "gid-96 has three fields: manager number, object class and serial";
        return false;
    }
    std::uint64_t manager = 0, objectClass = 0, serial = 0;
    if (!parseInteger(fields[0], kGidManagerBits, "general manager number", manager, error) ||
        !parseInteger(fields[1], kGidClassBits, "object class", objectClass, error) ||
        !parseInteger(fields[2], kGidSerialBits, "serial", serial, error)) {
        return false;
    }
    out.write(manager, kGidManagerBits);
    out.write(objectClass, kGidClassBits);
    out.write(serial, kGidSerialBits);
    return true;
}

// Writes the filter, partition, company prefix, reference and serial, in that order. Each is
// written as soon as it passes, so after a false return `out` may hold the earlier fields and its
// buffer must be dropped.
bool encodeFields(const SchemeLayout& layout, std::string_view body, BitWriter& out,
                  std::string& error) {
    // The filter counts as a field here, though the decoder keeps it apart from the identity's
    // fields.
    const std::size_t count = layout.serial == SerialCoding::kNone ? 3 : 4;
    std::string_view fields[4];
    if (!splitFields(body, count, fields)) {
        error = std::string(layout.name) + " has " + std::to_string(count) +
                " fields: filter, company prefix, " + std::string(layout.referenceName) +
                (count == 4 ? ", " + std::string(layout.serialName) : std::string());
        return false;
    }
    const std::string_view last = fields[count - 1];
    const bool lastIsString =
        layout.serial == SerialCoding::kString || layout.reference == ReferenceCoding::kString;
    // In an alphanumeric last field a dot is data; in a numeric one it means a field too many.
    if (!lastIsString && last.find('.') != std::string_view::npos) {
        error = std::string(layout.name) + " has " + std::to_string(count) + " fields, not more";
        return false;
    }

    if (fields[0].size() != 1 || fields[0][0] < '0' || fields[0][0] > '7') {
        error = "the filter value must be one digit, 0 to 7";
        return false;
    }
    const std::string_view company = fields[1];
    std::uint64_t companyValue = 0;
    if (company.size() < 6 || company.size() > 12 || !parseDigits(company, companyValue)) {
        error = "the company prefix must be 6 to 12 digits";
        return false;
    }
    // The number of digits, leading zeros included, selects the partition. "0614141" counts as 7
    // digits although its value, 614141, has 6; the stored partition lets the decoder restore that
    // zero.
    const unsigned partition = partitionForCompanyDigits(static_cast<unsigned>(company.size()));
    const Partition& p = (*layout.partitions)[partition];
    out.write(static_cast<std::uint64_t>(fields[0][0] - '0'), kFilterBits);
    out.write(partition, kPartitionBits);
    out.write(companyValue, p.companyBits);

    const std::string_view reference = fields[2];
    switch (layout.reference) {
        case ReferenceCoding::kPadded: {
            std::uint64_t value = 0;
            // The length must match exactly, since the decoder pads the number back to
            // referenceDigits.
            if (reference.size() != p.referenceDigits || !isDigits(reference)) {
                error = named(layout.referenceName, " must be ") +
                        std::to_string(p.referenceDigits) + " digits with a company prefix of " +
                        std::to_string(company.size());
                return false;
            }
            // Where the partition leaves no digits for the reference, an empty one is valid;
            // parseDigits would refuse it, so the value stays 0.
            if (!reference.empty()) parseDigits(reference, value);
            out.write(value, p.referenceBits);
            break;
        }
        case ReferenceCoding::kUnpadded: {
            std::uint64_t value = 0;
            if (!parseInteger(reference, p.referenceBits, layout.referenceName, value, error)) {
                return false;
            }
            // Fitting the bits is not enough: 20 bits hold up to 1048575, but six digits end at
            // 999999, and the decoder rejects a value beyond the digits.
            if (!fitsDigits(value, p.referenceDigits)) {
                error = named(layout.referenceName, " must have at most ") +
                        std::to_string(p.referenceDigits) + " digits with a company prefix of " +
                        std::to_string(company.size());
                return false;
            }
            out.write(value, p.referenceBits);
            break;
        }
        case ReferenceCoding::kString:
            // For a string reference, referenceDigits is the greatest number of characters.
            if (!writeString(reference, p.referenceBits, p.referenceDigits, layout.referenceName,
                             out, error)) {
                return false;
            }
            break;
    }

    // Empty for a scheme without a serial, whose case below does not use it.
    const std::string_view serial = fields[3];
    switch (layout.serial) {
        case SerialCoding::kNone:
            // These bits stay zero, as the decoder requires.
            out.skip(layout.serialBits);
            break;
        case SerialCoding::kInteger: {
            std::uint64_t value = 0;
            if (!parseInteger(serial, layout.serialBits, layout.serialName, value, error)) {
                return false;
            }
            out.write(value, layout.serialBits);
            break;
        }
        case SerialCoding::kString:
            if (!writeString(serial, layout.serialBits, layout.serialChars, layout.serialName, out,
                             error)) {
                return false;
            }
            break;
        case SerialCoding::kNumericString: {
            // A leading 1 keeps the leading zeros, which are part of the serial.
            std::uint64_t value = 0;
            if (serial.empty() || serial.size() > layout.serialChars || !isDigits(serial)) {
                error = named(layout.serialName, " must be 1 to ") +
                        std::to_string(layout.serialChars) + " digits";
                return false;
            }
            parseDigits(serial, value);
            // The serial "007" is stored as 1000 + 7 = 1007; the decoder counts four digits, takes
            // 1000 off and pads the 7 back to three.
            out.write(kPowersOfTen[serial.size()] + value, layout.serialBits);
            break;
        }
    }
    return true;
}

}  // namespace

std::uint16_t pcWordFor(std::size_t epcBytes) {
    // Twelve bytes make 6 words, and 6 << 11 is 0x3000; 13 bytes count as 7 words. Five bits hold
    // at most 31 words, which is where the limit of 62 bytes comes from.
    return static_cast<std::uint16_t>(((epcBytes + 1) / 2) << 11);
}

bool encodeTagUri(std::string_view uri, EpcBytes& epc, std::string& error) {
    // Cleared first, so that a failure leaves a size of 0 rather than an earlier EPC.
    epc = EpcBytes();
    if (uri.substr(0, kTagUriPrefix.size()) != kTagUriPrefix) {
        error = "a tag URI starts with urn:epc:tag:";
        return false;
    }
    std::string_view rest = uri.substr(kTagUriPrefix.size());
    const std::size_t colon = rest.find(':');
    // Without a colon there is no scheme name to look up, and the message below then quotes the
    // whole remainder.
    const SchemeLayout* layout =
        colon == std::string_view::npos ? nullptr : layoutForName(rest.substr(0, colon));
    if (layout == nullptr) {
        error = "unknown EPC scheme '" + std::string(rest.substr(0, colon)) + "'";
        return false;
    }
    rest.remove_prefix(colon + 1);

    // BitWriter ORs its bits in and skips over zero ones, so the buffer must start zeroed.
    std::array<std::uint8_t, kMaxEpcBytes> bytes{};
    BitWriter out(bytes.data());
    out.write(layout->header, kHeaderBits);
    const bool encoded = layout->family == EpcFamily::kGid
                             ? encodeGid(rest, out, error)
                             : encodeFields(*layout, rest, out, error);
    if (!encoded) return false;
    epc.bytes = bytes;
    // Rounds up to whole 16-bit words, dividing before it multiplies: 96 bits give 12 bytes, 198
    // bits give 13 words or 26 bytes, whose last 10 bits are zero.
    epc.size = (layout->bits + 15u) / 16u * 2u;
    return true;
}

}  // namespace gs1

#include "gs1/epc_decoder.h"

#include <cstring>

#include "gs1/check_digit.h"
#include "gs1/decimal_digits.h"
#include "gs1/epc_bits.h"
#include "gs1/uri_escape.h"

namespace gs1 {

static_assert(kMaxEpcBytes <= BitReader::kMaxBytes, "the reader holds the longest EPC");

namespace {

// The bits after the scheme's `bits`, up to the end of the bytes, are all zero.
bool tailIsZero(const std::uint8_t* epc, std::size_t size, std::size_t bits) {
    std::size_t byte = bits / 8;
    if (const unsigned used = bits % 8; used != 0) {
        if ((epc[byte] & (0xFFu >> used)) != 0) return false;
        ++byte;
    }
    for (; byte < size; ++byte) {
        if (epc[byte] != 0) return false;
    }
    return true;
}

// 7-bit characters up to the first zero one or the field's end; every bit after a zero one
// must be zero as well, and at least one and at most `maxChars` characters of the AI 82 set
// must be there. Their count, or -1 when the field breaks one of these rules.
int readString(BitReader& bits, unsigned fieldBits, unsigned maxChars, char* out) {
    const unsigned slots = fieldBits / 7;
    unsigned count = 0;
    unsigned used = 0;
    while (count < slots) {
        const auto c = static_cast<char>(bits.read(7));
        used += 7;
        if (c == 0) break;
        if (count == maxChars || !isAi82(c)) return -1;
        out[count++] = c;
    }
    for (unsigned left = fieldBits - used; left > 0;) {
        const unsigned take = left < 64 ? left : 64;
        if (bits.read(take) != 0) return -1;
        left -= take;
    }
    return count == 0 ? -1 : static_cast<int>(count);
}

}  // namespace

// Writes straight into the identity's buffers, which is why it is a friend. The fields go
// into the body one after another, as the URIs write them.
class EpcDecoder {
  public:
    static bool decode(std::uint16_t pc, const std::uint8_t* epc, std::size_t size,
                       EpcIdentity& identity) {
        if (decodeFields(pc, epc, size, identity)) return true;
        // Cheaper than a fresh identity: empty() looks at the field count alone.
        identity.fieldCount_ = 0;
        identity.keyLength_ = 0;
        identity.lastIsEscaped_ = false;
        return false;
    }

  private:
    static bool decodeFields(std::uint16_t pc, const std::uint8_t* epc, std::size_t size,
                             EpcIdentity& id) {
        if ((pc & kPcToggleBit) != 0 || size == 0) return false;
        const SchemeLayout* layout = layoutForHeader(epc[0]);
        if (layout == nullptr || size * 8 < layout->bits) return false;
        if (!tailIsZero(epc, size, layout->bits)) return false;

        BitReader bits(epc, (layout->bits + 7u) / 8u);
        bits.read(kHeaderBits);
        id.scheme_ = layout->scheme;
        id.keyLength_ = 0;
        id.lastIsEscaped_ = false;
        id.bodyLength_ = 0;
        id.fieldCount_ = 0;
        if (layout->family == EpcFamily::kGid) {
            addInteger(id, bits.read(kGidManagerBits));
            addInteger(id, bits.read(kGidClassBits));
            addInteger(id, bits.read(kGidSerialBits));
            id.filter_ = 0;
            return true;
        }

        id.filter_ = static_cast<std::uint8_t>(bits.read(kFilterBits));
        const auto partition = static_cast<unsigned>(bits.read(kPartitionBits));
        if (partition >= kPartitionCount) return false;
        const Partition& p = (*layout->partitions)[partition];

        const std::uint64_t company = bits.read(p.companyBits);
        if (!fitsDigits(company, p.companyDigits)) return false;
        addPadded(id, company, p.companyDigits);

        if (layout->reference == ReferenceCoding::kString) {
            if (!addString(id, bits, p.referenceBits, p.referenceDigits)) return false;
        } else {
            const std::uint64_t reference = bits.read(p.referenceBits);
            if (!fitsDigits(reference, p.referenceDigits)) return false;
            if (layout->reference == ReferenceCoding::kPadded) {
                addPadded(id, reference, p.referenceDigits);
            } else {
                addInteger(id, reference);
            }
        }

        switch (layout->serial) {
            case SerialCoding::kNone:
                if (bits.read(layout->serialBits) != 0) return false;
                break;
            case SerialCoding::kInteger:
                addInteger(id, bits.read(layout->serialBits));
                break;
            case SerialCoding::kString:
                if (!addString(id, bits, layout->serialBits, layout->serialChars)) return false;
                break;
            case SerialCoding::kNumericString: {
                // The digits behind a leading 1, which keeps the serial's leading zeros.
                const std::uint64_t value = bits.read(layout->serialBits);
                const unsigned length = digitCount(value);
                if (length < 2 || length > 1u + layout->serialChars ||
                    value / kPowersOfTen[length - 1] != 1) {
                    return false;
                }
                addPadded(id, value - kPowersOfTen[length - 1], length - 1);
                break;
            }
        }
        setKey(id, layout->family);
        return true;
    }

    // Starts the next field: a dot after the one before.
    static char* nextField(EpcIdentity& id) {
        if (id.fieldCount_ > 0) id.body_[id.bodyLength_++] = '.';
        id.fieldOffsets_[id.fieldCount_] = id.bodyLength_;
        return id.body_ + id.bodyLength_;
    }

    static void endField(EpcIdentity& id, std::size_t length) {
        id.fieldLengths_[id.fieldCount_++] = static_cast<std::uint8_t>(length);
        id.bodyLength_ = static_cast<std::uint8_t>(id.bodyLength_ + length);
    }

    static void addPadded(EpcIdentity& id, std::uint64_t value, unsigned digits) {
        writePadded(value, digits, nextField(id));
        endField(id, digits);
    }

    static void addInteger(EpcIdentity& id, std::uint64_t value) {
        endField(id, writeInteger(value, nextField(id)));
    }

    // An alphanumeric field, always the last one: escaped in the body, and kept as it is
    // beside it when the escapes changed it.
    static bool addString(EpcIdentity& id, BitReader& bits, unsigned fieldBits, unsigned maxChars) {
        const int length = readString(bits, fieldBits, maxChars, id.unescaped_);
        if (length < 0) return false;
        id.unescapedLength_ = static_cast<std::uint8_t>(length);
        char* const start = nextField(id);
        const char* end = writeEscaped({id.unescaped_, static_cast<std::size_t>(length)}, start);
        const auto written = static_cast<std::size_t>(end - start);
        id.lastIsEscaped_ = written != static_cast<std::size_t>(length);
        endField(id, written);
        return true;
    }

    // The GS1 key of the families that have one, as the element string carries it.
    static void setKey(EpcIdentity& id, EpcFamily family) {
        const char* company = id.body_ + id.fieldOffsets_[0];
        const std::size_t companyLength = id.fieldLengths_[0];
        const char* reference = id.body_ + id.fieldOffsets_[1];
        const std::size_t referenceLength = id.fieldLengths_[1];
        char* at = id.key_;
        switch (family) {
            case EpcFamily::kSgtin:
            case EpcFamily::kSscc:
                // The indicator or extension digit leads the key, the company prefix follows.
                *at++ = reference[0];
                at = copy(company, companyLength, at);
                at = copy(reference + 1, referenceLength - 1, at);
                break;
            case EpcFamily::kGrai:
                *at++ = '0';
                at = copy(reference, referenceLength, copy(company, companyLength, at));
                break;
            case EpcFamily::kSgln:
            case EpcFamily::kGsrn:
            case EpcFamily::kGdti:
            case EpcFamily::kSgcn:
                at = copy(reference, referenceLength, copy(company, companyLength, at));
                break;
            case EpcFamily::kGiai:
            case EpcFamily::kCpi:
            case EpcFamily::kGid:
                return;
        }
        const auto length = static_cast<std::size_t>(at - id.key_);
        *at = static_cast<char>('0' + checkDigitOfDigits(id.key_, length));
        id.keyLength_ = static_cast<std::uint8_t>(length + 1);
    }

    // A field of at most kKeyPiece characters; the fixed size compiles to two moves. The body
    // has that much room after any field, the key after any piece.
    static constexpr std::size_t kKeyPiece = 16;
    static_assert(1 + 12 + kKeyPiece <= sizeof(EpcIdentity::key_), "a key's pieces fit");
    static char* copy(const char* text, std::size_t length, char* out) {
        std::memcpy(out, text, kKeyPiece);
        return out + length;
    }
};

bool decodeEpc(std::uint16_t pc, const std::uint8_t* epc, std::size_t size, EpcIdentity& identity) {
    return EpcDecoder::decode(pc, epc, size, identity);
}

}  // namespace gs1

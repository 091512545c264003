#include "gs1/epc_decoder.h"

#include "gs1/check_digit.h"
#include "gs1/decimal_digits.h"
#include "gs1/epc_bits.h"
#include "gs1/uri_escape.h"

namespace gs1 {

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

// Writes straight into the identity's fields, which is why it is a friend.
class EpcDecoder {
  public:
    static bool decode(std::uint16_t pc, const std::uint8_t* epc, std::size_t size,
                       EpcIdentity& identity) {
        if (decodeFields(pc, epc, size, identity)) return true;
        identity = EpcIdentity();
        return false;
    }

  private:
    static bool decodeFields(std::uint16_t pc, const std::uint8_t* epc, std::size_t size,
                             EpcIdentity& id) {
        if ((pc & kPcToggleBit) != 0 || size == 0) return false;
        const SchemeLayout* layout = layoutForHeader(epc[0]);
        if (layout == nullptr || size * 8 < layout->bits) return false;
        if (!tailIsZero(epc, size, layout->bits)) return false;

        BitReader bits(epc, layout->bits);
        bits.read(kHeaderBits);
        id.scheme_ = layout->scheme;
        id.keyLength_ = 0;
        if (layout->family == EpcFamily::kGid) {
            setInteger(id, 0, bits.read(kGidManagerBits));
            setInteger(id, 1, bits.read(kGidClassBits));
            setInteger(id, 2, bits.read(kGidSerialBits));
            id.filter_ = 0;
            id.fieldCount_ = 3;
            return true;
        }

        id.filter_ = static_cast<std::uint8_t>(bits.read(kFilterBits));
        const auto partition = static_cast<unsigned>(bits.read(kPartitionBits));
        if (partition >= kPartitionCount) return false;
        const Partition& p = (*layout->partitions)[partition];

        const std::uint64_t company = bits.read(p.companyBits);
        if (!fitsDigits(company, p.companyDigits)) return false;
        writePadded(company, p.companyDigits, fieldText(id, 0));
        id.fieldLengths_[0] = p.companyDigits;

        if (layout->reference == ReferenceCoding::kString) {
            const int length =
                readString(bits, p.referenceBits, p.referenceDigits, fieldText(id, 1));
            if (length < 0) return false;
            id.fieldLengths_[1] = static_cast<std::uint8_t>(length);
        } else {
            const std::uint64_t reference = bits.read(p.referenceBits);
            if (!fitsDigits(reference, p.referenceDigits)) return false;
            if (layout->reference == ReferenceCoding::kPadded) {
                writePadded(reference, p.referenceDigits, fieldText(id, 1));
                id.fieldLengths_[1] = p.referenceDigits;
            } else {
                setInteger(id, 1, reference);
            }
        }

        id.fieldCount_ = 3;
        switch (layout->serial) {
            case SerialCoding::kNone:
                if (bits.read(layout->serialBits) != 0) return false;
                id.fieldCount_ = 2;
                break;
            case SerialCoding::kInteger:
                setInteger(id, 2, bits.read(layout->serialBits));
                break;
            case SerialCoding::kString: {
                const int length =
                    readString(bits, layout->serialBits, layout->serialChars, fieldText(id, 2));
                if (length < 0) return false;
                id.fieldLengths_[2] = static_cast<std::uint8_t>(length);
                break;
            }
            case SerialCoding::kNumericString: {
                // The digits behind a leading 1, which keeps the serial's leading zeros.
                char digits[20];
                const std::size_t length = writeInteger(bits.read(layout->serialBits), digits);
                if (digits[0] != '1' || length < 2 || length > 1u + layout->serialChars) {
                    return false;
                }
                char* out = fieldText(id, 2);
                for (std::size_t i = 1; i < length; ++i) out[i - 1] = digits[i];
                id.fieldLengths_[2] = static_cast<std::uint8_t>(length - 1);
                break;
            }
        }
        setKey(id, layout->family);
        return true;
    }

    static char* fieldText(EpcIdentity& id, std::size_t index) {
        return id.text_ + EpcIdentity::kFieldOffsets[index];
    }

    static void setInteger(EpcIdentity& id, std::size_t index, std::uint64_t value) {
        id.fieldLengths_[index] =
            static_cast<std::uint8_t>(writeInteger(value, fieldText(id, index)));
    }

    // The GS1 key of the families that have one, as the element string carries it.
    static void setKey(EpcIdentity& id, EpcFamily family) {
        const std::string_view company = id.field(0);
        const std::string_view reference = id.field(1);
        char* const key = id.text_ + EpcIdentity::kKeyOffset;
        char* at = key;
        switch (family) {
            case EpcFamily::kSgtin:
            case EpcFamily::kSscc:
                // The indicator or extension digit leads the key, the company prefix follows.
                *at++ = reference[0];
                at = copy(company, at);
                at = copy(reference.substr(1), at);
                break;
            case EpcFamily::kGrai:
                *at++ = '0';
                at = copy(reference, copy(company, at));
                break;
            case EpcFamily::kSgln:
            case EpcFamily::kGsrn:
            case EpcFamily::kGdti:
            case EpcFamily::kSgcn:
                at = copy(reference, copy(company, at));
                break;
            case EpcFamily::kGiai:
            case EpcFamily::kCpi:
            case EpcFamily::kGid:
                return;
        }
        const auto length = static_cast<std::size_t>(at - key);
        *at++ = static_cast<char>('0' + checkDigit({key, length}));
        id.keyLength_ = static_cast<std::uint8_t>(length + 1);
    }

    static char* copy(std::string_view text, char* out) {
        for (char c : text) *out++ = c;
        return out;
    }
};

bool decodeEpc(std::uint16_t pc, const std::uint8_t* epc, std::size_t size, EpcIdentity& identity) {
    return EpcDecoder::decode(pc, epc, size, identity);
}

}  // namespace gs1

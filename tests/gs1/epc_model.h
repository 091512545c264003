// An independent model of the EPC binary encodings for the tests: its own copy of the
// partition tables and field widths, a bit string built one character per bit, and the
// URIs and element strings put together from raw field texts. The library's answers are
// checked against it, so a slip in either shows as a difference.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gs1_model {

// Builds the expected bytes and texts of an EPC from raw fields, without calling the library.
// `makeCase` takes a scheme row and a partition number, writes the fields into a `Bits` string in
// order, and assembles the URIs and the element string from the same texts. `makeGidCase` does
// this for the scheme without partitions. Inputs are not validated: the caller must pass fields
// that fit, or the bytes and the texts will disagree.
struct Partition {
    // A row's index is the partition value written into the EPC. Within one table the company and
    // reference bits add up to a constant, and so do the digits: every SGTIN row has 44 bits and
    // 13 digits.
    int companyBits, companyDigits, referenceBits, referenceDigits;
};
using Partitions = std::array<Partition, 7>;

// `kPadded` has a fixed number of digits with its leading zeros kept, `kInteger` has no leading
// zeros, and `kChars` is 7-bit text. `makeCase` writes the first two alike; the difference matters
// to whoever picks the values.
enum class Reference { kPadded, kInteger, kChars };
// `kDigits` is a digit string whose leading zeros count, so "0" and "00" are different serials.
enum class Serial { kNone, kInteger, kChars, kDigits };

struct Scheme {
    const char* name;
    // Schemes of different lengths share this name, such as sgtin-96 and sgtin-198. It goes into
    // the pure URI and selects the element string format in `makeCase`.
    const char* pure;
    int header;
    int bits;
    Partitions partitions;
    Reference reference;
    Serial serial;
    // For a scheme without a serial this is the number of zero bits that end it: 24 for SSCC and
    // GSRN, 0 for GIAI.
    int serialBits;
    // The most the serial may hold; 0 where its limit is given by bits or there is no serial.
    int serialChars;  // characters or digits
};

inline constexpr Partitions kSgtin = {{{40, 12, 4, 1},
                                       {37, 11, 7, 2},
                                       {34, 10, 10, 3},
                                       {30, 9, 14, 4},
                                       {27, 8, 17, 5},
                                       {24, 7, 20, 6},
                                       {20, 6, 24, 7}}};
inline constexpr Partitions kSscc = {{{40, 12, 18, 5},
                                      {37, 11, 21, 6},
                                      {34, 10, 24, 7},
                                      {30, 9, 28, 8},
                                      {27, 8, 31, 9},
                                      {24, 7, 34, 10},
                                      {20, 6, 38, 11}}};
inline constexpr Partitions kSgln = {{{40, 12, 1, 0},
                                      {37, 11, 4, 1},
                                      {34, 10, 7, 2},
                                      {30, 9, 11, 3},
                                      {27, 8, 14, 4},
                                      {24, 7, 17, 5},
                                      {20, 6, 21, 6}}};
inline constexpr Partitions kGrai = {{{40, 12, 4, 0},
                                      {37, 11, 7, 1},
                                      {34, 10, 10, 2},
                                      {30, 9, 14, 3},
                                      {27, 8, 17, 4},
                                      {24, 7, 20, 5},
                                      {20, 6, 24, 6}}};
// Here the bits are the tighter limit: 42 bits end at 4398046511103, well below thirteen nines.
inline constexpr Partitions kGiai96 = {{{40, 12, 42, 13},
                                        {37, 11, 45, 14},
                                        {34, 10, 48, 15},
                                        {30, 9, 52, 16},
                                        {27, 8, 55, 17},
                                        {24, 7, 58, 18},
                                        {20, 6, 62, 19}}};
// `referenceDigits` counts characters here and may be less than the bits could hold: 18 characters
// take 126 of the 148 bits, and the rest is zero.
inline constexpr Partitions kGiai202 = {{{40, 12, 148, 18},
                                         {37, 11, 151, 19},
                                         {34, 10, 154, 20},
                                         {30, 9, 158, 21},
                                         {27, 8, 161, 22},
                                         {24, 7, 164, 23},
                                         {20, 6, 168, 24}}};
// Here the digits are the tighter limit: 11 bits could hold 2047, but three digits stop at 999.
inline constexpr Partitions kCpi96 = {{{40, 12, 11, 3},
                                       {37, 11, 14, 4},
                                       {34, 10, 17, 5},
                                       {30, 9, 21, 6},
                                       {27, 8, 24, 7},
                                       {24, 7, 27, 8},
                                       {20, 6, 31, 9}}};

// Every scheme with a partition; GID-96 has its own three fields.
inline const std::vector<Scheme>& partitionedSchemes() {
    // Built once, on the first call, so references to its rows stay valid for the rest of the run.
    static const std::vector<Scheme> schemes = {
        {"sgtin-96", "sgtin", 0x30, 96, kSgtin, Reference::kPadded, Serial::kInteger, 38, 0},
        {"sgtin-198", "sgtin", 0x36, 198, kSgtin, Reference::kPadded, Serial::kChars, 140, 20},
        {"sscc-96", "sscc", 0x31, 96, kSscc, Reference::kPadded, Serial::kNone, 24, 0},
        {"sgln-96", "sgln", 0x32, 96, kSgln, Reference::kPadded, Serial::kInteger, 41, 0},
        {"sgln-195", "sgln", 0x39, 195, kSgln, Reference::kPadded, Serial::kChars, 140, 20},
        {"grai-96", "grai", 0x33, 96, kGrai, Reference::kPadded, Serial::kInteger, 38, 0},
        {"grai-170", "grai", 0x37, 170, kGrai, Reference::kPadded, Serial::kChars, 112, 16},
        {"giai-96", "giai", 0x34, 96, kGiai96, Reference::kInteger, Serial::kNone, 0, 0},
        {"giai-202", "giai", 0x38, 202, kGiai202, Reference::kChars, Serial::kNone, 0, 0},
        {"gsrn-96", "gsrn", 0x2D, 96, kSscc, Reference::kPadded, Serial::kNone, 24, 0},
        {"gdti-96", "gdti", 0x2C, 96, kSgln, Reference::kPadded, Serial::kInteger, 41, 0},
        {"gdti-174", "gdti", 0x3E, 174, kSgln, Reference::kPadded, Serial::kChars, 119, 17},
        {"sgcn-96", "sgcn", 0x3F, 96, kSgln, Reference::kPadded, Serial::kDigits, 41, 12},
        {"cpi-96", "cpi", 0x3C, 96, kCpi96, Reference::kInteger, Serial::kInteger, 31, 0},
    };
    return schemes;
}

// The 82 characters of GS1's AI 82 set.
inline constexpr std::string_view kAi82 =
    "!\"%&'()*+,-./0123456789:;<=>?ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";

// One pass over the raw text, so the '%' of an escape just written is never escaped again. Digits
// pass unchanged, which lets `makeCase` use it for numeric serials too.
inline std::string escaped(std::string_view raw) {
    std::string uri;
    for (char c : raw) {
        switch (c) {
            case '"':
                uri += "%22";
                break;
            case '%':
                uri += "%25";
                break;
            case '&':
                uri += "%26";
                break;
            case '/':
                uri += "%2F";
                break;
            case '<':
                uri += "%3C";
                break;
            case '>':
                uri += "%3E";
                break;
            case '?':
                uri += "%3F";
                break;
            default:
                uri += c;
        }
    }
    return uri;
}

inline int checkDigit(std::string_view digits) {
    int sum = 0;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // Weighting from the right makes the last digit count three times whatever the length, so
        // one function serves GTIN, SSCC and the rest. For 8061414112345 the weighted sum is 102.
        const int weight = i % 2 == 0 ? 3 : 1;  // counted from the right
        sum += weight * (digits[digits.size() - 1 - i] - '0');
    }
    // 102 leaves 2, so the digit is 8. The outer remainder turns 10 into 0 when the sum is already
    // a multiple of ten.
    return (10 - sum % 10) % 10;
}

inline std::string withCheckDigit(const std::string& digits) {
    return digits + static_cast<char>('0' + checkDigit(digits));
}

// Bits as '0' and '1' characters, most significant first.
class Bits {
  public:
    Bits& add(std::uint64_t value, int count) {
        // Only the low `count` bits are written and higher ones are dropped silently; 5 in 4 bits
        // becomes "0101". A count of 0 adds nothing.
        for (int i = count - 1; i >= 0; --i) bits_ += ((value >> i) & 1) != 0 ? '1' : '0';
        return *this;
    }
    // 7 bits a character, then zeros to `count` bits.
    Bits& addChars(std::string_view text, int count) {
        // The padding must be measured from the start of this field, not of the whole string.
        const std::size_t start = bits_.size();
        for (char c : text) add(static_cast<unsigned char>(c), 7);
        // The text must fit, at most `count` / 7 characters, because this subtraction is unsigned.
        // A text that fills the field exactly gets no zeros.
        bits_.append(static_cast<std::size_t>(count) - (bits_.size() - start), '0');
        return *this;
    }
    std::size_t size() const { return bits_.size(); }
    // Zero-padded to whole 16-bit words.
    std::vector<std::uint8_t> bytes() const {
        std::string padded = bits_;
        // The outer remainder keeps a whole number of words unchanged: 96 bits gain none, while
        // 198 gain 10 and become 208, or 26 bytes.
        padded.append((16 - padded.size() % 16) % 16, '0');
        std::vector<std::uint8_t> out(padded.size() / 8);
        for (std::size_t i = 0; i < padded.size(); ++i) {
            // The bytes start at zero, so only ones are written, from the top bit down: bit 10 is
            // 0x20 in byte 1.
            if (padded[i] == '1')
                out[i / 8] = static_cast<std::uint8_t>(out[i / 8] | 0x80 >> (i % 8));
        }
        return out;
    }

  private:
    std::string bits_;
};

// An empty text gives 0, which the zero-digit references of partition 0 rely on. The text must be
// digits only and its value must fit 64 bits.
inline std::uint64_t valueOf(std::string_view digits) {
    std::uint64_t value = 0;
    for (char c : digits) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    return value;
}

// One identity with everything the library should make of it.
struct Case {
    // Texts that do not apply stay empty: `gtin` is filled for SGTIN only.
    std::string tagUri, pureUri, elementString, companyPrefix, gtin;
    std::vector<std::uint8_t> bytes;
};

// `reference` and `serial` raw (unescaped); `serial` unused by schemes without one.
inline Case makeCase(const Scheme& s, int partition, int filter, const std::string& company,
                     const std::string& reference, const std::string& serial) {
    const Partition& p = s.partitions[static_cast<std::size_t>(partition)];
    Case c;
    Bits bits;
    // Header, filter and partition take 14 bits in every partitioned scheme, and the company
    // prefix follows them.
    bits.add(static_cast<std::uint64_t>(s.header), 8).add(static_cast<std::uint64_t>(filter), 3);
    bits.add(static_cast<std::uint64_t>(partition), 3).add(valueOf(company), p.companyBits);
    if (s.reference == Reference::kChars) {
        bits.addChars(reference, p.referenceBits);
    } else {
        bits.add(valueOf(reference), p.referenceBits);
    }
    switch (s.serial) {
        case Serial::kNone:
            bits.add(0, s.serialBits);
            break;
        case Serial::kInteger:
            bits.add(valueOf(serial), s.serialBits);
            break;
        case Serial::kChars:
            bits.addChars(serial, s.serialBits);
            break;
        case Serial::kDigits:
            // The leading 1 preserves zeros: "0" is stored as 10 and "00" as 100. Twelve digits
            // give at most 1999999999999, which is still below 2^41.
            bits.add(valueOf("1" + serial), s.serialBits);
            break;
    }
    c.bytes = bits.bytes();

    // The digit texts are used as given, not rebuilt from their values, so leading zeros survive
    // in the URIs.
    std::string body =
        company + "." + (s.reference == Reference::kChars ? escaped(reference) : reference);
    // Schemes without a serial get no trailing dot.
    if (s.serial != Serial::kNone) body += "." + escaped(serial);
    c.tagUri = std::string("urn:epc:tag:") + s.name + ":" + std::to_string(filter) + "." + body;
    // The pure URI has the same body but leaves out the filter, which is not part of the identity.
    c.pureUri = std::string("urn:epc:id:") + s.pure + ":" + body;
    c.companyPrefix = company;

    const std::string pure = s.pure;
    if (pure == "sgtin") {
        // The first reference digit moves in front of the company prefix: 0614141 and 812345 give
        // 8 0614141 12345, then check digit 8.
        c.gtin = withCheckDigit(reference.substr(0, 1) + company + reference.substr(1));
        c.elementString = "(01)" + c.gtin + "(21)" + serial;
    } else if (pure == "sscc") {
        c.elementString =
            "(00)" + withCheckDigit(reference.substr(0, 1) + company + reference.substr(1));
    } else if (pure == "sgln") {
        c.elementString = "(414)" + withCheckDigit(company + reference);
        // The serial "0" stands for no extension, so (254) is left out; the URIs still show it.
        if (serial != "0") c.elementString += "(254)" + serial;
    } else if (pure == "grai") {
        // The 0 after (8003) is a fixed filler digit, not part of the check digit calculation.
        c.elementString = "(8003)0" + withCheckDigit(company + reference) + serial;
    } else if (pure == "giai") {
        c.elementString = "(8004)" + company + reference;
    } else if (pure == "gsrn") {
        // Although GSRN shares SSCC's partition table, its first reference digit stays where it
        // is.
        c.elementString = "(8018)" + withCheckDigit(company + reference);
    } else if (pure == "gdti") {
        c.elementString = "(253)" + withCheckDigit(company + reference) + serial;
    } else if (pure == "sgcn") {
        c.elementString = "(255)" + withCheckDigit(company + reference) + serial;
    } else if (pure == "cpi") {
        c.elementString = "(8010)" + company + reference + "(8011)" + serial;
    }
    return c;
}

// Each value must fit its field (28, 24 and 36 bits): the bytes would lose the excess while the
// URIs showed it. There is no filter, and the company prefix, GTIN and element string stay empty.
inline Case makeGidCase(std::uint64_t manager, std::uint64_t objectClass, std::uint64_t serial) {
    Case c;
    c.bytes = Bits().add(0x35, 8).add(manager, 28).add(objectClass, 24).add(serial, 36).bytes();
    const std::string body =
        std::to_string(manager) + "." + std::to_string(objectClass) + "." + std::to_string(serial);
    c.tagUri = "urn:epc:tag:gid-96:" + body;
    c.pureUri = "urn:epc:id:gid:" + body;
    return c;
}

inline std::string hexOf(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    for (std::uint8_t b : bytes) {
        hex += kDigits[b >> 4];
        hex += kDigits[b & 0xF];
    }
    return hex;
}

inline std::vector<std::uint8_t> bytesOf(std::string_view hex) {
    std::vector<std::uint8_t> bytes;
    // Takes two digits at a time; an odd last digit is ignored.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return bytes;
}

}  // namespace gs1_model

// EPCs that are not exactly a valid encoding, one rule each. Every row pairs the broken EPC
// with a twin that differs only where the rule is broken and does decode, so that the row
// shows that rule and no other.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "decoded_texts.h"
#include "epc_model.h"
#include "gs1/epc_decoder.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using gs1_model::Bits;

// One rule with its two EPCs. Each side has its own PC word, because for the toggle bit rows the
// bytes are the same and only the PC differs.
struct Row {
    std::string rule;
    std::uint16_t pc;
    Bytes broken;
    std::uint16_t twinPc;
    Bytes twin;
};

// 96 bits that fill exactly 12 bytes, so anything appended lies outside the scheme and cutting one
// byte already loses serial bits.
const Bytes kSgtin96 = gs1_model::bytesOf("3074257BF7194E4000001A85");

// filter 3, partition 5, company prefix 0614141: the front of most rows.
Bits front(int header) {
    // These fields take 8 + 3 + 3 + 24 = 38 bits. Callers append the rest, and the widths they add
    // must sum to the scheme's length or the later fields shift.
    return Bits().add(static_cast<std::uint64_t>(header), 8).add(3, 3).add(5, 3).add(614141, 24);
}

// The serial is passed as a std::string so that it can hold a zero character in its middle, as the
// row with a character after the terminator needs.
Bytes sgtin198(const std::string& serial) {
    return front(0x36).add(712345, 20).addChars(serial, 140).bytes();
}

// Bits count from 0 at the top of the first byte, as in the layout: bit 197 is byte 24, mask 0x80
// >> 5 = 0x04. The bit is only ever set, so the twin must have it clear, and the bytes must
// already reach that far. The parameter is a copy, which leaves the caller's bytes unchanged.
Bytes withBit(Bytes bytes, std::size_t bit) {
    bytes[bit / 8] = static_cast<std::uint8_t>(bytes[bit / 8] | 0x80 >> (bit % 8));
    return bytes;
}

// Cuts from the end or appends zero bytes: size 11 drops the last byte of a 96-bit EPC, size 14
// adds 16 zero bits after it.
Bytes resized(Bytes bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
}

std::vector<Row> rows() {
    // A number that is too large for its digits still fits its bit field, so the digit rule alone
    // refuses it: 1000000 has 7 digits but is below 2^20 = 1048576, and 2000000000000 is below
    // 2^41 = 2199023255552. A new row must keep to this, or the value would spill out of its field
    // and break something else as well.
    std::vector<Row> rows = {
        {"toggle bit set: an ISO AFI follows", 0x3100, kSgtin96, 0x3000, kSgtin96},
        {"toggle bit set among every other PC bit", 0xFFFF, kSgtin96, 0xFEFF, kSgtin96},
        {"no EPC bytes", 0x0000, {}, 0x3000, kSgtin96},
        {"header 0x00", 0x3000, gs1_model::bytesOf("0074257BF7194E4000001A85"), 0x3000, kSgtin96},
        {"header 0x3A, a scheme not decoded here", 0x3000,
         gs1_model::bytesOf("3A74257BF7194E4000001A85"), 0x3000, kSgtin96},
        {"header 0xFF", 0x3000, gs1_model::bytesOf("FF74257BF7194E4000001A85"), 0x3000, kSgtin96},
        // Company prefix 10^7 needs 8 digits, where partition 5 gives 7.
        {"company prefix beyond its digits", 0x3000,
         Bits().add(0x30, 8).add(3, 3).add(5, 3).add(10000000, 24).add(1, 20).add(1, 38).bytes(),
         0x3000,
         Bits().add(0x30, 8).add(3, 3).add(5, 3).add(9999999, 24).add(1, 20).add(1, 38).bytes()},
        {"12-digit company prefix beyond its digits", 0x3000,
         Bits()
             .add(0x31, 8)
             .add(0, 3)
             .add(0, 3)
             .add(1000000000000, 40)
             .add(0, 18)
             .add(0, 24)
             .bytes(),
         0x3000,
         Bits()
             .add(0x31, 8)
             .add(0, 3)
             .add(0, 3)
             .add(999999999999, 40)
             .add(0, 18)
             .add(0, 24)
             .bytes()},
        {"item reference beyond its digits", 0x3000,
         front(0x30).add(1000000, 20).add(6789, 38).bytes(), 0x3000,
         front(0x30).add(999999, 20).add(6789, 38).bytes()},
        {"serial reference beyond its digits", 0x3000,
         front(0x31).add(10000000000, 34).add(0, 24).bytes(), 0x3000,
         front(0x31).add(9999999999, 34).add(0, 24).bytes()},
        {"location reference with a 12-digit company prefix", 0x3000,
         Bits().add(0x32, 8).add(3, 3).add(0, 3).add(1, 40).add(1, 1).add(0, 41).bytes(), 0x3000,
         Bits().add(0x32, 8).add(3, 3).add(0, 3).add(1, 40).add(0, 1).add(0, 41).bytes()},
        {"asset type with a 12-digit company prefix", 0x3000,
         Bits().add(0x33, 8).add(3, 3).add(0, 3).add(1, 40).add(1, 4).add(0, 38).bytes(), 0x3000,
         Bits().add(0x33, 8).add(3, 3).add(0, 3).add(1, 40).add(0, 4).add(0, 38).bytes()},
        {"document type beyond its one digit", 0x3000,
         Bits().add(0x2C, 8).add(3, 3).add(1, 3).add(1, 37).add(10, 4).add(0, 41).bytes(), 0x3000,
         Bits().add(0x2C, 8).add(3, 3).add(1, 3).add(1, 37).add(9, 4).add(0, 41).bytes()},
        {"component/part reference beyond its 3 digits", 0x3000,
         Bits().add(0x3C, 8).add(3, 3).add(0, 3).add(1, 40).add(1000, 11).add(0, 31).bytes(),
         0x3000,
         Bits().add(0x3C, 8).add(3, 3).add(0, 3).add(1, 40).add(999, 11).add(0, 31).bytes()},
        {"SSCC reserved bits not zero", 0x3000, front(0x31).add(1, 34).add(1, 24).bytes(), 0x3000,
         front(0x31).add(1, 34).add(0, 24).bytes()},
        {"GSRN reserved bits not zero", 0x3000, front(0x2D).add(1, 34).add(0x800000, 24).bytes(),
         0x3000, front(0x2D).add(1, 34).add(0, 24).bytes()},
        {"SGCN serial component without its leading 1", 0x3000,
         front(0x3F).add(67890, 17).add(4711, 41).bytes(), 0x3000,
         front(0x3F).add(67890, 17).add(104711, 41).bytes()},
        {"SGCN serial component of no digits", 0x3000,
         front(0x3F).add(67890, 17).add(1, 41).bytes(), 0x3000,
         front(0x3F).add(67890, 17).add(10, 41).bytes()},
        {"SGCN serial component zero", 0x3000, front(0x3F).add(67890, 17).add(0, 41).bytes(),
         0x3000, front(0x3F).add(67890, 17).add(10, 41).bytes()},
        {"SGCN serial component led by a 2", 0x3000,
         front(0x3F).add(67890, 17).add(2000000000000, 41).bytes(), 0x3000,
         front(0x3F).add(67890, 17).add(1999999999999, 41).bytes()},
        {"serial character outside AI 82", 0x6800, sgtin198("a#b"), 0x6800, sgtin198("a!b")},
        {"serial character 0x7F", 0x6800, sgtin198("a\x7F"), 0x6800, sgtin198("a_")},
        {"asset reference character outside AI 82", 0x6800,
         front(0x38).addChars("AB@", 164).bytes(), 0x6800,
         front(0x38).addChars("ABC", 164).bytes()},
        {"character after the terminator", 0x6800, sgtin198(std::string("ab\0c", 4)), 0x6800,
         sgtin198("ab")},
        // The serial field ends at bit 8 + 3 + 3 + 44 + 140 = 198.
        {"bit set in the serial's last bit", 0x6800, withBit(sgtin198("ab"), 197), 0x6800,
         sgtin198("ab")},
        {"empty serial", 0x6800, sgtin198(""), 0x6800, sgtin198("0")},
        {"empty extension", 0x6800, front(0x39).add(12345, 17).addChars("", 140).bytes(), 0x6800,
         front(0x39).add(12345, 17).addChars("0", 140).bytes()},
        {"empty asset reference", 0x6800, front(0x38).addChars("", 164).bytes(), 0x6800,
         front(0x38).addChars("0", 164).bytes()},
        // A 12-digit company prefix leaves 18 characters, though 148 bits hold 21.
        {"asset reference longer than its partition allows", 0x6800,
         Bits()
             .add(0x38, 8)
             .add(0, 3)
             .add(0, 3)
             .add(1, 40)
             .addChars(std::string(19, 'A'), 148)
             .bytes(),
         0x6800,
         Bits()
             .add(0x38, 8)
             .add(0, 3)
             .add(0, 3)
             .add(1, 40)
             .addChars(std::string(18, 'A'), 148)
             .bytes()},
        {"too few bytes for 96 bits", 0x3000, resized(kSgtin96, 11), 0x3000, kSgtin96},
        {"the header alone", 0x0800, resized(kSgtin96, 1), 0x3000, kSgtin96},
        // 198 bits fit 25 bytes; the 26th only pads to a whole word.
        {"too few bytes for 198 bits", 0x6800, resized(sgtin198("ab"), 24), 0x6800,
         resized(sgtin198("ab"), 25)},
        {"too few bytes for 202 bits", 0x6800, resized(front(0x38).addChars("1", 164).bytes(), 25),
         0x6800, front(0x38).addChars("1", 164).bytes()},
        {"too few bytes for a GID-96", 0x3000, resized(gs1_model::makeGidCase(1, 2, 3).bytes, 11),
         0x3000, gs1_model::makeGidCase(1, 2, 3).bytes},
        {"bit set after 96 bits", 0x3800, withBit(resized(kSgtin96, 14), 111), 0x3800,
         resized(kSgtin96, 14)},
        {"bit set right after 96 bits", 0x3800, withBit(resized(kSgtin96, 14), 96), 0x3800,
         resized(kSgtin96, 14)},
        {"bit set in the padding after 198 bits", 0x6800, withBit(sgtin198("ab"), 198), 0x6800,
         sgtin198("ab")},
        {"bit set in the padding after 174 bits", 0x5800,
         withBit(front(0x3E).add(12345, 17).addChars("a", 119).bytes(), 175), 0x5800,
         front(0x3E).add(12345, 17).addChars("a", 119).bytes()},
    };
    // Partition 7, which every table leaves invalid, in every scheme that has one.
    for (const gs1_model::Scheme& s : gs1_model::partitionedSchemes()) {
        // A scheme without a serial gets an empty one, and the others the shortest that is valid.
        const std::string serial = s.serial == gs1_model::Serial::kNone ? "" : "1";
        // Partition 0 goes with the 12-digit company prefix, which in some schemes leaves no digit
        // for the reference. The reference must then be empty, or the twin itself would be
        // invalid.
        const std::string reference = s.partitions[0].referenceDigits == 0 ? "" : "1";
        Bytes twin = gs1_model::makeCase(s, 0, 0, "000000000001", reference, serial).bytes;
        Bytes broken = twin;
        // Byte 1 holds the filter in bits 8 to 10, the partition in bits 11 to 13 and the start of
        // the company prefix in the last two. The twin's partition is 0, so setting 0x1C makes it
        // 7 and leaves its neighbours alone.
        broken[1] |= 0x1C;  // bits 11 to 13
        // PC 0 serves for every scheme, since the length in the PC word is not consulted.
        rows.push_back({std::string("partition 7 in ") + s.name, 0, broken, 0, twin});
    }
    return rows;
}

TEST(Gs1NotDecodable, EachRuleAgainstItsValidTwin) {
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.rule);
        gs1::EpcIdentity identity;
        // The twin goes first, for two reasons: it proves the row is otherwise valid, and it fills
        // the identity, so that the failed decode below has something to clear. An invalid twin
        // ends the whole test, while a broken EPC that decodes is reported and the next row still
        // runs.
        ASSERT_TRUE(gs1::decodeEpc(row.twinPc, row.twin.data(), row.twin.size(), identity));
        ASSERT_FALSE(identity.empty());
        // Only the bytes given: a copy on the heap of exactly their size lets the address
        // sanitizer see any read beyond them.
        const std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[row.broken.size()]);
        // For the row without bytes this copies nothing, and the decoder gets a non-null pointer
        // with size 0.
        std::copy(row.broken.begin(), row.broken.end(), exact.get());
        EXPECT_FALSE(gs1::decodeEpc(row.pc, exact.get(), row.broken.size(), identity));
        // A failed decode leaves nothing of the identity it overwrote.
        EXPECT_TRUE(identity.empty());
        // The three calls append to one string, so a single character from any of them fails the
        // comparison.
        std::string texts;
        identity.appendTagUri(texts);
        identity.appendPureUri(texts);
        identity.appendElementString(texts);
        EXPECT_EQ(texts, "");
        EXPECT_EQ(identity.companyPrefix(), "");
        EXPECT_EQ(identity.gtin(), "");
    }
}

// The toggle bit is 0x0100, and it is clear in every value here. 0xFEFF sets all the other bits,
// while 0x0000 and 0xF800 claim 0 and 31 words for the same 12 bytes.
TEST(Gs1PcWord, OnlyTheToggleBitMatters) {
    // The length field is not consulted: the bytes are the length. Neither are UMI, XI nor
    // the attribute bits.
    for (const std::uint16_t pc : {0x0000, 0x3000, 0x0800, 0xF800, 0x30FF, 0x3600, 0xFEFF}) {
        SCOPED_TRACE(pc);
        EXPECT_TRUE(decodedTexts(pc, kSgtin96).decoded);
    }
}

// The count of 16-bit words sits in the top five bits: 13 bytes round up to 7 words, and 7 << 11 =
// 0x3800. 62 bytes make 31 words, the most that five bits can hold, giving 0xF800.
TEST(Gs1PcWord, LengthInWordsRoundedUp) {
    struct Case {
        std::size_t bytes;
        std::uint16_t pc;
    };
    for (const Case c : {Case{0, 0x0000}, Case{1, 0x0800}, Case{2, 0x0800}, Case{12, 0x3000},
                         Case{13, 0x3800}, Case{22, 0x5800}, Case{26, 0x6800}, Case{62, 0xF800}}) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(gs1::pcWordFor(c.bytes), c.pc);
    }
}

TEST(Gs1Decode, ZerosAfterTheSchemeAreAllowed) {
    // A reader reports a 128-bit EPC bank whose tag holds a 96-bit EPC.
    const DecodedTexts t = decodedTexts(0x4000, resized(kSgtin96, 16));
    ASSERT_TRUE(t.decoded);
    EXPECT_EQ(t.tagUri, "urn:epc:tag:sgtin-96:3.0614141.812345.6789");
}

}  // namespace

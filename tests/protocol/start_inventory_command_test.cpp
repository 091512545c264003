// The start-inventory command both programs send, byte for byte.
#include "protocol/start_inventory_command.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol/hex_codec.h"

namespace {

// The text compare is case-sensitive: the fixed bytes, such as 7E, B0 and 0D, are expected in
// upper case, while the mask, run time and count limit are in lower case.
TEST(StartInventoryCommand, LaysOutTheTwelveBytes) {
    struct Case {
        bool tid;
        bool option;
        std::int32_t mask;
        std::int32_t runTime;
        std::int32_t countLimit;
        // One two-digit byte per comma: the fourth is B0 with a TID and C0 without, the fifth is
        // the option, the sixth the mask, and then come run time and count limit, two bytes each
        // with the high byte first.
        const char* expected;
    };
    // Run time 300 is 0x012c and gives 01,2c, while 65536 has nothing left in its low sixteen bits
    // and gives 00,00. Negative values keep a high byte of 00: -5 gives 00,fb, where a
    // sign-extending shift would give ff,fb.
    const Case cases[] = {
        {true, false, 0x01, 10, 0, "7E,61,66,B0,00,01,00,0a,00,00,0D,0A"},
        {false, false, 0x80, 30, 0, "7E,61,66,C0,00,80,00,1e,00,00,0D,0A"},
        {false, false, 0xff, 300, 0, "7E,61,66,C0,00,ff,01,2c,00,00,0D,0A"},
        {true, false, 0x00, 65536, 0, "7E,61,66,B0,00,00,00,00,00,00,0D,0A"},
        {false, false, 0x01, -5, 0, "7E,61,66,C0,00,01,00,fb,00,00,0D,0A"},
        {false, false, 0x01, -1, 0, "7E,61,66,C0,00,01,00,ff,00,00,0D,0A"},
        {false, false, 0x01, 0, 0, "7E,61,66,C0,00,01,00,00,00,00,0D,0A"},
        {false, false, 0x01, 255, 256, "7E,61,66,C0,00,01,00,ff,01,00,0D,0A"},
        {true, true, 0x03, 65535, 300, "7E,61,66,B0,01,03,ff,ff,01,2c,0D,0A"},
        // The whole two-byte range of the run time, which the logger uses up to 65535.
        {false, false, 0x01, 256, 0, "7E,61,66,C0,00,01,01,00,00,00,0D,0A"},
        {false, false, 0x01, 4660, 0, "7E,61,66,C0,00,01,12,34,00,00,0D,0A"},
        {false, false, 0x01, 65280, 0, "7E,61,66,C0,00,01,ff,00,00,00,0D,0A"},
        {false, false, 0x01, 65534, 65535, "7E,61,66,C0,00,01,ff,fe,ff,ff,0D,0A"},
        {false, true, 0x0f, 0, -2, "7E,61,66,C0,01,0f,00,00,00,fe,0D,0A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        const std::string hex =
            buildStartInventoryCommand(c.tid, c.option, c.mask, c.runTime, c.countLimit);
        EXPECT_EQ(hex, c.expected);
        const auto bytes = HexstringToByteGroup(hex);
        // An assertion, since the size below is read through the optional.
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ(bytes->size(), 12u);
    }
}

TEST(StartInventoryCommand, ConvertsToTheBytesOfTheExample) {
    const auto bytes = HexstringToByteGroup(buildStartInventoryCommand(true, false, 1, 10, 0));
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes,
              (ByteGroup{0x7E, 0x61, 0x66, 0xB0, 0x00, 0x01, 0x00, 0x0A, 0x00, 0x00, 0x0D, 0x0A}));
}

}  // namespace

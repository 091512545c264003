/*
 * Table-driven checks of the pure helpers behind the operator's prompts and the run's time limit:
 * number and antenna parsing, the wait for the stop key, the overtime decision and the
 * elapsed-time text. Times are passed in as values and input comes from string streams, so nothing
 * here sleeps or needs a reader. Each loop traces its row, so a failure names the input that
 * caused it.
 */
#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>

#include "demo/operator_input.h"
#include "demo/run_limit.h"
#include "protocol/hex_codec.h"

namespace {

TEST(OperatorNumber, ReadsASignedDecimalPrefix) {
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
    struct Case {
        const char* word;
        std::int32_t expected;
    };
    // Parsing stops at the first character that does not fit, so "12.5" gives 12 and "0x10" gives
    // 0. A value outside 32 bits gives 0 instead of being clamped: 2147483647 is kept, 2147483648
    // is not.
    const Case cases[] = {
        {"abc", 0},
        {"30s", 30},
        {"300", 300},
        {"65536", 65536},
        {"-5", -5},
        {"+7", 7},
        {"007", 7},
        {"12.5", 12},
        {"0x10", 0},
        {"-0", 0},
        {"", 0},
        {"-", 0},
        {"+", 0},
        {"--5", 0},
        {"+-5", 0},
        {"s30", 0},
        {"2147483647", kMax},
        {"2147483648", 0},
        {"-2147483648", kMin},
        {"-2147483649", 0},
        {"99999999999999999999999", 0},
        {"-99999999999999999999999", 0},
        {"4294967301", 0},  // would wrap to 5 in 32 bits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(parseOperatorNumber(c.word), c.expected);
    }
}

TEST(AntennaString, AcceptsEightZerosAndOnesAndMapsTheFirstToBitZero) {
    struct Case {
        const char* word;
        bool valid;
        std::int32_t mask;
    };
    // The leftmost character is bit 0, so "10100001" sets bits 0, 2 and 7: 1 + 4 + 128 = 0x85. The
    // -1 in the invalid rows is never compared, as the mask is only asked for when the word is
    // valid.
    const Case cases[] = {
        {"10000000", true, 0x01}, {"00000001", true, 0x80}, {"11111111", true, 0xff},
        {"00000000", true, 0x00}, {"01000000", true, 0x02}, {"10100001", true, 0x85},
        {"1000000", false, -1},   {"100000000", false, -1}, {"10000002", false, -1},
        {"1000a000", false, -1},  {"", false, -1},          {"1000 000", false, -1},
        {"1O000000", false, -1},  // letter O, not a zero
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(isAntennaString(c.word), c.valid);
        if (c.valid) {
            EXPECT_EQ(antennaMask(c.word), c.mask);
        }
    }
}

TEST(WaitForStopKey, EndsAtTheFirstSAndLeavesTheRestUnread) {
    struct Case {
        const char* input;
        bool stopped;
        const char* rest;
    };
    // Either case of the letter stops the wait, and other characters before it are consumed: "abcS
    // x" leaves " x". Input that ends without the letter returns false with nothing left.
    const Case cases[] = {
        {"s3", true, "3"},   {"yes\n", true, "\n"}, {"abcS x", true, " x"}, {" \n\t s", true, ""},
        {"\nss", true, "s"}, {"abc", false, ""},    {"", false, ""},        {"xyz\n", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        std::istringstream in(c.input);
        EXPECT_EQ(waitForStopKey(in), c.stopped);
        in.clear();
        const std::string rest{std::istreambuf_iterator<char>(in), {}};
        EXPECT_EQ(rest, c.rest);
    }
}

TEST(Overtime, StopsOnlyWhenTheElapsedTimeIsStrictlyGreater) {
    struct Case {
        std::int32_t limit;
        timeval start;
        timeval now;
        bool stop;
        double elapsed;
    };
    // A limit of 0 means not armed and reports 0.0 however much time has passed, while a negative
    // limit is exceeded at once, even at 0.0 elapsed. Microseconds can borrow from the seconds:
    // 100.9 to 103.1 is 3 s - 0.8 s = 2.2 s, which is over a limit of 2.
    const Case cases[] = {
        {0, {100, 0}, {100000, 0}, false, 0.0},  // not armed
        {2, {100, 0}, {102, 0}, false, 2.0},
        {2, {100, 0}, {102, 1}, true, 2.000001},
        {2, {100, 900000}, {103, 100000}, true, 2.2},
        {10, {100, 500000}, {110, 400000}, false, 9.9},
        {5, {100, 999999}, {106, 0}, true, 5.000001},
        {-5, {100, 0}, {100, 0}, true, 0.0},
        {-1, {100, 0}, {100, 300000}, true, 0.3},
        {65536, {0, 0}, {65536, 0}, false, 65536.0},
        {65536, {0, 0}, {65536, 1}, true, 65536.000001},
        {1, {1700000000, 0}, {1700000001, 500000}, true, 1.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.limit << " at " << c.now.tv_sec << "." << c.now.tv_usec);
        const OvertimeDecision decision = decideOvertime(c.limit, c.start, c.now);
        EXPECT_EQ(decision.stop, c.stop);
        // Compares within a few units in the last place, since fractions such as 2.2 have no exact
        // binary form.
        EXPECT_DOUBLE_EQ(decision.elapsed, c.elapsed);
    }
}

TEST(Overtime, ElapsedTimePrintsAsAStreamPrintsADouble) {
    // A stream's default is six significant digits, so 2.000001 prints as 2 and 1234567.0 switches
    // to exponent form, 1.23457e+06.
    const double values[] = {10.0004,    2.000001, 2.2,       0.5,          0.0,
                             3.14159265, 123456.7, 1234567.0, 65536.000001, 0.000012345};
    for (double value : values) {
        std::ostringstream stream;
        stream << value;
        SCOPED_TRACE(stream.str());
        EXPECT_EQ(formatElapsed(value), stream.str());
    }
    // The loop only shows that two formattings agree; this literal pins the text itself.
    EXPECT_EQ(formatElapsed(10.0004), "10.0004");
}

}  // namespace

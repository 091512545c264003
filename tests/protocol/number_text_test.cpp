// The printer writes RSSI, phase and frequency without printf; these tests hold its texts
// to printf's "%.6g" of the same doubles, over every phase byte, every RSSI text of a wide
// alphabet and a wide spread of frequencies.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/message_printer.h"
#include "tests/protocol/test_bytes.h"

namespace {

std::string printfText(double value) {
    char text[64];
    std::snprintf(text, sizeof(text), "%.6g", value);
    return text;
}

class NumberTexts : public ::testing::Test {
  protected:
    // The text behind `label` in the first line printed for the frame, or a note why none.
    std::string printed(const TagFields& fields, const std::string& label) {
        const std::string frame = fields.frame();
        // A CR LF inside the fields would cut the frame; such cases test nothing here.
        if (frame.find("\r\n") != std::string::npos) return skipped;
        std::ostringstream out;
        printMessage(frame + "\r\n", out, counters_);
        const std::string text = out.str();
        const auto start = text.find(label);
        if (start == std::string::npos) return "<no " + label + ">";
        const auto from = start + label.size();
        return text.substr(from, text.find_first_of("\t\n", from) - from);
    }

    const std::string skipped = "<skipped>";
    std::atomic<std::int32_t> inventory_{0};
    std::atomic<std::int32_t> overRC_{0};
    std::atomic<bool> needStop_{false};
    InventoryCounters counters_{inventory_, overRC_, needStop_};
};

TEST_F(NumberTexts, EveryPhaseByte) {
    for (int b = 0; b < 256; ++b) {
        SCOPED_TRACE(b);
        TagFields f;
        f.phase = static_cast<std::uint8_t>(b);
        const std::string text = printed(f, "\tPHASE : ");
        if (text != skipped) {
            EXPECT_EQ(text, printfText(b / 128.0 * 360.0));
        }
    }
}

TEST_F(NumberTexts, Frequencies) {
    std::vector<std::int64_t> values = {
        0,         1,          -1,         5,          -500,           902750,   927750,
        999999,    1000000,    1234565,    1234567,    -1234567,       99999900, 999999000,
        999999999, 1000000000, -999999000, 2147483647, -2147483647 - 1};
    std::mt19937 random(7);
    std::uniform_int_distribution<std::int64_t> any(-2147483648LL, 2147483647LL);
    std::uniform_int_distribution<std::int64_t> channel(860000, 960000);
    for (int i = 0; i < 3000; ++i) {
        values.push_back(any(random));
        values.push_back(channel(random));
        // Six and seven significant digits, and values near a power of ten.
        values.push_back(channel(random) * 10 + i % 10);
        values.push_back(any(random) / 1000 * 1000);
        values.push_back(static_cast<std::int64_t>(std::pow(10, i % 10)) + i % 3 - 1);
    }
    for (const std::int64_t value : values) {
        SCOPED_TRACE(value);
        const auto bits = static_cast<std::uint32_t>(value);
        TagFields f;
        f.frequency = {static_cast<char>(bits >> 24), static_cast<char>(bits >> 16),
                       static_cast<char>(bits >> 8), static_cast<char>(bits)};
        const std::string text = printed(f, "\tFREQUENCY : ");
        if (text != skipped) {
            EXPECT_EQ(text, printfText(static_cast<std::int32_t>(bits) / 1000.0));
        }
    }
}

TEST_F(NumberTexts, EveryRssiTextOfAWideAlphabet) {
    const std::string alphabet = " +-.0123456789eExXaAnNiIfF\t";
    for (char a : alphabet) {
        for (char b : alphabet) {
            for (char c : alphabet) {
                const std::string chars = {a, b, c};
                SCOPED_TRACE(chars);
                char* end = nullptr;
                const double value = std::strtod(chars.c_str(), &end);
                TagFields f;
                f.rssi = chars;
                const std::string text = printed(f, "\tRSSI : ");
                if (text != skipped) {
                    EXPECT_EQ(text, end == chars.c_str() ? kNoRssi : printfText(value));
                }
            }
        }
    }
}

}  // namespace

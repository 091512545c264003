// The digits the console prints for numbers, written into a caller's buffer without printf,
// so that every program writes a reader's numbers exactly as the console shows them. The
// common cases are inline: these run several times for every tag report printed or logged.
#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

// Room for the longest text any of these functions writes.
constexpr std::size_t kNumberTextSize = 32;
using NumberText = char[kNumberTextSize];

namespace number_text_detail {

std::size_t formatNonInteger(double value, NumberText& text);

// A phase byte has 256 values, so their texts are made once.
struct PhaseTexts {
    NumberText text[256];
    std::size_t length[256];
};
const PhaseTexts& phaseTexts();

}  // namespace number_text_detail

// The text of "%.6g", which is what a stream prints for a double by default; the length.
// snprintf was most of the printer's time, so the common values take shorter ways to the
// same digits: an integer below a million (every RSSI a reader sends) prints as its digits,
// negative zero as -0.
inline std::size_t formatDouble(double value, NumberText& text) {
    if (value == std::trunc(value) && std::fabs(value) < 1e6) {
        char* end = text;
        if (std::signbit(value)) *end++ = '-';
        end = std::to_chars(end, text + kNumberTextSize, static_cast<long>(std::fabs(value))).ptr;
        return static_cast<std::size_t>(end - text);
    }
    return number_text_detail::formatNonInteger(value, text);
}

// thousandths / 1000.0 as formatDouble writes it. When the quotient has at most six
// significant digits and is below a million, the double nearest to it rounds back to exactly
// those digits, in plain notation, so they are written straight from the integer (every
// frequency a reader sends takes this way).
inline std::size_t formatThousandths(std::int32_t thousandths, NumberText& text) {
    const std::int64_t magnitude = std::abs(static_cast<std::int64_t>(thousandths));
    std::int64_t significant = magnitude;
    while (significant != 0 && significant % 10 == 0) significant /= 10;
    if (significant >= 1000000 || magnitude >= 1000000000) {
        return formatDouble(thousandths / 1000.0, text);
    }
    char* end = text;
    if (thousandths < 0) *end++ = '-';
    end = std::to_chars(end, text + kNumberTextSize, magnitude / 1000).ptr;
    if (std::int64_t fraction = magnitude % 1000; fraction != 0) {
        *end++ = '.';
        for (std::int64_t unit = 100; fraction != 0; unit /= 10) {
            *end++ = static_cast<char>('0' + fraction / unit);
            fraction %= unit;
        }
    }
    return static_cast<std::size_t>(end - text);
}

// The same digits as "%d" (and "%lld"); 32 bits where that does, since those digits come
// quicker.
inline std::size_t formatInt(std::int32_t value, NumberText& text) {
    return static_cast<std::size_t>(std::to_chars(text, text + kNumberTextSize, value).ptr - text);
}
inline std::size_t formatInt(std::int64_t value, NumberText& text) {
    return static_cast<std::size_t>(std::to_chars(text, text + kNumberTextSize, value).ptr - text);
}

// A phase byte in degrees (128 steps make 360), and its text as formatDouble writes it; the
// view stays valid for the whole run.
inline double phaseDegrees(std::uint8_t phaseByte) { return phaseByte / 128.0 * 360.0; }
inline std::string_view phaseText(std::uint8_t phaseByte) {
    const number_text_detail::PhaseTexts& texts = number_text_detail::phaseTexts();
    return {texts.text[phaseByte], texts.length[phaseByte]};
}

// The frequency field in kHz: signed, as every 32-bit integer of the protocol is.
inline std::int32_t kilohertzOf(const std::uint8_t* frequencyBytes) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(frequencyBytes[0]) << 24 |
                                     static_cast<std::uint32_t>(frequencyBytes[1]) << 16 |
                                     static_cast<std::uint32_t>(frequencyBytes[2]) << 8 |
                                     frequencyBytes[3]);
}

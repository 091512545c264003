#include "number_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

std::size_t formatDouble(double value, NumberText& text) {
    // snprintf was most of the printer's time, so the common values take shorter ways to the
    // same digits. An integer below a million (every RSSI a reader sends) prints as its
    // digits, negative zero as -0.
    if (value == std::trunc(value) && std::fabs(value) < 1e6) {
        char* end = text;
        if (std::signbit(value)) *end++ = '-';
        end = std::to_chars(end, text + kNumberTextSize, static_cast<long>(std::fabs(value))).ptr;
        return static_cast<std::size_t>(end - text);
    }
    // to_chars in general form with a precision is defined as that printf conversion.
    // Infinities and NaNs, which only a strange RSSI text gives, keep printf's spelling.
    if (std::isfinite(value)) {
        return static_cast<std::size_t>(
            std::to_chars(text, text + kNumberTextSize, value, std::chars_format::general, 6).ptr -
            text);
    }
    return static_cast<std::size_t>(std::snprintf(text, kNumberTextSize, "%.6g", value));
}

std::size_t formatThousandths(std::int32_t thousandths, NumberText& text) {
    // When the quotient has at most six significant digits and is below a million, the
    // double nearest to it rounds back to exactly those digits, in plain notation, so they
    // are written straight from the integer (every frequency a reader sends takes this way).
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

std::size_t formatInt(std::int64_t value, NumberText& text) {
    return static_cast<std::size_t>(std::to_chars(text, text + kNumberTextSize, value).ptr - text);
}

double phaseDegrees(std::uint8_t phaseByte) { return phaseByte / 128.0 * 360.0; }

namespace {

// A phase byte has 256 values, so their texts are made once.
struct PhaseTexts {
    NumberText text[256];
    std::size_t length[256];
};

const PhaseTexts& phaseTexts() {
    static const PhaseTexts texts = [] {
        PhaseTexts made{};
        for (int b = 0; b < 256; ++b) {
            made.length[b] = formatDouble(phaseDegrees(static_cast<std::uint8_t>(b)), made.text[b]);
        }
        return made;
    }();
    return texts;
}

}  // namespace

std::string_view phaseText(std::uint8_t phaseByte) {
    const PhaseTexts& texts = phaseTexts();
    return {texts.text[phaseByte], texts.length[phaseByte]};
}

std::int32_t kilohertzOf(const std::uint8_t* frequencyBytes) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(frequencyBytes[0]) << 24 |
                                     static_cast<std::uint32_t>(frequencyBytes[1]) << 16 |
                                     static_cast<std::uint32_t>(frequencyBytes[2]) << 8 |
                                     frequencyBytes[3]);
}

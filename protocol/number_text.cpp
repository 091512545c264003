#include "protocol/number_text.h"

#include <cstdio>

namespace number_text_detail {

std::size_t formatNonInteger(double value, NumberText& text) {
    // to_chars in general form with a precision is defined as that printf conversion.
    // Infinities and NaNs, which only a strange RSSI text gives, keep printf's spelling.
    if (std::isfinite(value)) {
        return static_cast<std::size_t>(
            std::to_chars(text, text + kNumberTextSize, value, std::chars_format::general, 6).ptr -
            text);
    }
    return static_cast<std::size_t>(std::snprintf(text, kNumberTextSize, "%.6g", value));
}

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

}  // namespace number_text_detail

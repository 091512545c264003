// The digits the console prints for numbers, written into a caller's buffer without printf,
// so that every program writes a reader's numbers exactly as the console shows them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Room for the longest text any of these functions writes.
constexpr std::size_t kNumberTextSize = 32;
using NumberText = char[kNumberTextSize];

// The text of "%.6g", which is what a stream prints for a double by default; the length.
std::size_t formatDouble(double value, NumberText& text);

// thousandths / 1000.0 as formatDouble writes it, straight from the integer where it can.
std::size_t formatThousandths(std::int32_t thousandths, NumberText& text);

// The same digits as "%d".
std::size_t formatInt(std::int64_t value, NumberText& text);

// A phase byte in degrees (128 steps make 360), and its text as formatDouble writes it, from
// a table made once; the view stays valid for the whole run.
double phaseDegrees(std::uint8_t phaseByte);
std::string_view phaseText(std::uint8_t phaseByte);

// The frequency field in kHz: signed, as every 32-bit integer of the protocol is.
std::int32_t kilohertzOf(const std::uint8_t* frequencyBytes);

// Decoding of one tag report frame (the bytes between two CR LF pairs). Pure: the
// result only points into the frame it was given.
#pragma once

#include <cstdint>
#include <string_view>

struct TagReport {
    std::uint8_t antennaMask = 0;
    std::uint8_t pc[2] = {0, 0};
    std::string_view epc;            // P bytes, P = (pc[0] >> 3) * 2
    char rssi[3] = {0, 0, 0};        // three ASCII characters of a decimal number
    std::uint8_t phase = 0;          // 128 steps make 360 degrees
    std::uint8_t frequency[4] = {};  // most significant byte first, kHz
    bool hasTid = false;
    std::string_view tid;  // empty when absent or of length 0
};

enum class TagFrameStatus {
    Ok,
    TooShort,   // fewer than four bytes: nothing to show
    Malformed,  // too short for the fields its own lengths announce
};

// Fills `report` only when the result is Ok; otherwise it is left as default-constructed.
TagFrameStatus decodeTagFrame(std::string_view frame, TagReport& report);

// Takes the next frame off the front of `rest`: the bytes before the first CR LF pair, or
// all of `rest` when it holds none; `rest` then starts behind that pair. False once `rest`
// is empty, so a message ending in CR LF yields no empty last frame, while two adjacent
// pairs yield an empty frame between them.
bool takeFrame(std::string_view& rest, std::string_view& frame);

// Tag report frames as a reader streams them, for the benchmarks: random EPCs and
// measurements, optionally a TID, never a CR LF pair inside a frame (it would cut the frame
// in two and the frame count would no longer be the report count).
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

inline std::string makeTagFrameBody(std::mt19937& random, bool withTid) {
    constexpr std::size_t kEpcBytes = 12;
    constexpr std::size_t kTidBytes = 12;
    std::uniform_int_distribution<int> byte(0, 255);
    auto randomBytes = [&](std::string& out, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) out.push_back(static_cast<char>(byte(random)));
    };
    std::string frame = {0x7E, 0x52, 0x54};
    // Tag data: antenna mask, PC word, EPC, RSSI, phase, frequency [, TID length, TID].
    const std::size_t tagData = 3 + kEpcBytes + 8 + (withTid ? 2 + kTidBytes : 0);
    frame.push_back(static_cast<char>(tagData + 2));
    frame.push_back(static_cast<char>(1 << (random() % 8)));
    frame.push_back(static_cast<char>(kEpcBytes / 2 << 3));
    frame.push_back(0x00);
    randomBytes(frame, kEpcBytes);
    frame += "-" + std::to_string(40 + random() % 40);
    frame.push_back(static_cast<char>(byte(random)));
    // 902.75 to 927.75 MHz, in kHz, most significant byte first.
    const std::uint32_t kilohertz = 902750 + 500 * (random() % 51);
    for (int shift = 24; shift >= 0; shift -= 8)
        frame.push_back(static_cast<char>(kilohertz >> shift));
    if (withTid) {
        frame.push_back(0x00);
        frame.push_back(static_cast<char>(kTidBytes));
        randomBytes(frame, kTidBytes);
    }
    return frame;
}

inline std::string makeTagFrame(std::mt19937& random, bool withTid) {
    std::string frame;
    do {
        frame = makeTagFrameBody(random, withTid);
    } while (frame.find("\r\n") != std::string::npos);
    return frame + "\r\n";
}

inline std::string makeTagStream(std::size_t frames, bool withTid, unsigned seed = 1) {
    std::mt19937 random(seed);
    std::string stream;
    for (std::size_t i = 0; i < frames; ++i) stream += makeTagFrame(random, withTid);
    return stream;
}

// Tag report streams for the logger's benchmarks, built on tag_stream.h: every frame has the
// same size (12-byte EPC, a three-character RSSI), and the EPCs come either from a few tags or
// are all distinct, so that the logger's per-tag table can be measured at both ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bench/tag_stream.h"

// Where the EPC sits in a frame: 7E 52 54, the length, the antenna mask, the PC word.
constexpr std::size_t kStreamEpcOffset = 7;
constexpr std::size_t kStreamEpcBytes = 12;

inline std::size_t reportFrameSize(bool withTid) { return withTid ? 43 : 29; }

// Twelve bytes that hold neither CR nor LF, so they can never cut a frame.
inline std::string distinctEpc(std::uint64_t index) {
    std::string epc = {'\xE2', '\x00', '\x42', '\x10'};
    // Eight base-200 digits above 0x20: distinct for every index below 200^8.
    std::string digits(8, '\x20');
    for (std::size_t i = digits.size(); i-- > 0; index /= 200) {
        digits[i] = static_cast<char>(0x20 + index % 200);
    }
    return epc + digits;
}

inline std::string randomCleanEpc(std::mt19937& random) {
    std::string epc;
    while (epc.size() < kStreamEpcBytes) {
        const char byte = static_cast<char>(random() & 0xFF);
        if (byte != '\r' && byte != '\n') epc.push_back(byte);
    }
    return epc;
}

// `frames` tag reports; each EPC is one of `tags` fixed ones, or all are distinct when
// `tags` is 0. The EPC bytes and their neighbours (the PC's 00 and the RSSI's '-') hold no
// CR or LF, so putting an EPC in keeps the frame whole.
inline std::string makeReportStream(std::size_t frames, bool withTid, std::size_t tags,
                                    unsigned seed = 1) {
    std::mt19937 random(seed);
    std::vector<std::string> population;
    for (std::size_t i = 0; i < tags; ++i) population.push_back(randomCleanEpc(random));
    std::string stream;
    stream.reserve(frames * reportFrameSize(withTid));
    for (std::size_t i = 0; i < frames; ++i) {
        std::string frame = makeTagFrame(random, withTid);
        const std::string epc = tags == 0 ? distinctEpc(i) : population[random() % tags];
        frame.replace(kStreamEpcOffset, kStreamEpcBytes, epc);
        stream += frame;
    }
    return stream;
}

// Tag report streams for the logger's benchmarks, built on tag_stream.h: 12-byte EPCs and a
// three-character RSSI in every frame, a TID in all, none or every k-th, and the EPCs either
// from a few tags or all distinct, so that the logger's per-tag table can be measured at both
// ends.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/tag_stream.h"

// Where the antenna mask and the EPC sit in a frame: 7E 52 54, the length, the mask, the PC.
constexpr std::size_t kStreamMaskOffset = 4;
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

struct StreamShape {
    std::size_t tags = 8;      // EPCs drawn from this many tags; 0 makes every EPC distinct
    std::size_t tidEvery = 0;  // every tidEvery-th report carries a TID (1: all); 0: none
    int antennas = 0;          // reports go round antennas 1..antennas in turn; 0: at random
    unsigned seed = 1;
    // The EPC of tag i (12 bytes, no CR or LF), when the EPCs are not random (SGTIN-96s, say):
    // tags 0..tags-1, or one tag per report with tags 0.
    std::function<std::string(std::uint64_t)> epcOf;
};

struct ReportStream {
    std::string bytes;
    // 0, then where each frame ends: frame i is bytes [boundaries[i], boundaries[i + 1]).
    std::vector<std::size_t> boundaries;

    std::size_t frames() const { return boundaries.size() - 1; }
    bool atBoundary(std::size_t at) const {
        return std::binary_search(boundaries.begin(), boundaries.end(), at);
    }
    // The first boundary at or after `at` (the end of the stream when there is none).
    std::size_t boundaryFrom(std::size_t at) const {
        const auto it = std::lower_bound(boundaries.begin(), boundaries.end(), at);
        return it == boundaries.end() ? bytes.size() : *it;
    }
    // The whole frames within the first `count` bytes.
    std::size_t framesWithin(std::size_t count) const {
        return static_cast<std::size_t>(
                   std::upper_bound(boundaries.begin(), boundaries.end(), count) -
                   boundaries.begin()) -
               1;
    }
};

// `frames` tag reports of the given shape. The EPC bytes and their neighbours (the PC's 00
// and the RSSI's '-') hold no CR or LF, nor does a mask of one antenna, so putting an EPC or
// an antenna in keeps the frame whole. Rotating antennas only overwrite the masks: the rest
// is the stream drawn without them.
inline ReportStream makeReportStream(std::size_t frames, const StreamShape& shape) {
    std::mt19937 random(shape.seed);
    std::vector<std::string> population;
    for (std::size_t i = 0; i < shape.tags; ++i) {
        population.push_back(shape.epcOf ? shape.epcOf(i) : randomCleanEpc(random));
    }
    ReportStream stream;
    stream.bytes.reserve(frames * reportFrameSize(shape.tidEvery != 0));
    stream.boundaries.reserve(frames + 1);
    stream.boundaries.push_back(0);
    for (std::size_t i = 0; i < frames; ++i) {
        const bool tid = shape.tidEvery != 0 && (i + 1) % shape.tidEvery == 0;
        std::string frame = makeTagFrame(random, tid);
        const std::string epc = shape.tags != 0 ? population[random() % shape.tags]
                                : shape.epcOf   ? shape.epcOf(i)
                                                : distinctEpc(i);
        frame.replace(kStreamEpcOffset, kStreamEpcBytes, epc);
        if (shape.antennas > 0) {
            frame[kStreamMaskOffset] =
                static_cast<char>(1u << (i % static_cast<std::size_t>(shape.antennas)));
        }
        stream.bytes += frame;
        stream.boundaries.push_back(stream.bytes.size());
    }
    return stream;
}

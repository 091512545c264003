// Building tag report frames the way a reader sends them. Pure: no sockets, no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

struct TagFrameFields {
    std::uint8_t antennaMask = 0;  // bit k stands for antenna k + 1
    std::uint16_t pc = 0;          // its top five bits give the EPC length in words
    std::string epc;               // raw bytes, exactly as many as the PC word announces
    char rssi[3] = {'-', '6', '0'};
    std::uint8_t phase = 0;  // 128 steps make 360 degrees
    std::uint32_t frequencyKhz = 0;
    bool withTid = false;
    // Raw bytes, sent with their length only with withTid. A console reads a TID of
    // length 0 as no TID at all, since the tag data then end at the length field.
    std::string tid;
};

// The length byte counts two bytes more than the tag data, and it is one byte.
constexpr std::size_t kMaxTagDataBytes = 253;
// The PC word can announce at most 31 words.
constexpr std::size_t kMaxEpcBytes = 62;

// The tag data of a report: mask, PC, EPC, RSSI, phase and frequency; with a TID also its
// two-byte length and the TID. A report fits its length byte at kMaxTagDataBytes or less.
std::size_t tagDataBytes(std::size_t epcBytes);
std::size_t tagDataBytes(std::size_t epcBytes, std::size_t tidBytes);

// The PC word for an EPC of `epcBytes` bytes (rounded down to whole words), with the
// other bits clear.
std::uint16_t pcForEpcBytes(std::size_t epcBytes);

// The frame without its closing CR LF. Empty when the EPC length is not the one the
// PC word announces, or the tag data would not fit the length byte.
std::optional<std::string> encodeTagFrame(const TagFrameFields& fields);

// True when the bytes hold a CR LF pair, which would cut a frame in two on the console.
bool holdsCrLf(const std::string& bytes);

// The fixed values of reader discovery: where readers announce themselves and how long
// the console waits for them.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr const char* kDiscoveryGroup = "230.1.1.169";
constexpr std::uint16_t kDiscoveryPort = 8161;

// Bytes of one announcement that are read; the rest of a longer datagram is lost.
constexpr std::size_t kAnnouncementBufferSize = 1024;

// The countdown lines show this value minus the datagram's number, whatever the count.
constexpr std::int32_t kCountdownBase = 5;

// Seconds without any announcement after which discovery gives up.
constexpr std::int32_t kDiscoveryTimeoutSeconds = 10;

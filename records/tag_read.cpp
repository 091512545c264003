/*
 * Turns a reader's report into a TagRead stamped with the time the caller passes, and supplies
 * wall time in microseconds since the epoch.
 */
#include "records/tag_read.h"

#include <time.h>

#include <cmath>

#include "protocol/hex_codec.h"
#include "protocol/message_printer.h"

std::int64_t wallMicroseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Nanoseconds are truncated, not rounded: 2 s and 1999 ns give 2000001.
    return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

TagRead makeTagRead(const TagReport& report, std::int64_t timeUs, std::size_t reader) {
    TagRead read;
    read.timeUs = timeUs;
    read.reader = reader;
    read.report = report;
    read.antenna = FindFirstOnPosition(report.antennaMask) + 1;
    // High byte first: 0x30 and 0x00 give 0x3000.
    read.pc = static_cast<std::uint16_t>(report.pc[0] << 8 | report.pc[1]);
    double rssi = 0, phase = 0, frequency = 0;
    // Of the three converted values only the RSSI is kept.
    Get_RSSI(report.rssi, rssi, report.phase, phase, report.frequency, frequency);
    // JSON has no spelling for inf or NaN, and neither is a signal strength.
    if (std::isfinite(rssi)) read.rssi = rssi;
    return read;
}

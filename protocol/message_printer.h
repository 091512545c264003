// Printing of reader messages: tag reports decoded and counted, device information
// replies consumed, every other reply dumped in hex.
#pragma once

#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>

// The parts of the inventory run state the printer reads and writes. The state itself
// lives with the console; the printer only borrows it.
struct InventoryCounters {
    std::atomic<std::int32_t>& inventory;              // raised by one per tag report
    const std::atomic<std::int32_t>& inventoryOverRC;  // count limit; 0: none
    std::atomic<bool>& needStop;                       // raised once the limit is reached
};

// Shown in place of the RSSI when its three characters do not begin with a number.
constexpr const char* kNoRssi = "n/a";

// Prints one reader message to `out`. Each line goes out in one write followed by a
// flush, and the stream's format flags are never touched, so other threads may print
// numbers on the same stream meanwhile.
void printMessage(const std::string& message, std::ostream& out, const InventoryCounters& counters);

// RSSI read from the three characters as strtod reads them (NaN when they do not begin
// with a number); phase in degrees; frequency, sent in kHz, in MHz.
void Get_RSSI(const char* rssiChars, double& rssi, std::uint8_t phaseByte, double& phase,
              const std::uint8_t* frequencyBytes, double& frequency);

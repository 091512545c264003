// The state of the current inventory run, shared by the console, the receive thread's
// message printer and the watchdog. All values start at zero.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <mutex>

extern std::atomic<std::int32_t> Inventory;        // tag reports printed since the run began
extern timeval InventoryStart;                     // when the start command was sent
extern timeval InventoryEnd;                       // the watchdog's latest check
extern std::int32_t InventoryOvertime;             // seconds; 0: no limit armed
extern std::atomic<std::int32_t> InventoryOverRC;  // count limit; 0: none
extern std::atomic<bool> needStop;                 // count limit reached

// Guards InventoryStart and InventoryOvertime as a pair, so that the watchdog never
// combines a new limit with an old start time.
extern std::mutex inventoryTimeMutex;

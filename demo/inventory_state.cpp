/*
 * Defines the run's shared globals, zeroed before any thread can use them.
 */
#include "demo/inventory_state.h"

std::atomic<std::int32_t> Inventory{0};
timeval InventoryStart{};
timeval InventoryEnd{};
std::int32_t InventoryOvertime = 0;
std::atomic<std::int32_t> InventoryOverRC{0};
std::atomic<bool> needStop{false};
std::mutex inventoryTimeMutex;

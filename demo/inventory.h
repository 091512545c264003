// Menu code 1: the inventory dialogue, the run itself and the watchdog that ends it.
#pragma once

#include <cstdint>
#include <memory>

#include "client.h"

// Asks for TID, antennas and run time, then runs the inventory. False when the answers
// were rejected and no run took place.
bool runInventoryDialogue(const std::shared_ptr<Client>& client);

void StartInventory(bool tid, bool option, std::int32_t antennaMask, std::int32_t runTime,
                    std::int32_t countLimit, std::shared_ptr<Client> client);

// The watchdog's body; never returns.
[[noreturn]] void threadFunction(std::shared_ptr<Client> client);

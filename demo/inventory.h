// Menu code 1: the inventory dialogue, the run itself and the watchdog that ends it.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>

#include "link/client.h"

// Asks for TID, antennas and run time, then runs the inventory. False when the answers
// were rejected and no run took place.
bool runInventoryDialogue(const std::shared_ptr<Client>& client);

// Sends the start-inventory command, waits for the operator's s on standard input and
// sends the stop-inventory command.
void StartInventory(bool tid, bool option, std::int32_t antennaMask, std::int32_t runTime,
                    std::int32_t countLimit, std::shared_ptr<Client> client);

// StartInventory on the given streams. End of input ends the run as s would.
void runInventory(bool tid, bool option, std::int32_t antennaMask, std::int32_t runTime,
                  std::int32_t countLimit, Client& client, std::istream& in, std::ostream& out);

// The watchdog's body: a pass of watchdogPass once a second; never returns.
[[noreturn]] void threadFunction(std::shared_ptr<Client> client);

// One check of the watchdog: stops the run when the count limit was reached or the time
// limit has passed.
void watchdogPass(Client& client, std::ostream& out);

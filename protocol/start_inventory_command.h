// The start-inventory command of one run, as the hex string the link echoes and sends.
#pragma once

#include <cstdint>
#include <string>

// Twelve bytes: 7E 'a' 'f', B0 or C0 (TID on or off), 01 or 00 (option), the antenna mask,
// the run time and the count limit (two bytes each, high byte first), CR LF. The fixed
// parts are upper case, the computed ones lower case, as the echo shows them.
std::string buildStartInventoryCommand(bool tid, bool option, std::int32_t antennaMask,
                                       std::int32_t runTime, std::int32_t countLimit);

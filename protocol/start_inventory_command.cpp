/*
 * Builds the command by appending each field as hex text with its own trailing comma, so a new
 * field must bring its separator; only the closing CR LF has none.
 */
#include "protocol/start_inventory_command.h"

#include "protocol/hex_codec.h"

std::string buildStartInventoryCommand(bool tid, bool option, std::int32_t antennaMask,
                                       std::int32_t runTime, std::int32_t countLimit) {
    std::string hex = "7E,61,66,";
    hex += tid ? "B0," : "C0,";
    hex += option ? "01," : "00,";
    hex += IntToHexstring(antennaMask) + ',';
    hex += NumberToTwoBytesString(runTime) + ',';
    hex += NumberToTwoBytesString(countLimit) + ',';
    hex += "0D,0A";
    return hex;
}

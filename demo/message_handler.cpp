/*
 * Forwards each message to the stream printer, bound to standard output and the shared run
 * counters.
 */
#include "demo/message_handler.h"

#include <iostream>

#include "demo/inventory_state.h"
#include "protocol/message_printer.h"

void printMessage(const std::string& message) {
    printMessage(message, std::cout, {Inventory, InventoryOverRC, needStop});
}

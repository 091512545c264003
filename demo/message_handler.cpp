#include "message_handler.h"

#include <iostream>

#include "inventory_state.h"
#include "message_printer.h"

void printMessage(const std::string& message) {
    printMessage(message, std::cout, {Inventory, InventoryOverRC, needStop});
}

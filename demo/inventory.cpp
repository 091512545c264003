#include "inventory.h"

#include <chrono>
#include <iostream>
#include <thread>

// Stand-in until inventory runs are built.
bool runInventoryDialogue(const std::shared_ptr<Client>&) {
    std::cout << "Inventory runs are not built yet." << std::endl;
    return false;
}

void StartInventory(bool, bool, std::int32_t, std::int32_t, std::int32_t, std::shared_ptr<Client>) {
}

void threadFunction(std::shared_ptr<Client>) {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

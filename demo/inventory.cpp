#include "demo/inventory.h"

#include <sys/time.h>

#include <chrono>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "demo/console.h"
#include "demo/inventory_state.h"
#include "demo/operator_input.h"
#include "demo/run_limit.h"
#include "protocol/reader_commands.h"
#include "protocol/start_inventory_command.h"

namespace {

constexpr const char* kExitInventoryLine = "Enter （s） exit Inventory";

}  // namespace

bool runInventoryDialogue(const std::shared_ptr<Client>& client) {
    std::cout << "Enter （s） Stop Inventory" << std::endl
              << "-------------------------------" << std::endl
              << "TID Enabled（y/n） ";
    std::string tidAnswer;
    readWord(tidAnswer);
    const bool tid = tidAnswer == "y";

    std::cout << "Please enter a sequence of 0 and 1 with a length of 8 to control the on/off "
                 "states of 8 antennas (1-on,0-off):";
    std::string antennas;
    readWord(antennas);
    if (!isAntennaString(antennas)) {
        std::cerr << "Invalid input. Please input a sequence of  0 and 1 with a length of 8."
                  << std::endl;
        return false;
    }

    std::cout << "Please input the elapsed time of the inventory(Unit:s):";
    std::string runTime;
    readWord(runTime);

    StartInventory(tid, false, antennaMask(antennas), parseOperatorNumber(runTime), 0, client);
    // Reports that still arrive for the ended run are counted afresh.
    Inventory = 0;
    return true;
}

void StartInventory(bool tid, bool option, std::int32_t antennaMask, std::int32_t runTime,
                    std::int32_t countLimit, std::shared_ptr<Client> client) {
    runInventory(tid, option, antennaMask, runTime, countLimit, *client, std::cin, std::cout);
}

void runInventory(bool tid, bool option, std::int32_t antennaMask, std::int32_t runTime,
                  std::int32_t countLimit, Client& client, std::istream& in, std::ostream& out) {
    const std::string command =
        buildStartInventoryCommand(tid, option, antennaMask, runTime, countLimit);
    timeval start{};
    {
        // The limits are stored after the count and the start time, and all under the
        // lock, so the watchdog never pairs a new limit with the previous run's start.
        std::lock_guard<std::mutex> lock(inventoryTimeMutex);
        Inventory = 0;
        gettimeofday(&InventoryStart, nullptr);
        start = InventoryStart;
        InventoryOvertime = runTime;
        InventoryOverRC = countLimit;
    }
    out << start.tv_sec << std::endl;
    client.sendMessage(command);

    // At end of input no s can ever come; the run ends as if it had.
    waitForStopKey(in);
    {
        // A limit left armed would stop, later, whatever runs then.
        std::lock_guard<std::mutex> lock(inventoryTimeMutex);
        InventoryOvertime = 0;
    }
    client.sendMessage(kStopInventoryCommand);
}

void watchdogPass(Client& client, std::ostream& out) {
    if (needStop) {
        out << '#' << std::flush;  // the echo of the stop command completes the line
        client.sendMessage(kStopInventoryCommand);
        needStop = false;
        out << kExitInventoryLine << std::endl;
    }

    OvertimeDecision decision;
    {
        // Deciding and disarming under one lock: a limit stored by a newer run is never
        // erased by the firing of an older one.
        std::lock_guard<std::mutex> lock(inventoryTimeMutex);
        const std::int32_t limit = InventoryOvertime;
        if (limit != 0) {
            gettimeofday(&InventoryEnd, nullptr);
            decision = decideOvertime(limit, InventoryStart, InventoryEnd);
            if (decision.stop) InventoryOvertime = 0;
        }
    }
    // Printing and sending happen outside the lock so StartInventory never waits on the link.
    if (decision.stop) {
        out << formatElapsed(decision.elapsed) << " # " << std::flush;
        client.sendMessage(kStopInventoryCommand);
        out << kExitInventoryLine << std::endl;
    }
}

void threadFunction(std::shared_ptr<Client> client) {
    for (;;) {
        watchdogPass(*client, std::cout);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

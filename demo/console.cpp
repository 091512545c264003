#include "demo/console.h"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "demo/inventory.h"
#include "demo/message_handler.h"
#include "discovery/discovery.h"
#include "protocol/hex_codec.h"
#include "protocol/reader_commands.h"

namespace {

constexpr std::int32_t kDiscoveryCount = 5;
constexpr const char* kStars = "\t\t******************************************";

void printMenu() {
    std::cout << kStars << '\n'
              << "\t\t1） \t\tInventory" << '\n'
              << "\t\t2） \t\tStop Inventory" << '\n'
              << "\t\t3） \t\tCommand" << '\n'
              << "\t\t9） \t\tDisconnect" << '\n'
              << kStars << std::endl
              << "\t\tPlease enter the instruction code: ";
}

void openSession(const std::shared_ptr<Client>& client) {
    std::cout << "Connection succeeded" << std::endl;
    pauseSeconds(1);
    client->sendMessage(kOpeningCommand);
    pauseSeconds(1);
    client->sendMessage(kDeviceInfoRequest);
    pauseSeconds(1);
    std::thread(threadFunction, client).detach();
}

void serveMenu(const std::shared_ptr<Client>& client) {
    std::string code;
    for (;;) {
        printMenu();
        // End of input ends the console as code 9 would; repeating the last code forever
        // would serve nobody.
        if (!readWord(code)) return;
        code = toUpperCase(code);
        if (code == "1") {
            clearScreen();
            if (runInventoryDialogue(client)) pauseSeconds(1);
        } else if (code == "2") {
            clearScreen();
            client->sendMessage(kStopInventoryCommand);
            pauseSeconds(1);
        } else if (code == "3") {
            clearScreen();
            std::cout << "Enter hexadecimal operation instructions, with characters separated by "
                         "【,】.";
            std::string command;
            readWord(command);
            SendCommend(command, client);
            pauseSeconds(1);
        } else if (code == "9") {
            return;
        } else {
            clearScreen();
            std::cout << "Successfully received command：" << code << std::endl;
            pauseSeconds(1);
        }
    }
}

}  // namespace

bool readWord(std::string& word) {
    std::string next;
    if (!(std::cin >> next)) return false;
    word = std::move(next);
    return true;
}

void clearScreen() {
    std::cout.flush();
    [[maybe_unused]] const int ignored = std::system("clear");
}

void pauseSeconds(int seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }

void SendCommend(std::string command, std::shared_ptr<Client> client) {
    client->sendMessage(command);
}

int runConsole() {
    std::cout << "Search for online devices？（y/n） ";
    std::string answer;
    readWord(answer);
    if (answer == "y" || answer == "Y") GetGroupPub(kDiscoveryCount);

    std::cout << "\n\n\n\n" << kStars << std::endl << "\t\tPlease input the IP address:";
    std::string address;
    readWord(address);

    auto client = std::make_shared<Client>(address, kReaderPort);
    if (!client->start(printMessage)) {
        // A script that drives the console must be able to tell that nothing was done.
        std::cout << "Connection failed" << std::endl;
        return 1;
    }
    openSession(client);
    serveMenu(client);
    std::cout << "Disconnected" << std::endl;
    pauseSeconds(1);
    // The link stays up to the end, but a receive thread that the reader's close has
    // already ended is waited for, so that no finished thread is left behind at exit.
    client->joinEndedReceiver();
    return 0;
}

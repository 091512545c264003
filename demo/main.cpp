#include <csignal>
#include <cstring>
#include <iostream>

#include "demo/console.h"
#include "generated/rfid_version.h"

namespace {

constexpr const char* kUsage =
    "Usage: rfid-console [--help | --version]\n"
    "\n"
    "An interactive console for UHF RFID readers on an IP network: lists the readers that\n"
    "announce themselves, connects to one over TCP, sends it commands written as hex text,\n"
    "runs inventories and prints every tag report. Everything else is typed at its prompts\n"
    "on standard input.\n"
    "\n"
    "  --help     Print this help and exit\n"
    "  --version  Print the version and exit\n"
    "\n"
    "Exit status: 0 done, 1 the reader could not be found or reached, 2 usage error.\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        // Only these two; the dialogue itself takes nothing from the command line.
        if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
            std::cout << kUsage << std::flush;
            return 0;
        }
        if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
            std::cout << "rfid-console " << RFID_VERSION << std::endl;
            return 0;
        }
        // The first that is neither, or the second of two that are.
        int bad = 1;
        while (bad < argc - 1 && (std::strcmp(argv[bad], "--help") == 0 ||
                                  std::strcmp(argv[bad], "--version") == 0)) {
            ++bad;
        }
        std::cerr << "rfid-console: unexpected argument '" << argv[bad]
                  << "'; it takes none but --help or --version" << std::endl;
        return 2;
    }
    // A reader or a pipe that goes away must give an error, never end the console.
    std::signal(SIGPIPE, SIG_IGN);
    return runConsole();
}

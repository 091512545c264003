// rfid-sim: a simulated reader for trying and testing rfid-console without hardware.
#include <iostream>
#include <string>
#include <vector>

#include "sim_options.h"
#include "sim_server.h"

int main(int argc, char** argv) {
    SimOptions options;
    const std::string error =
        parseSimOptions(std::vector<std::string>(argv + 1, argv + argc), options);
    if (!error.empty()) {
        std::cerr << "rfid-sim: " << error << " (see --help)" << std::endl;
        return 2;
    }
    if (options.help) {
        printSimUsage(std::cout);
        return 0;
    }
    return runSimulator(options, std::cout, std::cerr);
}

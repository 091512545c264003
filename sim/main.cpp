// rfid-sim: a simulated reader for trying and testing rfid-console without hardware.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "generated/rfid_version.h"
#include "sim/scenario.h"
#include "sim/sim_options.h"
#include "sim/sim_server.h"

namespace {

// Returns the exit status, so that main() can report and leave in one statement.
int usageError(const std::string& error) {
    std::cerr << "rfid-sim: " << error << " (see --help)" << std::endl;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    SimOptions options;
    const std::string error =
        parseSimOptions(std::vector<std::string>(argv + 1, argv + argc), options);
    if (!error.empty()) return usageError(error);
    // Answered before the scenario file is opened, so --help and --version work whatever path is
    // given. An error in the options themselves still comes first.
    if (options.help) {
        printSimUsage(std::cout);
        return 0;
    }
    if (options.version) {
        std::cout << "rfid-sim " << RFID_VERSION << std::endl;
        return 0;
    }
    // Stays empty without --scenario, and the simulator is then given a null pointer.
    std::optional<Scenario> scenario;
    if (!options.scenarioPath.empty()) {
        // Read before listening, so that a bad file is a usage error and serves nobody.
        std::ifstream file(options.scenarioPath);
        if (!file) {
            return usageError("cannot read --scenario " + options.scenarioPath + ": " +
                              std::strerror(errno));
        }
        scenario.emplace();
        // Parsing takes the population from the options, so those must be complete by now.
        const std::string bad = parseScenario(file, options.population, *scenario);
        if (!bad.empty()) return usageError("--scenario " + options.scenarioPath + ": " + bad);
    }
    // The scenario belongs to main() and outlives the call; the simulator's result becomes the
    // exit status.
    return runSimulator(options, scenario ? &*scenario : nullptr, std::cout, std::cerr);
}

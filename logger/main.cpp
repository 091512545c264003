// rfid-log: every tag read from one or many readers into a file or a pipeline.
#include <fstream>
#include <iostream>

#include "discover.h"
#include "gateway.h"
#include "log_options.h"

int main(int argc, char** argv) {
    LogOptions options;
    const ParseOutcome parsed = parseLogOptions(argc, argv, options);
    if (!parsed.run) {
        std::cout << parsed.out << std::flush;
        std::cerr << parsed.err << std::flush;
        return parsed.status;
    }
    if (options.discover) {
        if (options.output.empty()) return runDiscover(options, std::cout, std::cerr);
        std::ofstream file(options.output, std::ios::app | std::ios::binary);
        if (!file) {
            std::cerr << "rfid-log: " << options.output << ": cannot be opened" << std::endl;
            return 1;
        }
        return runDiscover(options, file, std::cerr);
    }
    Gateway gateway(options, std::cerr);
    return gateway.run();
}

// rfid-log: every tag read from one or many readers into a file or a pipeline.
#include <iostream>

#include "rfid_version.h"

int main() {
    std::cout << "rfid-log " RFID_VERSION << std::endl;
    return 0;
}

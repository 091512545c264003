// Entry of every test binary that opens sockets: each test process gets a network
// namespace of its own before any thread starts, so no byte can reach the host's network.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/harness/netns.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (!GTEST_FLAG_GET(list_tests)) {
        const std::string failure = enterPrivateNetwork(true);
        if (!failure.empty()) {
            // Refuse rather than run on the host's network.
            std::fprintf(stderr, "cannot make a private network namespace: %s\n", failure.c_str());
            return 1;
        }
    }
    return RUN_ALL_TESTS();
}

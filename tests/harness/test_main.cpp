// Entry of every test binary that opens sockets: each test process gets a network
// namespace of its own before any thread starts, so no byte can reach the host's network.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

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
#ifdef RFID_TEST_PRIVATE_HOSTS
        // A hosts file of this process's own, which the tests rewrite (hosts_file.h).
        const std::string hosts = "/tmp/rfid-hosts-" + std::to_string(::getpid());
        std::ofstream(hosts) << "127.0.0.1 localhost\n::1 localhost\n";
        const std::string why = usePrivateHostsFile(hosts);
        if (!why.empty()) {
            std::fprintf(stderr, "cannot use a private hosts file: %s\n", why.c_str());
            return 1;
        }
        ::setenv("RFID_TEST_HOSTS", hosts.c_str(), 1);
        const int status = RUN_ALL_TESTS();
        std::remove(hosts.c_str());
        std::remove((hosts + ".nsswitch").c_str());
        return status;
#endif
    }
    return RUN_ALL_TESTS();
}

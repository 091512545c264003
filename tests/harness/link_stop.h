// Stopping a link whose receive thread is certainly blocked in its receive, with a bound:
// a stop() that waits for that thread then fails the test instead of hanging it.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "link/client.h"
#include "tests/support/test_support.h"

// This process's socket connected to `port`; -1 when there is none.
inline int socketConnectedTo(int port) {
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr) return -1;
    int found = -1;
    while (const dirent* entry = ::readdir(fds)) {
        const int fd = std::atoi(entry->d_name);
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        if (fd > 2 && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 &&
            peer.sin_family == AF_INET && ntohs(peer.sin_port) == port) {
            found = fd;
        }
    }
    ::closedir(fds);
    return found;
}

// Whether some thread of this process sits in a receive on `fd`, as the kernel shows it.
inline bool someThreadReceivesOn(int fd) {
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return false;
    bool found = false;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream file(std::string("/proc/self/task/") + entry->d_name + "/syscall");
        long number = -1;
        std::string firstArgument;
        if (file >> number >> firstArgument && number == SYS_recvfrom &&
            std::strtol(firstArgument.c_str(), nullptr, 16) == fd) {
            found = true;
        }
    }
    ::closedir(tasks);
    return found;
}

// Waits until the client's receive thread is blocked on its socket to `port`, then stops
// the client. Should stop() not return within five seconds, the socket is shut down here,
// which ends the receive and with it the wait. The shutdown goes through a descriptor of our
// own, so that it reaches the socket even if stop() has closed the client's descriptor.
inline testing::AssertionResult stopsWhileItsReceiveBlocks(Client& client, int port) {
    using namespace std::chrono_literals;
    const int fd = socketConnectedTo(port);
    if (fd < 0) return testing::AssertionFailure() << "no socket connected to " << port;
    if (!pollUntil([&] { return someThreadReceivesOn(fd); }, 10s)) {
        return testing::AssertionFailure() << "no thread ever blocked in a receive on it";
    }
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return testing::AssertionFailure() << "cannot duplicate the socket";
    std::promise<void> stopped;
    std::thread stopper([&] {
        client.stop();
        stopped.set_value();
    });
    const bool returned = stopped.get_future().wait_for(5s) == std::future_status::ready;
    if (!returned) ::shutdown(own, SHUT_RDWR);
    stopper.join();
    ::close(own);
    if (!returned) return testing::AssertionFailure() << "stop() waited for the blocked receive";
    return testing::AssertionSuccess();
}

/*
 * Joins the multicast group, collects a fixed number of announcements and prints the distinct
 * ones. The receive itself blocks without a time-out; a detached thread counts the seconds beside
 * it and ends the process if groupback is still unset. The first datagram ends that watch, so the
 * time-out covers the wait for the first one and not for those after it.
 */
#include "discovery/discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

#include "discovery/announcement.h"
#include "discovery/discovery_constants.h"
#include "discovery/listing.h"

std::vector<std::string> IPlist;
std::atomic<bool> groupback{false};
std::int32_t grouptime = 0;

namespace {

// Must directly follow the failed call, because perror reads errno.
[[noreturn]] void failCall(const char* label) {
    std::perror(label);
    std::exit(1);
}

void pauseOneSecond() { std::this_thread::sleep_for(std::chrono::seconds(1)); }

}  // namespace

void threadGetGroup() {
    while (grouptime < kDiscoveryTimeoutSeconds) {
        if (groupback) {
            // Jumps past the limit, which ends the loop without further waiting.
            grouptime += kDiscoveryTimeoutSeconds;
        } else {
            ++grouptime;
            pauseOneSecond();
        }
    }
    // Asked again because a datagram may have come during the last sleep.
    if (groupback) return;
    std::cout << "IP address not found." << std::endl;
    // The main thread is still blocked in its receive and would append to IPlist if a
    // datagram came now, so nothing may be destroyed under it: no exit handlers.
    std::_Exit(1);
}

void GetGroupPub(std::int32_t count) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) failCall("socket");

    // No SO_REUSEADDR: a second program holding the port must make discovery fail.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(kDiscoveryPort);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0) failCall("bind");

    ip_mreq membership{};
    inet_pton(AF_INET, kDiscoveryGroup, &membership.imr_multiaddr);
    membership.imr_interface.s_addr = htonl(INADDR_ANY);
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) < 0) {
        failCall("setsockopt: IP_ADD_MEMBERSHIP");
    }

    // The clear command writes from its own process, so text still buffered here would appear
    // after it.
    std::cout.flush();
    [[maybe_unused]] const int ignored = std::system("clear");
    std::cout << "Group connected,Waiting..." << std::endl;

    // Reset before the thread starts, or a flag left set by an earlier call would end the watch at
    // once.
    groupback = false;
    std::thread(threadGetGroup).detach();

    char buffer[kAnnouncementBufferSize];
    for (std::int32_t n = 1; n <= count; ++n) {
        std::memset(buffer, 0, sizeof buffer);
        const ssize_t received = recvfrom(fd, buffer, sizeof buffer, 0, nullptr, nullptr);
        if (received < 0) failCall("recvfrom");
        // A count of 3 prints 4, 3 and 2.
        std::cout << kCountdownBase - n << "..." << std::endl;
        IPlist.push_back(
            blockFromAnnouncement(std::string(buffer, static_cast<std::size_t>(received))));
        groupback = true;
        pauseOneSecond();
    }

    sortDistinctBlocks(IPlist);
    printListing(IPlist, std::cout);

    if (setsockopt(fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &membership, sizeof membership) < 0) {
        failCall("setsockopt: IP_DROP_MEMBERSHIP");
    }
    close(fd);
}

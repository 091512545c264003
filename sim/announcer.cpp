/*
 * Opens a UDP socket on a loopback address and sends discovery texts from it to the multicast
 * group. open() must succeed before send() is called, since it sets the source, interface and TTL
 * that each later datagram relies on. Both report a failed system call as its name with the
 * system's message.
 */
#include "sim/announcer.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "discovery/discovery_constants.h"
#include "loop/loopback_address.h"
#include "sim/sim_options.h"

namespace {

// Reads errno, so it must be called straight after the call that failed.
std::string failure(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

std::string Announcer::open(const std::string& sourceIp) {
    if (!isLoopbackAddress(sourceIp)) return "announcements are sent from loopback addresses only";
    in_addr source{};
    // The group is IPv4's: a reader on IPv6 loopback announces from IPv4's.
    if (inet_pton(AF_INET, sourceIp.c_str(), &source) != 1) {
        inet_pton(AF_INET, "127.0.0.1", &source);
    }

    fd_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd_) return failure("socket");

    // The source address pins the datagrams to loopback even before the options below.
    sockaddr_in local{};
    // The port stays 0, which lets the system choose a free one.
    local.sin_family = AF_INET;
    local.sin_addr = source;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        return failure("bind");
    }
    // Multicast otherwise leaves by the interface the routing table picks, so loopback is named by
    // its index as well as its address.
    const unsigned loopbackIndex = if_nametoindex("lo");
    if (loopbackIndex == 0) return failure("if_nametoindex(lo)");
    ip_mreqn interface {};
    interface.imr_address = source;
    interface.imr_ifindex = static_cast<int>(loopbackIndex);
    if (::setsockopt(fd_.get(), IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface) != 0) {
        return failure("setsockopt: IP_MULTICAST_IF");
    }
    // TTL 0 keeps the datagram on this host; the local copy is delivered through the loop.
    const unsigned char ttl = 0;
    if (::setsockopt(fd_.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
        return failure("setsockopt: IP_MULTICAST_TTL");
    }
    const unsigned char loop = 1;
    if (::setsockopt(fd_.get(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
        return failure("setsockopt: IP_MULTICAST_LOOP");
    }
    return {};
}

std::string Announcer::send(const std::string& text) {
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(kDiscoveryPort);
    inet_pton(AF_INET, kDiscoveryGroup, &group.sin_addr);
    // A datagram is sent whole or not at all, so there is no short count to handle.
    const auto sent = ::sendto(fd_.get(), text.data(), text.size(), 0,
                               reinterpret_cast<const sockaddr*>(&group), sizeof group);
    if (sent < 0) return failure("sendto");
    return {};
}

/*
 * Opens a non-blocking UDP socket on the discovery port, joins the group and turns waiting
 * datagrams into announcements. open builds the socket in a local and hands it to fd_ after the
 * last step has succeeded, so a failure leaves the listener as it was. take may be called without
 * a socket and then returns nothing; neither call waits for a datagram, which suits a poll loop.
 */
#include "gateway/announcement_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "discovery/discovery_constants.h"

namespace {

// Datagrams taken in one call: a flood of announcements must not hold the loop.
constexpr int kDatagramsPerTake = 64;

}  // namespace

bool AnnouncementListener::open(std::string& why) {
    // Has to follow the failed call directly, since it reads errno; the local descriptor closes
    // after the text is made.
    const auto fail = [&why](const char* what) {
        why = std::string(what) + ": " + std::strerror(errno);
        return false;
    };
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return fail("socket");
    const int yes = 1;
    // Either lets another listener bind the port too, whichever of the two it set.
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0) {
        return fail("SO_REUSEADDR");
    }
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes) != 0) {
        return fail("SO_REUSEPORT");
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(kDiscoveryPort);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        return fail("bind");
    }
    ip_mreq membership{};
    ::inet_pton(AF_INET, kDiscoveryGroup, &membership.imr_multiaddr);
    membership.imr_interface.s_addr = htonl(INADDR_ANY);
    if (::setsockopt(fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) !=
        0) {
        return fail("joining the group");
    }
    fd_ = std::move(fd);
    return true;
}

std::vector<Announcement> AnnouncementListener::take() {
    std::vector<Announcement> heard;
    char buffer[kAnnouncementBufferSize];
    // Interrupted calls and dropped datagrams count as tries too. What is left stays in the
    // socket, so the next poll reports it readable again.
    for (int i = 0; i < kDatagramsPerTake && fd_; ++i) {
        sockaddr_in sender{};
        socklen_t senderSize = sizeof sender;
        const ssize_t got = ::recvfrom(fd_.get(), buffer, sizeof buffer, 0,
                                       reinterpret_cast<sockaddr*>(&sender), &senderSize);
        // An empty socket gives EAGAIN and ends the loop, as other errors do; what was heard so
        // far is returned.
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        char from[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &sender.sin_addr, from, sizeof from);
        Announcement announcement;
        if (readAnnouncement(std::string(buffer, static_cast<std::size_t>(got)), from,
                             announcement)) {
            heard.push_back(std::move(announcement));
        }
    }
    return heard;
}

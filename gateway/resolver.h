// Host names looked up without blocking the loop: the system's own getaddrinfo (so /etc/hosts,
// DNS and whatever else nsswitch.conf names, as every other program on the machine sees them)
// runs on a few threads of this resolver, and each answer wakes the loop through an eventfd.
//
// Why threads and not getaddrinfo_a or c-ares: getaddrinfo_a runs on threads of its own that the
// sanitizers cannot see, and c-ares knows only DNS and the hosts file, not the system's other
// sources (multicast DNS for reader.local, say). A lookup cannot be cancelled: one still running
// when the resolver goes is left to end by itself, and its answer to nobody.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One address a name resolved to, ready for connect().
struct ResolvedAddress {
    sockaddr_storage address{};
    socklen_t size = 0;
};

// The address as people write it with its port: "127.0.0.1:9600", "[::1]:9600".
std::string resolvedText(const ResolvedAddress& address);
// The numeric address alone ("::1"), as announcements name it.
std::string resolvedHost(const ResolvedAddress& address);

// A numeric address (IPv4 or IPv6 text) as it is, without any lookup; false for a name.
bool numericAddress(const std::string& host, std::uint16_t port, ResolvedAddress& out);

class Resolver {
  public:
    // Lookups at once; more wait for one of these to end.
    static constexpr std::size_t kThreads = 4;

    struct Answer {
        std::uint64_t token = 0;
        std::vector<ResolvedAddress> addresses;  // in the order to try them
        std::string error;                       // set when there are none
    };

    Resolver();
    ~Resolver();
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;

    // Readable while answers wait for take(); -1 when the eventfd could not be made (every
    // lookup then fails at once, with the reason).
    int pollFd() const;
    // Looks `host` up for TCP to `port`; its answer comes with `token`.
    void lookUp(std::uint64_t token, const std::string& host, std::uint16_t port);
    // The answers that have come, in the order they came.
    std::vector<Answer> take();

  private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

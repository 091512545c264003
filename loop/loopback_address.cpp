/*
 * Parses the text as IPv6, then as IPv4; host names are not resolved.
 */
#include "loop/loopback_address.h"

#include <arpa/inet.h>

bool isLoopbackAddress(const std::string& address) {
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) != 1) return false;
    return (ntohl(v4.s_addr) >> 24) == 127;
}

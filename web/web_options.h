// rfid-log's web server (--http) as plain values. The command line and the configuration file
// fill them, nothing here knows either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct WebOptions {
    bool enabled = false;               // --http
    std::string address = "127.0.0.1";  // IPv4 dotted, or IPv6 without brackets
    std::uint16_t port = 0;
    std::string tokenFile;          // the bearer token is its first line
    bool noAuth = false;            // --http-no-auth: no token on any address
    std::string certFile, keyFile;  // both given: TLS
    std::size_t maxClients = 64;    // connections beyond these get 503
    double departAfter = 30;        // /api/v1/tags without --events: tags read this recently
};

// 127.0.0.0/8 and ::1: reachable from this machine only, so no token is asked for there.

// The address as a URL's host: an IPv6 one in brackets.
inline std::string httpHost(const WebOptions& options) {
    return options.address.find(':') != std::string::npos ? "[" + options.address + "]"
                                                          : options.address;
}

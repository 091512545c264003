// The HTTP post of a run as plain values. The command line and the configuration file fill
// them, nothing here knows either.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct PostOptions {
    bool enabled = false;
    std::string url;  // http:// or https://
    int batchMs = 1000;
    std::uint64_t batchBytes = 1024 * 1024;
    bool gzip = false;
    double timeoutSeconds = 10;
    std::uint64_t queueLimit = 1000000;
    std::vector<std::string> headers;  // "Name: value", checked by parseHeaderLine
    std::string headerFile;            // secret headers, one a line: never on the command line
    std::string caFile, certFile, keyFile;
    std::string clientId;  // the first part of X-Batch-Id, filled in by the parser
};

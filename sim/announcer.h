// Sends the discovery announcement to 230.1.1.169:8161, out of the loopback interface
// only, with TTL 0, so that no announcement can leave this machine.
#pragma once

#include <string>

#include "loop/unique_fd.h"

class Announcer {
  public:
    Announcer() = default;

    // `sourceIp` must be a loopback address (127.0.0.0/8, or ::1, which sends from 127.0.0.1).
    // Empty on success, otherwise why not.
    std::string open(const std::string& sourceIp);

    // One datagram; empty on success, otherwise why not.
    std::string send(const std::string& text);

  private:
    UniqueFd fd_;
};

// Whether an address is this machine's own: the simulator listens and announces only there, and
// an HTTP server there needs no token.
#pragma once

#include <string>

// An IPv4 address in 127.0.0.0/8, or ::1; false for anything that is no address.
bool isLoopbackAddress(const std::string& address);

// Ports for servers that tests start on loopback, inside the test's network namespace.
#pragma once

#include <cstdint>

// A port on 127.0.0.1 that nothing listens on just now.
std::uint16_t freeLoopbackPort();

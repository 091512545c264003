// Puts the calling process into a network namespace of its own, with loopback up and,
// on request, a multicast route over loopback. Nothing the test does can then reach
// the host's network, and tests running in parallel cannot collide on a port.
#pragma once

#include <string>

// Must be called while the process is still single-threaded. Returns an empty string on
// success, otherwise why the namespace could not be made.
std::string enterPrivateNetwork(bool withMulticastRoute);

// Removes the multicast route again (to test what happens without one).
bool removeMulticastRoute();

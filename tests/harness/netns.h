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

// Puts the calling process (and every child it starts) into a mount namespace of its own in
// which `hostsFile` stands for /etc/hosts and name lookups go to that file alone (no DNS), so
// that a test decides what a host name resolves to, and changes it by rewriting the file in
// place. Must be called while single-threaded, after enterPrivateNetwork. Empty on success,
// otherwise why not.
std::string usePrivateHostsFile(const std::string& hostsFile);

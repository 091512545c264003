// Lists the readers that announce themselves on the discovery multicast group.
#pragma once

#include <cstdint>

// Waits for `count` announcements, then prints the distinct readers. Ends the process
// with status 1 on a socket failure or when nothing arrives in about ten seconds.
void GetGroupPub(std::int32_t count);

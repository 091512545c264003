// Lists the readers that announce themselves on the discovery multicast group.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// The discovery result blocks, in order of arrival until the listing sorts them.
extern std::vector<std::string> IPlist;
// Set once a datagram has arrived and its block is in IPlist; read by the time-out thread.
extern std::atomic<bool> groupback;
// The time-out thread's tick counter; only that thread touches it.
extern std::int32_t grouptime;

// Waits for `count` announcements, then prints the distinct readers. Ends the process
// with status 1 on a socket failure or when nothing arrives in about ten seconds.
void GetGroupPub(std::int32_t count);

// Body of the detached time-out thread that GetGroupPub starts.
void threadGetGroup();

// The text of the simulator's discovery announcement. Pure.
#pragma once

#include <string>

// The four labelled lines, each ended by a line feed.
std::string buildAnnouncement(const std::string& ip, int port, const std::string& mac,
                              const std::string& serial);

// Turns the bytes of one discovery announcement into its discovery result block.
#pragma once

#include <string>

// The recognised lines of the announcement, rewritten to their display labels, each ended
// by a line feed, in the order the datagram holds them. The text ends at the first zero
// byte or after kAnnouncementBufferSize bytes; commas are deleted before anything else.
// An announcement without any recognised line gives an empty block.
std::string blockFromAnnouncement(const std::string& datagram);

// The four values an announcement gives, by the block's labels: the first line of each label
// counts, blanks and a carriage return around a value are dropped; empty when the
// announcement lacks the line.
struct AnnouncedValues {
    std::string ip, port, mac, serial;
};
AnnouncedValues announcedValues(const std::string& datagram);

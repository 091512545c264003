/*
 * Joins labels and values in a fixed order; the port becomes decimal text, the strings go in
 * unchanged.
 */
#include "sim/announcement.h"

std::string buildAnnouncement(const std::string& ip, int port, const std::string& mac,
                              const std::string& serial) {
    return "HOST_SERVER_IP:" + ip + "\nHOST_SERVER_PORT:" + std::to_string(port) + "\nMAC:" + mac +
           "\nRFID_READER_INFORMATION:" + serial + "\n";
}

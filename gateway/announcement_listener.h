// The socket on the discovery group that the logger hears the readers' announcements on.
// Shared with every other listener on this host (another rfid-log, --discover): each of them
// gets every datagram.
#pragma once

#include <string>
#include <vector>

#include "gateway/announcements.h"
#include "loop/unique_fd.h"

class AnnouncementListener {
  public:
    // Joins the group; false with `why` set when the socket cannot be had.
    bool open(std::string& why);
    bool isOpen() const { return static_cast<bool>(fd_); }
    int pollFd() const { return fd_.get(); }
    // Every announcement waiting in the socket; datagrams that announce nothing are dropped.
    std::vector<Announcement> take();

  private:
    UniqueFd fd_;
};

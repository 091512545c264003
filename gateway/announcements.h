// What the logger makes of the readers' announcements on the discovery group: who announced
// which address, by MAC and by serial, so that a reader given by its identity is found and
// one that comes back is retried at once. Pure: the listener (announcement_listener.h) moves
// the datagrams.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "gateway/reader_address.h"

struct Announcement {
    std::string ip;  // as announced (IPv4 or IPv6 text), or the sender's when none was
    std::uint16_t port = kReaderPort;
    std::string mac;  // normalMac() form; empty when none or malformed
    std::string serial;
};

// The reader a datagram announces, by the lines the discovery parser recognises; `from` is
// the sender's address, used when the datagram names none. False when it names neither an
// address that can be connected to nor any identity.
bool readAnnouncement(const std::string& datagram, const std::string& from, Announcement& out);

class AnnouncementBook {
  public:
    // Remembers the reader's address under its MAC and its serial; true when either was
    // unknown or announced another address before.
    bool heard(const Announcement& announcement);
    // What the reader given by `by` and `identity` last announced; null when nothing yet
    // (or `by` is ReaderBy::Address).
    const Announcement* find(ReaderBy by, const std::string& identity) const;

  private:
    std::map<std::string, Announcement> byMac_;
    std::map<std::string, Announcement> bySerial_;
};

// True when the announcement is from the reader given by `reader` (its MAC or serial) or names
// the address and port it was given by.
bool announces(const Announcement& announcement, const ReaderAddress& reader);

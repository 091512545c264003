/*
 * Turns a datagram into an Announcement with a checked port and one spelling of its address,
 * remembers the latest by MAC and by serial, and matches announcements with given readers. Since
 * readAnnouncement stores the canonical address, later comparisons can be plain string equality.
 */
#include "gateway/announcements.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <tuple>

#include "discovery/announcement.h"

namespace {

// The address in one textual form, so that "::1" and "0:0::1" are the same reader.
std::string canonicalAddress(const std::string& text) {
    // The IPv6 length also holds any IPv4 text.
    char out[INET6_ADDRSTRLEN] = {};
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        return inet_ntop(AF_INET, &v4, out, sizeof out) ? out : text;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        return inet_ntop(AF_INET6, &v6, out, sizeof out) ? out : text;
    }
    // Neither form parses, as with a host name; the empty text tells callers there is no numeric
    // address.
    return {};
}

bool same(const Announcement& a, const Announcement& b) {
    return std::tie(a.ip, a.port, a.mac, a.serial) == std::tie(b.ip, b.port, b.mac, b.serial);
}

}  // namespace

bool readAnnouncement(const std::string& datagram, const std::string& from, Announcement& out) {
    const AnnouncedValues values = announcedValues(datagram);
    Announcement announcement;
    // The sender stands in for a missing address, not for a malformed one: that becomes empty and
    // is refused below.
    announcement.ip = canonicalAddress(values.ip.empty() ? from : values.ip);
    const std::string& port = values.port;
    if (!port.empty()) {
        // Five digits at most keep stoul from throwing; 99999 gets through and fails the range
        // check.
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        const unsigned long value = std::stoul(port);
        if (value < 1 || value > 65535) return false;
        announcement.port = static_cast<std::uint16_t>(value);
    }
    announcement.mac = normalMac(values.mac);
    announcement.serial = values.serial;
    if (announcement.ip.empty()) return false;
    // Written last, so a refused datagram leaves out unchanged.
    out = std::move(announcement);
    return true;
}

bool AnnouncementBook::heard(const Announcement& announcement) {
    bool changed = false;
    const auto remember = [&](std::map<std::string, Announcement>& book, const std::string& key) {
        if (key.empty()) return;
        auto [at, added] = book.emplace(key, announcement);
        // emplace leaves an existing entry alone, so a differing one is overwritten here. A new
        // port or serial counts as a change just as a new address does.
        if (!added && !same(at->second, announcement)) {
            at->second = announcement;
            changed = true;
        }
        changed = changed || added;
    };
    remember(byMac_, announcement.mac);
    remember(bySerial_, announcement.serial);
    return changed;
}

const Announcement* AnnouncementBook::find(ReaderBy by, const std::string& identity) const {
    const std::map<std::string, Announcement>* book = nullptr;
    switch (by) {
        case ReaderBy::Mac:
            book = &byMac_;
            break;
        case ReaderBy::Serial:
            book = &bySerial_;
            break;
        case ReaderBy::Address:
            // Leaving here also keeps book from being null below.
            return nullptr;
    }
    const auto found = book->find(identity);
    return found == book->end() ? nullptr : &found->second;
}

bool announces(const Announcement& announcement, const ReaderAddress& reader) {
    switch (reader.by) {
        case ReaderBy::Mac:
            // Without the first test, an empty identity would match an announcement that has no
            // MAC.
            return !announcement.mac.empty() && announcement.mac == reader.identity;
        case ReaderBy::Serial:
            return !announcement.serial.empty() && announcement.serial == reader.identity;
        case ReaderBy::Address:
            break;
    }
    // A host name becomes empty text here and matches no accepted announcement.
    return reader.port == announcement.port && canonicalAddress(reader.address) == announcement.ip;
}

/*
 * Listens on a UDP multicast group for a limited time and writes one record per distinct reader
 * heard. runDiscover binds, joins the group and then polls until a deadline, turning each datagram
 * into a DiscoveredReader. The list is sorted and freed of duplicates once at the end, and earlier
 * when it grows long. The records are gathered in one text and written together, so nothing
 * reaches the output when a socket call fails on the way.
 */
#include "logger/discover.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <tuple>

#include "discovery/announcement.h"
#include "discovery/discovery_constants.h"
#include "loop/loop_clock.h"
#include "loop/unique_fd.h"

namespace {

constexpr double kDefaultListenSeconds = 3;

// The address as a number, for sorting; none for a text that is no dotted IPv4 address.
std::optional<std::uint32_t> addressNumber(const std::string& text) {
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
    return ntohl(address.s_addr);
}

std::optional<unsigned long> portNumber(const std::string& text) {
    // At most five digits keep stoul within range. 99999 passes, which does no harm as the number
    // serves for sorting only.
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    return std::stoul(text);
}

bool fileIsEmpty(const std::string& path) {
    struct stat info {};
    // A file that cannot be examined, such as one that does not exist yet, counts as empty and so
    // gets the header.
    return stat(path.c_str(), &info) != 0 || info.st_size == 0;
}

}  // namespace

DiscoveredReader discoveredFromAnnouncement(const std::string& datagram, const std::string& from) {
    AnnouncedValues values = announcedValues(datagram);
    DiscoveredReader reader;
    reader.ip = std::move(values.ip);
    reader.port = std::move(values.port);
    reader.mac = std::move(values.mac);
    reader.serial = std::move(values.serial);
    reader.from = from;
    return reader;
}

void sortDistinctReaders(std::vector<DiscoveredReader>& readers) {
    // The texts stand behind their numbers in the key, so ports "80" and "080" sort side by side
    // and yet stay two different readers.
    const auto key = [](const DiscoveredReader& r) {
        const auto address = addressNumber(r.ip);
        const auto port = portNumber(r.port);
        // Missing numbers sort last: the flag is false for a number.
        return std::make_tuple(!address.has_value(), address.value_or(0), r.ip, !port.has_value(),
                               port.value_or(0), r.port, r.mac, r.serial, r.from);
    };
    std::sort(
        readers.begin(), readers.end(),
        [&key](const DiscoveredReader& a, const DiscoveredReader& b) { return key(a) < key(b); });
    const auto same = [](const DiscoveredReader& a, const DiscoveredReader& b) {
        return std::tie(a.ip, a.port, a.mac, a.serial, a.from) ==
               std::tie(b.ip, b.port, b.mac, b.serial, b.from);
    };
    // unique removes equal neighbours only. The sort key holds all the fields compared here, so
    // equal readers are neighbours by now.
    readers.erase(std::unique(readers.begin(), readers.end(), same), readers.end());
}

int runDiscover(const LogOptions& options, std::ostream& out, std::ostream& err) {
    // Reads errno, so it has to be called before anything else can change it.
    const auto fail = [&err](const char* what) {
        err << "rfid-log: discovery: " << what << ": " << std::strerror(errno) << std::endl;
        return 1;
    };
    const UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) return fail("socket");
    // Shared, so that a second listener on this host (another rfid-log) does not stop this one.
    const int yes = 1;
    // Has to come before bind, where it is decided whether the port can be shared.
    if (setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0) {
        return fail("SO_REUSEADDR");
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(kDiscoveryPort);
    if (bind(socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        return fail("bind");
    }
    ip_mreq membership{};
    inet_pton(AF_INET, kDiscoveryGroup, &membership.imr_multiaddr);
    // Leaves the choice of the interface to the system.
    membership.imr_interface.s_addr = htonl(INADDR_ANY);
    if (setsockopt(socket.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) !=
        0) {
        return fail("joining the group");
    }

    const double seconds = options.run.durationSeconds.value_or(kDefaultListenSeconds);
    const auto deadline = after(LoopClock::now(), seconds);
    std::vector<DiscoveredReader> readers;
    char buffer[kAnnouncementBufferSize];
    for (;;) {
        // The cast cuts off fractions, so 999 microseconds are added to round up: with 0.4 ms
        // left, poll waits 1 ms instead of the loop ending early.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - LoopClock::now() + std::chrono::microseconds(999));
        if (left.count() <= 0) break;
        pollfd ready{socket.get(), POLLIN, 0};
        // The cap keeps a long duration within poll's int; the loop works out the rest of the time
        // anew after each wait.
        const int polled =
            poll(&ready, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (polled < 0) {
            if (errno == EINTR) continue;
            return fail("poll");
        }
        if (polled == 0) continue;
        sockaddr_in sender{};
        socklen_t senderSize = sizeof sender;
        // poll can announce a datagram that the kernel then discards; without MSG_DONTWAIT the
        // call could block past the deadline.
        const ssize_t received = recvfrom(socket.get(), buffer, sizeof buffer, MSG_DONTWAIT,
                                          reinterpret_cast<sockaddr*>(&sender), &senderSize);
        if (received < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return fail("recvfrom");
        }
        char from[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &sender.sin_addr, from, sizeof from);
        // The length comes from recvfrom, so a zero byte inside the datagram does not end the
        // text.
        readers.push_back(discoveredFromAnnouncement(
            std::string(buffer, static_cast<std::size_t>(received)), from));
        // Each reader announces again and again; keep the list small as it grows.
        if (readers.size() > 4096) sortDistinctReaders(readers);
    }
    setsockopt(socket.get(), IPPROTO_IP, IP_DROP_MEMBERSHIP, &membership, sizeof membership);

    if (readers.empty()) {
        err << "rfid-log: no reader announced itself within " << seconds << " s" << std::endl;
        return 1;
    }
    sortDistinctReaders(readers);
    std::string text;
    if (options.records.format == OutputFormat::Csv &&
        (options.records.output.empty() || fileIsEmpty(options.records.output))) {
        appendDiscoveredCsvHeader(text);
    }
    for (const DiscoveredReader& reader : readers) {
        appendDiscoveredRecord(options.records.format, reader, text);
    }
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    // Tested after the flush, since a full disk may show up only when the buffer is written out.
    if (!out) {
        err << "rfid-log: the records could not be written" << std::endl;
        return 1;
    }
    return 0;
}

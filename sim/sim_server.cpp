#include "sim/sim_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "discovery/discovery_constants.h"
#include "loop/poll_timeout.h"
#include "loop/signal_pipe.h"
#include "loop/unique_fd.h"
#include "sim/announcement.h"
#include "sim/announcer.h"
#include "sim/reader_session.h"

namespace {

using Clock = ReaderSession::Clock;

std::string failure(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// "127.0.0.1:9600", "[::1]:9600".
std::string hostPort(const std::string& host, int port) {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

UniqueFd listenOn(const SimOptions& options, std::string& error) {
    sockaddr_storage address{};
    socklen_t size = 0;
    const auto port = htons(static_cast<std::uint16_t>(options.port));
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    if (inet_pton(AF_INET6, options.address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = port;
        size = sizeof *v6;
    } else {
        inet_pton(AF_INET, options.address.c_str(), &v4->sin_addr);
        v4->sin_family = AF_INET;
        v4->sin_port = port;
        size = sizeof *v4;
    }
    UniqueFd socket(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int fd = socket.get();
    if (fd < 0) {
        error = failure("socket");
        return {};
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (address.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0) {
        error = failure("bind");
    } else if (::listen(fd, 4) != 0) {
        error = failure("listen");
    } else {
        setNonBlocking(fd);
        return socket;
    }
    return {};
}

void closeConnection(UniqueFd& fd, ReaderSession::Ending ending) {
    if (ending == ReaderSession::Ending::Reset) {
        const linger abortive{1, 0};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    }
    fd.reset();
}

// How long a reset waits for the peer to take what the socket still holds; what is left
// then is lost with the reset and not counted.
constexpr auto kResetDrainBound = std::chrono::seconds(2);
// How often the send queue is looked at while reports wait for the peer's acknowledgement.
constexpr int kAckPollMs = 2;
// Bytes written in one turn of the loop. A peer that keeps up never makes a write wait, so
// without a bound the loop would never come back to poll and a stop would go unread.
constexpr std::size_t kWriteBudget = 64 * 1024;

class Server {
  public:
    Server(const SimOptions& options, const Scenario* scenario, std::ostream& out,
           std::ostream& err)
        : options_(options),
          scenario_(scenario),
          out_(out),
          err_(err),
          tags_(scenario ? std::vector<SimTag>() : makePopulation(options.population)) {}

    int run();

  private:
    void accept(Clock::time_point now);
    void serviceConnection(short revents, Clock::time_point now);
    void endConnection(const std::string& reason);
    // Carries out the session's close or reset once it is due; true when the connection
    // has ended.
    bool endIfDue(Clock::time_point now);
    void noteAcknowledged();
    void drainLines();
    void announceIfDue(Clock::time_point now);

    const SimOptions& options_;
    const Scenario* scenario_;
    std::ostream& out_;
    std::ostream& err_;
    std::vector<SimTag> tags_;
    Announcer announcer_;
    bool announcing_ = false;
    bool announceFailed_ = false;
    Clock::time_point nextAnnounce_;
    UniqueFd listenFd_;
    UniqueFd connFd_;
    std::unique_ptr<ReaderSession> session_;
    std::optional<Clock::time_point> drainUntil_;  // a reset waits for the send queue
    int connections_ = 0;
    std::uint64_t ended_ = 0;
    ReportTally total_;
};

void Server::drainLines() {
    if (!session_) return;
    for (const auto& line : session_->takeLogLines()) err_ << line << std::endl;
    for (const auto& line : session_->takeSummaryLines()) out_ << line << std::endl;
}

void Server::accept(Clock::time_point now) {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    UniqueFd accepted(
        ::accept4(listenFd_.get(), reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC));
    const int fd = accepted.get();
    if (fd < 0) return;
    char peerText[INET6_ADDRSTRLEN] = "?";
    std::uint16_t peerPort = 0;
    if (peer.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer);
        inet_ntop(AF_INET6, &v6->sin6_addr, peerText, sizeof peerText);
        peerPort = ntohs(v6->sin6_port);
    } else {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer);
        inet_ntop(AF_INET, &v4->sin_addr, peerText, sizeof peerText);
        peerPort = ntohs(v4->sin_port);
    }
    if (connFd_) {
        // One operator at a time, as a reader serves them.
        err_ << "rfid-sim: refused a second connection from " << peerText << std::endl;
        return;
    }
    setNonBlocking(fd);
    if (options_.splitWrites != 0) {
        // Each small write should leave as a segment of its own.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    connFd_ = std::move(accepted);
    session_ = std::make_unique<ReaderSession>(options_, tags_, ++connections_, now, scenario_);
    err_ << "rfid-sim: connection " << connections_ << " from " << hostPort(peerText, peerPort)
         << std::endl;
}

void Server::noteAcknowledged() {
    if (!session_->awaitingAcks()) return;
    int queued = 0;
    if (::ioctl(connFd_.get(), SIOCOUTQ, &queued) != 0) return;
    session_->acknowledged(static_cast<std::uint64_t>(queued));
}

bool Server::endIfDue(Clock::time_point now) {
    const ReaderSession::Ending ending = session_->ending();
    if (ending == ReaderSession::Ending::None) return false;
    if (ending == ReaderSession::Ending::Reset) {
        // Nothing more is written; the reset waits until the peer has all that the
        // socket holds, or the bound has passed, so that the counts are what it got.
        noteAcknowledged();
        if (!drainUntil_) drainUntil_ = now + kResetDrainBound;
        if (session_->awaitingAcks() && now < *drainUntil_) {
            drainLines();
            return false;
        }
    }
    drainLines();
    endConnection("");
    return true;
}

void Server::endConnection(const std::string& reason) {
    noteAcknowledged();
    drainUntil_.reset();
    session_->finish(reason);
    drainLines();
    total_.merge(session_->tally());
    closeConnection(connFd_, session_->ending());
    session_.reset();
    ++ended_;
}

void Server::serviceConnection(short revents, Clock::time_point now) {
    if (drainUntil_) {
        // A peer that has gone takes nothing more.
        if (revents & (POLLHUP | POLLERR)) drainUntil_ = now;
        endIfDue(now);
        return;
    }
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
        char buffer[4096];
        for (;;) {
            const auto got = ::recv(connFd_.get(), buffer, sizeof buffer, 0);
            if (got > 0) {
                session_->receive(buffer, static_cast<std::size_t>(got), now);
                continue;
            }
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (got < 0 && errno == EINTR) continue;
            drainLines();
            endConnection(got == 0 ? "peer-closed" : "peer-error");
            return;
        }
    }
    session_->advance(now);
    std::size_t budget = kWriteBudget;
    for (;;) {
        if (endIfDue(now)) return;
        if (drainUntil_) return;
        const std::string_view bytes = session_->nextWrite();
        if (bytes.empty()) break;
        const auto sent = ::send(connFd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            if (errno == EINTR) continue;
            drainLines();
            endConnection("peer-error");
            return;
        }
        session_->written(static_cast<std::size_t>(sent), Clock::now());
        budget -= std::min(budget, static_cast<std::size_t>(sent));
        // Cut writes go out one at a time, each its own segment; a spent budget gives the
        // input, a signal and the listener their turn. An ending that the last write
        // brought about is still carried out now, not at the next event.
        if ((options_.splitWrites != 0 || budget == 0) &&
            session_->ending() == ReaderSession::Ending::None) {
            break;
        }
    }
    noteAcknowledged();
    drainLines();
}

void Server::announceIfDue(Clock::time_point now) {
    if (!announcing_ || now < nextAnnounce_) return;
    nextAnnounce_ = now + std::chrono::milliseconds(options_.announceIntervalMs);
    const std::string error = announcer_.send(
        buildAnnouncement(options_.address, options_.port, options_.mac, options_.serial));
    if (!error.empty() && !announceFailed_) {
        // Reported once: without a multicast route every try fails the same way.
        err_ << "rfid-sim: announcement not sent: " << error << std::endl;
    }
    announceFailed_ = !error.empty();
}

int Server::run() {
    std::string error;
    listenFd_ = listenOn(options_, error);
    if (!listenFd_) {
        err_ << "rfid-sim: cannot listen on " << hostPort(options_.address, options_.port) << ": "
             << error << std::endl;
        return 1;
    }
    if (options_.announce) {
        error = announcer_.open(options_.address);
        if (!error.empty()) {
            err_ << "rfid-sim: cannot announce: " << error << std::endl;
            return 1;
        }
        announcing_ = true;
        nextAnnounce_ = Clock::now();
    }
    err_ << "rfid-sim: listening on " << hostPort(options_.address, options_.port)
         << (announcing_ ? ", announcing on " + std::string(kDiscoveryGroup) + ":" +
                               std::to_string(kDiscoveryPort) + " via lo"
                         : std::string(", not announcing"))
         << std::endl;

    bool stopping = false;
    while (!stopping) {
        Clock::time_point now = Clock::now();
        announceIfDue(now);

        int timeout = -1;
        const auto consider = [&](Clock::time_point deadline) {
            const int ms = millisecondsUntil(deadline, now);
            if (timeout < 0 || ms < timeout) timeout = ms;
        };
        if (announcing_) consider(nextAnnounce_);
        if (session_) {
            if (const auto deadline = session_->nextDeadline()) consider(*deadline);
            // The kernel tells nobody when the peer acknowledges, so it is asked often.
            if (session_->awaitingAcks()) consider(now + std::chrono::milliseconds(kAckPollMs));
            if (drainUntil_) consider(*drainUntil_);
        }

        pollfd fds[3] = {};
        fds[0] = {signalFd(), POLLIN, 0};
        fds[1] = {listenFd_.get(), POLLIN, 0};
        nfds_t count = 2;
        if (session_) {
            // While a reset waits nothing is read or written; only a hang-up matters.
            short events = drainUntil_ ? 0 : POLLIN;
            if (!drainUntil_ && !session_->nextWrite().empty()) events |= POLLOUT;
            fds[2] = {connFd_.get(), events, 0};
            count = 3;
        }
        if (::poll(fds, count, timeout) < 0 && errno != EINTR) {
            err_ << "rfid-sim: " << failure("poll") << std::endl;
            break;
        }
        now = Clock::now();
        if (fds[0].revents & POLLIN) {
            stopping = true;
            break;
        }
        if (fds[1].revents & POLLIN) accept(now);
        if (session_) {
            serviceConnection(count == 3 ? fds[2].revents : 0, now);
        }
        if (options_.connections != 0 && ended_ >= options_.connections) stopping = true;
    }

    if (session_) endConnection("exit");
    out_ << "rfid-sim summary: connections=" << connections_ << " " << formatTally(total_)
         << std::endl;
    listenFd_.reset();
    return 0;
}

}  // namespace

int runSimulator(const SimOptions& options, const Scenario* scenario, std::ostream& out,
                 std::ostream& err) {
    std::string error;
    if (!catchSignals({SIGINT, SIGTERM}, {}, error)) {
        err << "rfid-sim: " << error << std::endl;
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);

    Server server(options, scenario, out, err);
    return server.run();
}

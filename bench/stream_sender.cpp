// A reader that sends a pre-built stream as fast as the socket takes it, so that whoever
// receives it is the bottleneck. It answers the opening command (silently), the device
// information request and the stop-inventory command as the simulator does; on the
// start-inventory command it writes the whole stream of N tag reports, and a stop ends the
// stream behind the frame being written.
//
//   stream_sender [--address A] [--port P] --reports N [--tid | --tid-every K] [--tags K]
//                 [--antennas A] [--seed S] [--connections C] [--serial TEXT] [--sgtin]
//
// --tags K: EPCs drawn from K tags (default 8); 0 makes every EPC distinct. --sgtin: the EPCs
// are SGTIN-96s of one product (urn:epc:tag:sgtin-96:1.0614141.812345.N), not random bytes.
// --tid-every K: every K-th report carries a TID (--tid: every one). --antennas A: the reports go
// round antennas 1..A in turn (default: each on a random one of 8). The stream is built before
// listening; "listening on" on standard error says it is ready. At the end of
// each connection one line on standard output:
//   stream_sender connection=1 end=eof reports=N bytes=B stream_s=T
// end: eof (the peer closed) or error; reports: whole frames taken by the socket; stream_s:
// from the start-inventory command to the last byte of the stream taken (0 if never).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/report_stream.h"
#include "gs1/epc_encoder.h"
#include "sim/command_parser.h"

namespace {

using Clock = std::chrono::steady_clock;

// SGTIN-96s of one product, serials counting up from 1; those whose bytes would hold CR or
// LF are passed over, so that tag i is the i-th serial without them.
std::string sgtinEpc(std::uint64_t index) {
    static std::vector<std::string> made;
    static std::uint64_t serial = 0;
    while (made.size() <= index) {
        gs1::EpcBytes bytes;
        std::string why;
        const std::string uri = "urn:epc:tag:sgtin-96:1.0614141.812345." + std::to_string(++serial);
        if (!gs1::encodeTagUri(uri, bytes, why)) {
            std::fprintf(stderr, "stream_sender: %s: %s\n", uri.c_str(), why.c_str());
            std::exit(1);
        }
        const std::string epc(reinterpret_cast<const char*>(bytes.data()), bytes.size);
        if (epc.find_first_of("\r\n") == std::string::npos) made.push_back(epc);
    }
    return made[index];
}

constexpr std::size_t kMaxWrite = 1 << 20;
constexpr int kAcceptTimeoutMs = 120000;
const std::string kStopReply("\x7E\x52\x73\r\n", 5);
const std::string kDeviceInfoPrefix("\x7E\x52\x64", 3);

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "stream_sender: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

struct Options {
    std::string address = "127.0.0.1";
    int port = 9600;
    std::size_t reports = 0;
    StreamShape shape;
    int connections = 1;
    std::string serial = "stream-sender";
    bool sgtin = false;
};

Options parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const bool hasValue = i + 1 < argc;
        if (option == "--tid") {
            options.shape.tidEvery = 1;
        } else if (hasValue && option == "--tid-every") {
            options.shape.tidEvery = std::strtoull(argv[++i], nullptr, 10);
        } else if (hasValue && option == "--antennas") {
            options.shape.antennas = std::atoi(argv[++i]);
        } else if (hasValue && option == "--address") {
            options.address = argv[++i];
        } else if (hasValue && option == "--port") {
            options.port = std::atoi(argv[++i]);
        } else if (hasValue && option == "--reports") {
            options.reports = std::strtoull(argv[++i], nullptr, 10);
        } else if (hasValue && option == "--tags") {
            options.shape.tags = std::strtoull(argv[++i], nullptr, 10);
        } else if (hasValue && option == "--seed") {
            options.shape.seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else if (option == "--sgtin") {
            options.sgtin = true;
        } else if (hasValue && option == "--connections") {
            options.connections = std::atoi(argv[++i]);
        } else if (hasValue && option == "--serial") {
            options.serial = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: stream_sender [--address A] [--port P] --reports N "
                         "[--tid | --tid-every K] [--tags K] [--antennas A] [--seed S] "
                         "[--connections C] [--serial TEXT] [--sgtin]\n");
            std::exit(2);
        }
    }
    if (options.reports == 0) {
        std::fprintf(stderr, "stream_sender: --reports N is needed\n");
        std::exit(2);
    }
    if (options.shape.antennas < 0 || options.shape.antennas > 8) {
        std::fprintf(stderr, "stream_sender: --antennas takes 1 to 8\n");
        std::exit(2);
    }
    return options;
}

int listenOn(const Options& options) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(options.port));
    if (inet_pton(AF_INET, options.address.c_str(), &address.sin_addr) != 1 ||
        (ntohl(address.sin_addr.s_addr) >> 24) != 127) {
        errno = EINVAL;
        fail("only 127.0.0.0/8 is served, not " + options.address);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
    if (::listen(fd, 4) != 0) fail("listen");
    return fd;
}

// One connection: commands in, replies and the stream out, never a reply inside a frame.
class Connection {
  public:
    Connection(int fd, const ReportStream& stream, const Options& options)
        : fd_(fd), stream_(stream), options_(options) {}

    // Runs until the peer closes or the connection fails; the reason.
    std::string serve() {
        char buffer[4096];
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (wantsToWrite()) p.events |= POLLOUT;
            if (::poll(&p, 1, -1) < 0) {
                if (errno == EINTR) continue;
                fail("poll");
            }
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n == 0) return "eof";
                if (n < 0 && errno != EAGAIN && errno != EINTR) return "error";
                if (n > 0) handle(buffer, static_cast<std::size_t>(n));
            }
            if ((p.revents & POLLOUT) && !writeSome()) return "error";
        }
    }

    std::size_t framesSent() const { return stream_.framesWithin(sent_); }
    std::size_t bytesSent() const { return sent_; }
    double streamSeconds() const {
        if (!started_ || sent_ < stream_.bytes.size()) return 0;
        return std::chrono::duration<double>(finished_ - start_).count();
    }

  private:
    // Where the stream ends for now: all of it, or the frame boundary a stop asked for.
    std::size_t streamEnd() const { return started_ ? end_ : 0; }
    bool wantsToWrite() const { return !replies_.empty() || sent_ < streamEnd(); }

    void handle(const char* data, std::size_t size) {
        std::vector<ReaderCommand> commands;
        parser_.feed(data, size, commands);
        for (const auto& command : commands) {
            switch (command.kind) {
                case CommandKind::DeviceInfoRequest:
                    replies_ += kDeviceInfoPrefix + options_.serial + "\r\n";
                    break;
                case CommandKind::StartInventory:
                    if (!started_) {
                        started_ = true;
                        start_ = Clock::now();
                        end_ = stream_.bytes.size();
                    }
                    break;
                case CommandKind::StopInventory:
                    // The stream ends behind the frame being written.
                    end_ = std::min(end_, stream_.boundaryFrom(sent_));
                    replies_ += kStopReply;
                    break;
                case CommandKind::Opening:
                case CommandKind::Unknown:
                    break;
            }
        }
    }

    bool writeSome() {
        const bool midFrame = !stream_.atBoundary(sent_) && sent_ < streamEnd();
        if (!replies_.empty() && !midFrame) {
            const ssize_t n = ::send(fd_, replies_.data(), replies_.size(), MSG_NOSIGNAL);
            if (n < 0) return errno == EAGAIN || errno == EINTR;
            replies_.erase(0, static_cast<std::size_t>(n));
            return true;
        }
        std::size_t size = std::min(kMaxWrite, streamEnd() - sent_);
        // With a reply waiting, only up to the end of the frame being written.
        if (!replies_.empty()) size = std::min(size, stream_.boundaryFrom(sent_) - sent_);
        const ssize_t n =
            ::send(fd_, stream_.bytes.data() + sent_, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) return errno == EAGAIN || errno == EINTR;
        sent_ += static_cast<std::size_t>(n);
        if (sent_ == stream_.bytes.size()) finished_ = Clock::now();
        return true;
    }

    int fd_;
    const ReportStream& stream_;
    const Options& options_;
    CommandParser parser_;
    std::string replies_;
    bool started_ = false;
    std::size_t end_ = 0;
    std::size_t sent_ = 0;
    Clock::time_point start_;
    Clock::time_point finished_;
};

}  // namespace

int main(int argc, char** argv) {
    const Options options = parseOptions(argc, argv);
    StreamShape shape = options.shape;
    if (options.sgtin) shape.epcOf = sgtinEpc;
    const ReportStream stream = makeReportStream(options.reports, shape);
    // A CR LF inside a frame would cut it in two: the receiver would count more reports.
    std::size_t lineEnds = 0;
    for (std::size_t at = 0; (at = stream.bytes.find("\r\n", at)) != std::string::npos; at += 2)
        ++lineEnds;
    if (lineEnds != stream.frames()) {
        errno = EINVAL;
        fail("the stream holds a CR LF inside a frame");
    }

    const int listener = listenOn(options);
    std::fprintf(stderr, "stream_sender: listening on %s:%d (%zu reports, %zu bytes)\n",
                 options.address.c_str(), options.port, options.reports, stream.bytes.size());
    for (int connection = 1; connection <= options.connections; ++connection) {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, kAcceptTimeoutMs) <= 0) {
            std::fprintf(stderr, "stream_sender: nobody connected within %d s\n",
                         kAcceptTimeoutMs / 1000);
            return 1;
        }
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) fail("accept");
        Connection session(fd, stream, options);
        const std::string end = session.serve();
        ::close(fd);
        std::printf("stream_sender connection=%d end=%s reports=%zu bytes=%zu stream_s=%.6f\n",
                    connection, end.c_str(), session.framesSent(), session.bytesSent(),
                    session.streamSeconds());
        std::fflush(stdout);
    }
    ::close(listener);
    return 0;
}

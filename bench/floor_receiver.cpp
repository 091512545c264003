// The floor that the console's cost is measured against: it receives the reader's stream as
// the console does (receives of at most 1023 bytes) and writes, paced along the stream, as
// many bytes in as many writes as the console wrote for the same stream, but computes
// nothing. What the console spends beyond this is the cost of reassembly, decoding and
// formatting.
//
//   floor_receiver --command HEX --output FILE --bytes B --writes W --stream-bytes S
//
// It sends the command (hex text, commas optional) to 127.0.0.1:9600 and reads until the
// peer closes. It prints one line: received bytes, wall seconds from the command to the
// end of the stream, CPU seconds and peak resident memory of this process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::uint16_t kPort = 9600;
constexpr std::size_t kMaxReceive = 1023;
// A stalled peer ends the run instead of hanging it.
constexpr int kReceiveTimeoutSeconds = 10;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "floor_receiver: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

std::string hexToBytes(const std::string& hex) {
    std::string digits;
    for (char c : hex) {
        if (c != ',') digits.push_back(c);
    }
    std::string bytes;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::strtol(digits.substr(i, 2).c_str(), nullptr, 16)));
    }
    return bytes;
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

class PacedWriter {
  public:
    PacedWriter(int fd, unsigned long long bytes, unsigned long long writes,
                unsigned long long streamBytes)
        : fd_(fd), bytes_(bytes), writes_(writes), streamBytes_(streamBytes ? streamBytes : 1) {
        // The longest single write the pacing can ask for, filled with text lines.
        const unsigned long long longest = writes_ ? bytes_ / writes_ + 1 : 0;
        text_.assign(longest, 'x');
        if (!text_.empty()) text_.back() = '\n';
    }

    // Writes what is due once `received` bytes of the stream have arrived.
    void catchUp(unsigned long long received) {
        unsigned long long due = writes_ * received / streamBytes_;
        if (due > writes_) due = writes_;
        while (done_ < due) writeOne();
    }
    void finish() {
        while (done_ < writes_) writeOne();
    }

  private:
    void writeOne() {
        // Sizes spread so that the sizes add up to exactly bytes_.
        const std::size_t size =
            static_cast<std::size_t>(bytes_ * (done_ + 1) / writes_ - bytes_ * done_ / writes_);
        if (::write(fd_, text_.data() + text_.size() - size, size) < 0) fail("write");
        ++done_;
    }

    int fd_;
    unsigned long long bytes_;
    unsigned long long writes_;
    unsigned long long streamBytes_;
    unsigned long long done_ = 0;
    std::string text_;
};

}  // namespace

int main(int argc, char** argv) {
    std::string command;
    std::string output;
    unsigned long long bytes = 0;
    unsigned long long writes = 0;
    unsigned long long streamBytes = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const char* value = argv[i + 1];
        if (option == "--command") {
            command = value;
        } else if (option == "--output") {
            output = value;
        } else if (option == "--bytes") {
            bytes = std::strtoull(value, nullptr, 10);
        } else if (option == "--writes") {
            writes = std::strtoull(value, nullptr, 10);
        } else if (option == "--stream-bytes") {
            streamBytes = std::strtoull(value, nullptr, 10);
        } else {
            std::fprintf(stderr, "floor_receiver: unknown option %s\n", option.c_str());
            return 2;
        }
    }
    if (command.empty() || output.empty()) {
        std::fprintf(stderr,
                     "usage: floor_receiver --command HEX --output FILE --bytes B --writes W "
                     "--stream-bytes S\n");
        return 2;
    }

    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) fail("open");
    PacedWriter writer(out, bytes, writes, streamBytes);

    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) fail("socket");
    const timeval timeout{kReceiveTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("connect");

    const auto start = std::chrono::steady_clock::now();
    const std::string request = hexToBytes(command);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) fail("send");

    char buffer[kMaxReceive + 1];
    unsigned long long received = 0;
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, kMaxReceive, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("recv");
        if (n == 0) break;
        received += static_cast<unsigned long long>(n);
        writer.catchUp(received);
    }
    writer.finish();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(fd);
    ::close(out);

    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf(
        "floor received=%llu seconds=%.6f cpu_s=%.6f user_s=%.6f sys_s=%.6f maxrss_kib=%ld\n",
        received, wall, seconds(usage.ru_utime) + seconds(usage.ru_stime), seconds(usage.ru_utime),
        seconds(usage.ru_stime), usage.ru_maxrss);
    return 0;
}

// An HTTP receiver for bench/post_bench.sh: takes POSTs on 127.0.0.1:PORT (HTTP/1.1, one
// connection at a time, keep-alive), counts the read objects in each body (inflating gzip
// ones) and answers 204, until N reads have come or the time-out has passed. Prints one line
// of key=value words: the reads, the batches, and the rate from the first request to the
// last; exits 1 when fewer than N came.
//
//   post_receiver PORT N TIMEOUT_S
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// Inflates in 64 KiB pieces until zlib returns something other than Z_OK: the end of the stream,
// an error, or no progress because the input ran out. A damaged or cut-off body therefore yields
// the text recovered up to that point, and an empty string if zlib cannot start.
std::string inflateGzip(const std::string& body) {
    z_stream stream{};
    std::string out;
    // 15 is the largest window, and adding 16 makes zlib expect a gzip header and trailer instead
    // of its own format.
    if (inflateInit2(&stream, 15 + 16) != Z_OK) return out;
    char buffer[1 << 16];
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    stream.avail_in = static_cast<uInt>(body.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        rc = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - stream.avail_out);
    }
    inflateEnd(&stream);
    return out;
}

std::size_t countReads(const std::string& body) {
    std::size_t count = 0;
    // The search resumes 7 characters on, the length of the key, so each object is counted once.
    for (auto at = body.find("{\"time\""); at != std::string::npos;
         at = body.find("{\"time\"", at + 7)) {
        ++count;
    }
    return count;
}

// `name` carries the colon and space and must match the sender's letter case. A missing header
// gives an empty string, which the caller's strtoull turns into length 0. The last header has no
// line end, since the head is cut before the blank line; find then returns npos and substr runs to
// the end of the head.
std::string headerValue(const std::string& head, const char* name) {
    const auto at = head.find(name);
    if (at == std::string::npos) return {};
    const auto start = at + std::strlen(name);
    return head.substr(start, head.find("\r\n", start) - start);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: post_receiver PORT N TIMEOUT_S\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const unsigned long long want = std::strtoull(argv[2], nullptr, 10);
    const auto deadline = Clock::now() + std::chrono::seconds(std::atoi(argv[3]));
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 4) != 0) {
        std::perror("post_receiver: bind");
        return 1;
    }
    std::fprintf(stderr, "listening\n");
    unsigned long long reads = 0, batches = 0, bytes = 0;
    Clock::time_point first{}, last{};
    std::string buffer;
    int connection = -1;
    char chunk[1 << 16];
    // Each pass does one step: accept, answer one request, or receive. The polls wait at most 100
    // ms, so an idle sender cannot hold the loop much past the deadline.
    while (reads < want && Clock::now() < deadline) {
        if (connection < 0) {
            pollfd fd{listener, POLLIN, 0};
            if (::poll(&fd, 1, 100) <= 0) continue;
            connection = ::accept(listener, nullptr, nullptr);
            buffer.clear();
            continue;
        }
        // Buffered data is tried before the socket is polled, because one receive may bring more
        // than one request. With the blank line at 120 and a length of 500, the request is
        // complete at 624 bytes.
        const auto headEnd = buffer.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
            const std::string head = buffer.substr(0, headEnd);
            const std::size_t length =
                std::strtoull(headerValue(head, "Content-Length: ").c_str(), nullptr, 10);
            if (buffer.size() >= headEnd + 4 + length) {
                std::string body = buffer.substr(headEnd + 4, length);
                buffer.erase(0, headEnd + 4 + length);
                if (headerValue(head, "Content-Encoding: ") == "gzip") body = inflateGzip(body);
                // Taken once the first body is complete and inflated, so its transfer is outside
                // the span.
                if (batches == 0) first = Clock::now();
                reads += countReads(body);
                // Counts the body as sent, before inflating.
                bytes += length;
                ++batches;
                last = Clock::now();
                static const char kAnswer[] = "HTTP/1.1 204 No Content\r\n\r\n";
                if (::send(connection, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL) < 0) {
                    ::close(connection);
                    connection = -1;
                }
                continue;
            }
        }
        pollfd fd{connection, POLLIN, 0};
        if (::poll(&fd, 1, 100) <= 0) continue;
        const ssize_t got = ::recv(connection, chunk, sizeof chunk, 0);
        // The peer closed or the receive failed; a partial request is dropped when the next
        // connection clears the buffer.
        if (got <= 0) {
            ::close(connection);
            connection = -1;
            continue;
        }
        buffer.append(chunk, static_cast<std::size_t>(got));
    }
    // Without batches both times are equal, so the span is 0 and the rate prints as 0.
    const double span = std::chrono::duration<double>(last - first).count();
    std::printf(
        "reads=%llu batches=%llu body_bytes=%llu seconds=%.3f reads_per_s=%.0f complete=%s\n",
        reads, batches, bytes, span, span > 0 ? static_cast<double>(reads) / span : 0.0,
        reads >= want ? "yes" : "no");
    return reads >= want ? 0 : 1;
}

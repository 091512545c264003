// A real HTTP client for the web server's tests (libcurl), every call bounded in time, and a
// raw connection for the clients that misbehave on purpose.
#pragma once

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Fetches over HTTP with libcurl, and over a bare TCP socket where a test needs control of the
// bytes. A plain call blocks and hands back status, body, headers or an error in one value. A
// stream is instead read on a thread of its own, which shares its text and final result with the
// test under a mutex, so the test can look at the text while it grows and then split it into
// events. The raw connection keeps its socket for its lifetime and learns of the peer's close only
// while receiving.
struct HttpAnswer {
    long status = 0;  // 0: no answer (error says why)
    std::string body;
    std::map<std::string, std::string> headers;  // names in lower case; the last of each
    std::string error;

    // The name must be given in lower case, as the keys are stored: "content-type" can match,
    // "Content-Type" cannot. An absent header and one with an empty value both give an empty
    // string.
    std::string header(const std::string& name) const {
        const auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
};

struct HttpCall {
    std::string method = "GET";
    std::vector<std::string> headers;
    std::string caFile;  // HTTPS: the certificate to trust
    // Bounds the whole transfer, connecting included; httpCall also gives the connecting alone at
    // most 2000 ms.
    long timeoutMs = 5000;
};

// libcurl may call this several times for one body, so it appends. Returning any count other than
// the one received would make libcurl abort the transfer.
inline std::size_t curlBody(char* data, std::size_t size, std::size_t count, void* into) {
    static_cast<std::string*>(into)->append(data, size * count);
    return size * count;
}

// libcurl hands over one header line per call, not null-terminated, hence the explicit length. The
// status line "HTTP/1.1 200 OK" and the blank line that ends the headers have no colon and are
// passed over. "Content-Type: text/html\r\n" is stored as "content-type" with the value
// "text/html".
inline std::size_t curlHeader(char* data, std::size_t size, std::size_t count, void* into) {
    std::string line(data, size * count);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
        (*static_cast<std::map<std::string, std::string>*>(into))[name] = value;
    }
    return size * count;
}

// An HTTP error such as 404 is still an answer: status is 404 and error stays empty. Only a failed
// transfer leaves status at 0, and then body and headers may hold what came before the failure.
inline HttpAnswer httpCall(const std::string& url, const HttpCall& call = {}) {
    HttpAnswer answer;
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        answer.error = "curl_easy_init";
        return answer;
    }
    curl_slist* headers = nullptr;
    for (const std::string& header : call.headers)
        headers = curl_slist_append(headers, header.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for its timeouts, which would not suit a process with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, call.timeoutMs);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 2000L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, curlBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, curlHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer.headers);
    if (call.method == "HEAD") {
        // Without this libcurl would wait for the body that a HEAD answer's Content-Length
        // announces but that does not follow.
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (call.method != "GET") {
        // Changes only the method word of the request; no request body is sent.
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    }
    if (!call.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, call.caFile.c_str());
    const CURLcode code = curl_easy_perform(curl);
    if (code == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    } else {
        answer.error = curl_easy_strerror(code);
    }
    // libcurl does not copy the list, so it may be freed only after the transfer has ended.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return answer;
}

// A stream read in a thread of its own until the server ends it or the bound runs out.
class StreamReader {
  public:
    explicit StreamReader(std::string url, long timeoutMs = 15000,
                          std::vector<std::string> headers = {})
        : thread_([this, url = std::move(url), timeoutMs, headers = std::move(headers)] {
              HttpCall call;
              call.timeoutMs = timeoutMs;
              call.headers = headers;
              CURL* curl = curl_easy_init();
              curl_slist* list = nullptr;
              for (const std::string& h : call.headers) list = curl_slist_append(list, h.c_str());
              curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
              curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
              curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, call.timeoutMs);
              curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
              curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &StreamReader::take);
              curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
              const CURLcode code = curl_easy_perform(curl);
              long status = 0;
              curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
              curl_slist_free_all(list);
              curl_easy_cleanup(curl);
              // Taken only after the transfer: take() locks the same mutex during it, so holding
              // it earlier would deadlock. Result and done_ change under one lock, so whoever sees
              // done() also sees the final code, status and text.
              std::lock_guard<std::mutex> lock(mutex_);
              code_ = code;
              status_ = status;
              done_ = true;
          }) {}
    // The thread writes into this object, so it must end first; this can block until the server
    // ends the stream or timeoutMs runs out.
    ~StreamReader() { join(); }

    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;

    // Gives a copy, so the caller can search it while the thread goes on appending.
    std::string text() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }
    bool done() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return done_;
    }
    // The stream ended as a stream should: the server finished it.
    bool endedCleanly() const {
        std::lock_guard<std::mutex> lock(mutex_);
        // A stream cut off by the timeout has done_ set too, but its code is not CURLE_OK.
        return done_ && code_ == CURLE_OK && status_ == 200;
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }

  private:
    static std::size_t take(char* data, std::size_t size, std::size_t count, void* self) {
        auto* reader = static_cast<StreamReader*>(self);
        std::lock_guard<std::mutex> lock(reader->mutex_);
        reader->text_.append(data, size * count);
        return size * count;
    }

    mutable std::mutex mutex_;
    std::string text_;
    bool done_ = false;
    CURLcode code_ = CURLE_OK;
    long status_ = 0;
    // Must stay the last member: members are initialised in this order, and the thread uses the
    // mutex and the fields above as soon as it starts.
    std::thread thread_;
};

// One Server-Sent Event as the stream carried it.
struct SseEvent {
    std::string name;
    std::string data;
};

// Takes only events closed by a blank line, so a half-received one at the end is left out. "event:
// tag\ndata: a\ndata: b\n\n" gives the name "tag" and the data "a\nb". Blocks without an event
// name, such as comments that keep the stream alive, are dropped.
inline std::vector<SseEvent> parseSse(const std::string& text) {
    std::vector<SseEvent> events;
    std::size_t at = 0;
    while (true) {
        const auto end = text.find("\n\n", at);
        if (end == std::string::npos) break;
        SseEvent event;
        std::size_t line = at;
        while (line < end) {
            // The block's last line has its newline at end itself, so line becomes end + 1 and the
            // loop stops.
            const auto next = std::min(text.find('\n', line), end);
            const std::string part = text.substr(line, next - line);
            if (part.rfind("event: ", 0) == 0) event.name = part.substr(7);
            if (part.rfind("data: ", 0) == 0) {
                if (!event.data.empty()) event.data += "\n";
                event.data += part.substr(6);
            }
            line = next + 1;
        }
        if (!event.name.empty()) events.push_back(std::move(event));
        at = end + 2;
    }
    return events;
}

// A TCP connection to loopback that does exactly what the test says, and no more.
class RawConnection {
  public:
    explicit RawConnection(std::uint16_t port, int receiveBuffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Set before connecting, because the TCP window scale is agreed in the handshake; 0 keeps
        // the system's default size.
        if (receiveBuffer > 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return connected_; }
    bool send(const std::string& bytes) {
        // With MSG_NOSIGNAL, a peer that has gone gives false here instead of a SIGPIPE that would
        // end the test process. A partial send also counts as false.
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // What arrives within `timeout`, until the peer closes (closed() then says so).
    std::string receive(std::chrono::milliseconds timeout) {
        std::string got;
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!closed_) {
            // The time left is worked out anew each round, so a peer that trickles bytes cannot
            // stretch the wait: with 500 ms and a chunk after 200, the next poll gets about 300.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buffer[4096];
            const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
            // 0 is the peer's orderly close and a negative value an error such as a reset; both
            // count as closed. Bytes already gathered are still returned, and later calls return
            // empty at once.
            if (n <= 0) {
                closed_ = true;
                break;
            }
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }
    bool closed() const { return closed_; }

  private:
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
};

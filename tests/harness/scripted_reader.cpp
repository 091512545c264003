/*
 * Plays the server end of one TCP connection on loopback from a script. The chained calls only
 * queue steps; start() listens and launches serve(), which accepts a connection and runs the steps
 * in order until one fails or the object is being destroyed. A second thread collects what the
 * peer sends, and one mutex with one condition variable links both threads to the waiting callers.
 * Queue every step before start(), because serve() walks the list without the lock.
 */
#include "tests/harness/scripted_reader.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace {

bool sendAll(int fd, const char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        // MSG_NOSIGNAL turns a vanished peer into a failed send instead of a SIGPIPE that could
        // end the test.
        const ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::string openingBytes() { return hexBytes("C0 00 00 00 00 01 7E 72 64 0D 0A"); }

ScriptedReader::ScriptedReader(int port) : port_(port) {}

ScriptedReader::~ScriptedReader() {
    {
        // Set under the mutex, so that a waiter cannot test the flag just before the change and
        // then miss the notification.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    // Wakes a serve() still waiting for a connection. Its thread is joined before connFd_ and
    // recvThread_ are looked at, since serve() and its steps change both.
    if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    // Ends a blocked recv. The descriptor is closed only after the join, so its number cannot be
    // reused under the receiver.
    if (connFd_ >= 0) ::shutdown(connFd_, SHUT_RDWR);
    if (recvThread_.joinable()) recvThread_.join();
    if (connFd_ >= 0) ::close(connFd_);
    if (listenFd_ >= 0) ::close(listenFd_);
}

// Searches from just past the previous match, so the same bytes cannot satisfy two steps: after 5
// bytes found at 10, the next search begins at 15. Other bytes in between are skipped.
ScriptedReader& ScriptedReader::expect(const Bytes& bytes) {
    steps_.push_back({[this, bytes] {
        std::size_t at = 0;
        const bool found = waitFor(
            [&] {
                // waitFor() calls this with the mutex held, so it must not lock it again.
                at = received_.find(bytes, expectFrom_);
                return at != std::string::npos;
            },
            std::chrono::seconds(15));
        // Destruction ends the wait here too, not only the time-out.
        if (!found) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (failure_.empty()) failure_ = "expected bytes never arrived";
            return false;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        expectFrom_ = at + bytes.size();
        return true;
    }});
    return *this;
}

ScriptedReader& ScriptedReader::send(const Bytes& bytes) {
    // The lambda keeps its own copy of the bytes, and reads connFd_ only when the step runs, as no
    // connection exists while steps are queued.
    steps_.push_back({[this, bytes] { return sendAll(connFd_, bytes.data(), bytes.size()); }});
    return *this;
}

// The last size repeats until the bytes run out: 10 bytes with sizes {1, 3} go out as 1, 3, 3, 3.
// `sizes` must not be empty.
ScriptedReader& ScriptedReader::sendInPieces(const Bytes& bytes, std::vector<std::size_t> sizes,
                                             std::chrono::milliseconds gap) {
    steps_.push_back({[this, bytes, sizes, gap] {
        std::size_t done = 0;
        for (std::size_t i = 0; done < bytes.size(); ++i) {
            // A size of 0 counts as 1, otherwise the loop would not advance.
            const std::size_t size = std::max<std::size_t>(1, sizes[std::min(i, sizes.size() - 1)]);
            const std::size_t n = std::min(size, bytes.size() - done);
            if (!sendAll(connFd_, bytes.data() + done, n)) return false;
            done += n;
            // No gap after the last piece, so the next step follows at once.
            if (done < bytes.size()) std::this_thread::sleep_for(gap);
        }
        return true;
    }});
    return *this;
}

ScriptedReader& ScriptedReader::pause(std::chrono::milliseconds duration) {
    steps_.push_back({[this, duration] {
        std::unique_lock<std::mutex> lock(mutex_);
        // Waits on the condition instead of sleeping, so destruction cuts the pause short; the
        // step then fails and ends the script.
        changed_.wait_for(lock, duration, [this] { return stopping_; });
        return !stopping_;
    }});
    return *this;
}

ScriptedReader& ScriptedReader::close() {
    // Closes the sending direction only: the peer sees the end of the stream, while what it still
    // sends is collected.
    steps_.push_back({[this] { return ::shutdown(connFd_, SHUT_WR) == 0; }});
    return *this;
}

ScriptedReader& ScriptedReader::reset() {
    steps_.push_back({[this] {
        // A zero linger makes close() send RST. The receiver is woken and joined first, so
        // that the descriptor is not closed under it.
        linger hard{1, 0};
        ::setsockopt(connFd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::shutdown(connFd_, SHUT_RD);
        if (recvThread_.joinable()) recvThread_.join();
        const bool closed = ::close(connFd_) == 0;
        // Keeps the destructor from closing the number again, and makes a later send step fail.
        connFd_ = -1;
        return closed;
    }});
    return *this;
}

// The action runs on the script's thread without the mutex, so it may call received(). It must not
// throw, as nothing there catches, and the step counts as done whatever it did.
ScriptedReader& ScriptedReader::run(std::function<void(int fd)> action) {
    steps_.push_back({[this, action] {
        action(connFd_);
        return true;
    }});
    return *this;
}

void ScriptedReader::start() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error("socket failed");
    // Allows the bind while old connections on the port are still in TIME_WAIT.
    const int on = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 1) != 0) {
        throw std::runtime_error(std::string("listen failed: ") + std::strerror(errno));
    }
    thread_ = std::thread([this] { serve(); });
}

void ScriptedReader::serve() {
    pollfd waiting{listenFd_, POLLIN, 0};
    // Accept with a bound wait so that a test whose console never connects still ends.
    int ready;
    do {
        ready = ::poll(&waiting, 1, 30000);
    } while (ready < 0 && errno == EINTR);
    // poll also returns when the destructor shuts the listener down; accept4 then fails, and the
    // branch below ends the thread.
    const int fd = ready > 0 ? ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd < 0) {
            failure_ = "no connection";
            done_ = true;
            changed_.notify_all();
            return;
        }
        connFd_ = fd;
        connected_ = true;
    }
    // Takes `fd` by value, so it does not depend on connFd_, which the script's thread may change.
    recvThread_ = std::thread([this, fd] {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            // A receive error, such as a reset by the peer, counts as a close too.
            if (n <= 0) {
                peerClosed_ = true;
                changed_.notify_all();
                return;
            }
            received_.append(buffer, static_cast<std::size_t>(n));
            changed_.notify_all();
        }
    });
    for (auto& step : steps_) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) break;
        }
        // Called without the mutex, because steps such as expect() and pause() lock it themselves.
        if (!step.action()) {
            std::lock_guard<std::mutex> lock(mutex_);
            // Keeps the more exact message that expect() may have left.
            if (failure_.empty()) failure_ = "a script step failed";
            break;
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Set after a failed step as well, so finished() returns then instead of using up its
    // time-out.
    done_ = true;
    changed_.notify_all();
}

bool ScriptedReader::waitFor(std::function<bool()> predicate, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // False while stopping even if the predicate holds, so a script step does not go on during
    // destruction.
    return changed_.wait_for(lock, timeout, [&] { return stopping_ || predicate(); }) && !stopping_;
}

bool ScriptedReader::finished(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, timeout, [this] { return done_; });
    return done_ && failure_.empty();
}

// `size` counts from the start of the connection, not from this call. A peer that closes early
// does not shorten the wait.
bool ScriptedReader::waitForReceived(std::size_t size, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return received_.size() >= size; });
}

// Becomes true after the script's own reset() too, whose shutdown ends the receive in the same
// way.
bool ScriptedReader::waitForPeerClose(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return peerClosed_; });
}

ScriptedReader::Bytes ScriptedReader::received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

bool ScriptedReader::connected() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connected_;
}

std::string ScriptedReader::failure() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
}

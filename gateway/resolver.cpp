/*
 * Runs getaddrinfo on worker threads and hands the results back through a queue and an eventfd.
 * lookUp() queues a request and starts a thread if too few are waiting; the thread resolves the
 * name with the mutex released, stores the answer and writes to the eventfd; take() clears the
 * eventfd and empties the answers. All of this lives in one shared state that outlasts the
 * resolver while a lookup still runs. The address helpers stand apart and touch none of it.
 */
#include "gateway/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "loop/unique_fd.h"

namespace {

struct Request {
    std::uint64_t token;
    std::string host;
    std::uint16_t port;
};

Resolver::Answer lookUpNow(const Request& request) {
    Resolver::Answer answer;
    answer.token = request.token;
    addrinfo hints{};
    // No AI_ADDRCONFIG: it drops loopback's addresses on a host that has no other.
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo lists an address once for each type, so the same one could
    // be tried several times.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(request.port);
    const int rc = ::getaddrinfo(request.host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        // EAI_SYSTEM says only that the reason is in errno; the other codes have a text of their
        // own.
        answer.error = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
        return answer;
    }
    for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
        if (at->ai_addrlen > sizeof(sockaddr_storage)) continue;
        ResolvedAddress address;
        std::memcpy(&address.address, at->ai_addr, at->ai_addrlen);
        address.size = at->ai_addrlen;
        answer.addresses.push_back(address);
    }
    ::freeaddrinfo(found);
    if (answer.addresses.empty()) answer.error = "no address";
    return answer;
}

}  // namespace

std::string resolvedHost(const ResolvedAddress& address) {
    // Stays "?" for a family other than IPv4 and IPv6. The longest IPv6 text fits, and so does any
    // IPv4 one.
    char text[INET6_ADDRSTRLEN] = "?";
    if (address.address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address.address);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    } else if (address.address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address.address);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    }
    return text;
}

std::string resolvedText(const ResolvedAddress& address) {
    std::uint16_t port = 0;
    if (address.address.ss_family == AF_INET6) {
        port = ntohs(reinterpret_cast<const sockaddr_in6*>(&address.address)->sin6_port);
        return "[" + resolvedHost(address) + "]:" + std::to_string(port);
    }
    port = ntohs(reinterpret_cast<const sockaddr_in*>(&address.address)->sin_port);
    return resolvedHost(address) + ":" + std::to_string(port);
}

// AI_NUMERICHOST makes getaddrinfo refuse a name instead of looking it up, so nothing here waits
// for a server. `out` is written only on success and keeps its old value on false.
bool numericAddress(const std::string& host, std::uint16_t port, ResolvedAddress& out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return false;
    const bool fits = found != nullptr && found->ai_addrlen <= sizeof out.address;
    if (fits) {
        out = ResolvedAddress{};
        std::memcpy(&out.address, found->ai_addr, found->ai_addrlen);
        out.size = found->ai_addrlen;
    }
    ::freeaddrinfo(found);
    return fits;
}

// What the loop and the threads share. The threads hold it too, so that one still in a
// lookup when the resolver goes finds it whole when it comes back.
struct Resolver::Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Request> requests;
    std::vector<Answer> answers;
    bool stopping = false;
    // Threads inside the wait in serve(). One that is notified but not yet awake still counts,
    // which is why lookUp() compares this with the queue's length and not with zero.
    std::size_t idle = 0;
    UniqueFd event;

    struct Worker {
        std::thread thread;
        bool busy = false;
    };
    std::deque<Worker> workers;  // touched by the loop's thread only, and busy under the mutex

    // The mutex is held throughout except during the lookup itself, so other threads and the loop
    // go on meanwhile. `busy` changes under it, which lets the destructor tell a thread in a
    // lookup from one that will soon see `stopping`.
    void serve(Worker& self) {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            ++idle;
            wake.wait(lock, [&] { return stopping || !requests.empty(); });
            --idle;
            if (stopping) return;
            const Request request = std::move(requests.front());
            requests.pop_front();
            self.busy = true;
            lock.unlock();
            Answer answer = lookUpNow(request);
            lock.lock();
            self.busy = false;
            if (stopping) return;
            answers.push_back(std::move(answer));
            const std::uint64_t one = 1;
            // A full counter still wakes the loop; nothing more is needed.
            [[maybe_unused]] const auto written = ::write(event.get(), &one, sizeof one);
        }
    }
};

Resolver::Resolver() : shared_(std::make_shared<Shared>()) {
    shared_->event.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
}

Resolver::~Resolver() {
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->stopping = true;
        for (auto& worker : shared_->workers) {
            // Busy in a lookup that may take the system resolver's whole time-out: it ends
            // by itself, holding the shared state (its Worker entry included).
            if (worker.busy) worker.thread.detach();
        }
    }
    shared_->wake.notify_all();
    // Detached threads are no longer joinable; the rest see `stopping` and return. They need the
    // mutex for that, so joining while it was held would deadlock.
    for (auto& worker : shared_->workers) {
        if (worker.thread.joinable()) worker.thread.join();
    }
}

int Resolver::pollFd() const { return shared_->event.get(); }

void Resolver::lookUp(std::uint64_t token, const std::string& host, std::uint16_t port) {
    if (!shared_->event) {
        Answer answer;
        answer.token = token;
        answer.error = "eventfd failed";
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->answers.push_back(std::move(answer));
        return;
    }
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->requests.push_back({token, host, port});
    // With one idle thread and one request queued, a second request makes 1 < 2 and starts another
    // thread. Once kThreads exist, it waits in the queue instead.
    if (shared_->idle < shared_->requests.size() && shared_->workers.size() < kThreads) {
        // A deque, because adding at its end leaves references to earlier entries valid, and each
        // running thread keeps one to its own.
        auto& worker = shared_->workers.emplace_back();
        std::shared_ptr<Shared> shared = shared_;
        worker.thread = std::thread([shared, &worker] { shared->serve(worker); });
    }
    shared_->wake.notify_one();
}

std::vector<Resolver::Answer> Resolver::take() {
    std::uint64_t count = 0;
    if (shared_->event) {
        // Cleared before the answers are taken: one that arrives in between leaves the eventfd
        // readable and costs at most an empty take(). The other way round its wake-up would be
        // lost. With nothing to read, the non-blocking descriptor returns at once.
        [[maybe_unused]] const auto got = ::read(shared_->event.get(), &count, sizeof count);
    }
    std::vector<Answer> answers;
    std::lock_guard<std::mutex> lock(shared_->mutex);
    answers.swap(shared_->answers);
    return answers;
}

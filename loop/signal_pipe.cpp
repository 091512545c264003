/*
 * Turns asynchronous signals into bytes that a poll loop can read. catchSignals() makes the pipe
 * before it installs the handler, the handler writes to one end, and takeSignals() empties the
 * other.
 */
#include "loop/signal_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace {

int signalPipe[2] = {-1, -1};

extern "C" void onSignal(int signal) {
    // The interrupted code may be about to test errno, which write() can change.
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signal);
    // A full pipe already holds enough bytes to wake the loop.
    [[maybe_unused]] const auto ignored = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

bool catchSignals(std::initializer_list<int> signals, std::initializer_list<int> unlessIgnored,
                  std::string& error) {
    // A later call reuses the pipe and only adds handlers.
    if (signalPipe[0] < 0 && ::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    for (const int signal : signals) ::sigaction(signal, &action, nullptr);
    for (const int signal : unlessIgnored) {
        struct sigaction old {};
        // A null new action only queries the current one.
        if (::sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        ::sigaction(signal, &action, nullptr);
    }
    return true;
}

int signalFd() { return signalPipe[0]; }

std::vector<int> takeSignals() {
    std::vector<int> signals;
    unsigned char bytes[64];
    for (;;) {
        const auto got = ::read(signalPipe[0], bytes, sizeof bytes);
        // The read end does not block, so an empty pipe ends the loop with EAGAIN.
        if (got <= 0) break;
        signals.insert(signals.end(), bytes, bytes + got);
    }
    return signals;
}

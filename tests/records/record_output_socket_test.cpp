// The record output on a TCP socket (standard output handed over by a service manager or a
// pipeline tool), on loopback inside the test's own network namespace: a reader that resets
// the connection has closed the output, as a pipe's reader that went away, and that is no
// failure of the run.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "records/record_output.h"

namespace {

// A connected pair over 127.0.0.1: [0] the reader's end, [1] the output's.
bool tcpPair(int fds[2]) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool listening =
        listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        ::listen(listener, 1) == 0 &&
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    fds[1] = listening ? ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
    const bool connected =
        fds[1] >= 0 && ::connect(fds[1], reinterpret_cast<sockaddr*>(&address), length) == 0;
    fds[0] = connected ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    if (listener >= 0) ::close(listener);
    // The reader's end never waits long: a fault fails the test, not its time-out.
    const timeval bound{1, 0};
    return fds[0] >= 0 && ::setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) == 0;
}

TEST(RecordOutputSocket, AReaderThatResetsTheConnectionHasClosedTheOutput) {
    int fds[2] = {-1, -1};
    ASSERT_TRUE(tcpPair(fds));
    RecordOutput::Status status = RecordOutput::Status::Ok;
    std::string error;
    std::string first(8, '\0');
    bool gotFirst = false;
    bool reset = false;
    {
        // Standard output as open() finds it; nothing is asserted until it is back.
        const int saved = ::dup(STDOUT_FILENO);
        ::dup2(fds[1], STDOUT_FILENO);
        RecordOutput output;
        const bool opened = output.open("", 0, error);
        output.buffer() += "a,1\n";
        output.added(LoopClock::now());
        gotFirst = opened && ::recv(fds[0], first.data(), first.size(), 0) == 4;
        // The reader goes with a reset (a zero linger), and the output's end has seen it.
        const linger abort{1, 0};
        ::setsockopt(fds[0], SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(fds[0]);
        pollfd entry{fds[1], POLLIN, 0};
        reset = ::poll(&entry, 1, 1000) == 1 && (entry.revents & (POLLERR | POLLHUP)) != 0;
        output.buffer() += "b,2\n";
        output.added(LoopClock::now());
        status = output.status();
        error = output.error();
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
    }
    ::close(fds[1]);
    ASSERT_TRUE(gotFirst) << error;
    EXPECT_EQ(first.substr(0, 4), "a,1\n");
    ASSERT_TRUE(reset);
    EXPECT_EQ(status, RecordOutput::Status::PipeClosed) << error;
}

}  // namespace

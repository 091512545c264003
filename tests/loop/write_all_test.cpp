// Writing all of a text while signals interrupt the write, against real pipes.
#include "loop/write_all.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>

namespace {

std::atomic<int> interruptions{0};
extern "C" void onAlarm(int) { interruptions.fetch_add(1); }

// A pipe of one page, so that a write of more blocks until the other end reads.
struct SmallPipe {
    int fds[2] = {-1, -1};
    SmallPipe() {
        if (::pipe2(fds, O_CLOEXEC) == 0) ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    }
    ~SmallPipe() {
        for (int fd : fds) {
            if (fd >= 0) ::close(fd);
        }
    }
};

std::string text(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + i * 7 % 26);
    return out;
}

// The reader starts late and reads slowly, so that the writer blocks again and again.
std::string readAll(int fd) {
    std::string got;
    char buffer[1024];
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (;;) {
        const auto n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return got;
        got.append(buffer, static_cast<std::size_t>(n));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST(WriteAll, EveryByteArrivesThoughSignalsInterruptTheBlockedWrite) {
    // Without SA_RESTART, as the programs catch their signals: a blocked write returns EINTR.
    struct sigaction action {
    }, previous{};
    action.sa_handler = onAlarm;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGALRM, &action, &previous), 0);
    itimerval every{{0, 5000}, {0, 5000}};
    ASSERT_EQ(::setitimer(ITIMER_REAL, &every, nullptr), 0);

    for (const bool nonBlocking : {false, true}) {
        SCOPED_TRACE(nonBlocking ? "non-blocking" : "blocking");
        SmallPipe pipe;
        ASSERT_GE(pipe.fds[1], 0);
        if (nonBlocking) ::fcntl(pipe.fds[1], F_SETFL, O_NONBLOCK);
        const std::string sent = text(256 * 1024);
        std::string received;
        std::thread reader([&] { received = readAll(pipe.fds[0]); });
        interruptions = 0;
        int error = 0;
        EXPECT_TRUE(writeAll(pipe.fds[1], sent, error)) << error;
        ::close(pipe.fds[1]);
        pipe.fds[1] = -1;
        reader.join();
        EXPECT_EQ(received.size(), sent.size());
        EXPECT_TRUE(received == sent);
        EXPECT_GT(interruptions.load(), 0);
    }

    const itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &previous, nullptr);
}

TEST(WriteAll, APipeWithoutAReaderIsAFailureWithItsReason) {
    std::signal(SIGPIPE, SIG_IGN);
    SmallPipe pipe;
    ::close(pipe.fds[0]);
    pipe.fds[0] = -1;
    int error = 0;
    EXPECT_FALSE(writeAll(pipe.fds[1], "held lines\n", error));
    EXPECT_EQ(error, EPIPE);
}

}  // namespace

// The record output over a pipe and a file: nothing held longer than the interval, whole
// buffers written, the header only into an empty file, and how a failed write is told.
#include "records/record_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;

std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const auto got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

class Pipe {
  public:
    Pipe() {
        if (::pipe2(fds_, O_NONBLOCK | O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
    }
    ~Pipe() {
        closeRead();
        ::close(fds_[1]);
    }
    int readFd() const { return fds_[0]; }
    int writeFd() const { return fds_[1]; }
    void closeRead() {
        if (fds_[0] >= 0) ::close(fds_[0]);
        fds_[0] = -1;
    }

  private:
    int fds_[2] = {-1, -1};
};

TEST(RecordOutput, HoldsRecordsAtMostTheFlushIntervalAndWritesThemWhole) {
    Pipe pipe;
    RecordOutput output;
    output.openFd(pipe.writeFd(), 100, false);
    const auto t0 = LoopClock::time_point() + 10s;
    output.buffer() += "a,1\n";
    output.added(t0);
    output.buffer() += "b,2\n";
    output.added(t0 + 60ms);
    EXPECT_EQ(*output.nextDeadline(), t0 + 100ms) << "counted from the oldest record held";
    output.advance(t0 + 99ms);
    EXPECT_EQ(drain(pipe.readFd()), "");
    output.advance(t0 + 100ms);
    EXPECT_EQ(drain(pipe.readFd()), "a,1\nb,2\n");
    EXPECT_FALSE(output.nextDeadline());

    // Without an interval, or on a terminal, each record goes at once.
    for (const auto& [ms, terminal] : {std::pair{0, false}, std::pair{100, true}}) {
        RecordOutput now;
        now.openFd(pipe.writeFd(), ms, terminal);
        now.buffer() += "c,3\n";
        now.added(t0);
        EXPECT_EQ(drain(pipe.readFd()), "c,3\n");
    }
}

// A reader that stops reading: nothing blocks, nothing is dropped, and past the bound the
// output says it is full, until the poll says there is room again.
TEST(RecordOutput, AStalledPipeHoldsTheRecordsUntilThePollSaysItTakesMore) {
    Pipe pipe;
    RecordOutput output;
    output.openFd(pipe.writeFd(), 0, false);
    const std::string record(100, 'r');
    std::size_t added = 0;
    while (!output.full() && added < 2 * RecordOutput::kHoldLimit) {
        output.buffer() += record + "\n";
        output.added(LoopClock::now());
        added += record.size() + 1;
    }
    ASSERT_TRUE(output.full());
    EXPECT_EQ(output.status(), RecordOutput::Status::Ok);
    EXPECT_EQ(output.pollFd(), pipe.writeFd());
    EXPECT_EQ(output.pollEvents(), POLLOUT);
    std::size_t got = 0;
    for (int round = 0; round < 100000 && !output.idle(); ++round) {
        got += drain(pipe.readFd()).size();
        output.onPoll(POLLOUT);
    }
    got += drain(pipe.readFd()).size();
    EXPECT_TRUE(output.idle());
    EXPECT_EQ(got, added);
    EXPECT_EQ(output.pollEvents(), 0);
}

extern "C" void onTestAlarm(int) {}

// Standard output that could not be made non-blocking (a terminal of another user, say) and
// has stalled: a signal interrupts the write, and the output must then wait for the poll, not
// block again at the next record, and its last attempt must not block the end.
TEST(RecordOutput, ABlockingOutputInterruptedBySignalWaitsForThePoll) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    struct sigaction action {};
    action.sa_handler = onTestAlarm;  // no SA_RESTART, as the logger's own handlers
    struct sigaction old {};
    ASSERT_EQ(::sigaction(SIGALRM, &action, &old), 0);
    itimerval every100ms{{0, 100000}, {0, 100000}};
    ::setitimer(ITIMER_REAL, &every100ms, nullptr);

    RecordOutput output;
    output.openFd(fds[1], 0, false);
    output.buffer() += std::string(256 * 1024, 'r') + "\n";  // four times what the pipe holds
    output.added(LoopClock::now());
    EXPECT_EQ(output.pollFd(), fds[1]);
    EXPECT_EQ(output.pollEvents(), POLLOUT);

    // From now on a tick only every second: a write that blocks shows as a long wait.
    itimerval slow{{1, 0}, {2, 0}};
    ::setitimer(ITIMER_REAL, &slow, nullptr);
    const auto start = std::chrono::steady_clock::now();
    output.buffer() += "next\n";
    output.added(LoopClock::now());
    const std::size_t left = output.finish();
    const auto took = std::chrono::steady_clock::now() - start;
    itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &old, nullptr);

    EXPECT_LT(took, 1s) << "a write blocked until the next signal";
    EXPECT_GT(left, 0u);
    EXPECT_EQ(drain(fds[0]).size() + left, 256u * 1024 + 1 + 5);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(RecordOutput, TheHeaderGoesOnlyIntoAnEmptyFileWhichIsAppendedTo) {
    TempDir dir("record-output");
    ASSERT_TRUE(dir.made());
    const std::string path = dir.file("reads.csv");
    for (int run = 0; run < 2; ++run) {
        RecordOutput output;
        output.setHeader("h\n");
        std::string error;
        ASSERT_TRUE(output.open(path, 100, error)) << error;
        output.buffer() += "r" + std::to_string(run) + "\n";
        EXPECT_TRUE(output.flush());
    }
    std::ifstream file(path);
    const std::string text((std::istreambuf_iterator<char>(file)), {});
    EXPECT_EQ(text, "h\nr0\nr1\n");
}

// A run killed in the middle of a write leaves a last line without its end: the next run's
// first record must not be glued onto it. A file opened for writing only is read all the same.
TEST(RecordOutput, ALastLineCutOffIsEndedBeforeTheNextRecord) {
    TempDir dir("record-output");
    ASSERT_TRUE(dir.made());
    const std::string path = dir.file("reads.csv");
    for (const bool byPath : {true, false}) {
        std::ofstream(path, std::ios::trunc) << "h\nr0,cut";
        // Standard output as a shell's >> hands it over: opened for writing only.
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        const int saved = ::dup(STDOUT_FILENO);
        if (!byPath) {
            ASSERT_EQ(::dup2(fd, STDOUT_FILENO), STDOUT_FILENO);
        }
        {
            RecordOutput output;
            output.setHeader("h\n");
            std::string error;
            EXPECT_TRUE(output.open(byPath ? path : "", 100, error)) << error;
            output.buffer() += "r1\n";
            EXPECT_TRUE(output.flush());
        }
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
        ::close(fd);
        std::ifstream file(path);
        const std::string text((std::istreambuf_iterator<char>(file)), {});
        EXPECT_EQ(text, "h\nr0,cut\nr1\n") << (byPath ? "-o FILE" : ">> FILE");
    }
}

TEST(RecordOutput, AClosedPipeAndAFullDiskAreToldApart) {
    std::signal(SIGPIPE, SIG_IGN);
    Pipe pipe;
    pipe.closeRead();
    RecordOutput closed;
    closed.openFd(pipe.writeFd(), 0, false);
    closed.buffer() += "x\n";
    closed.added(LoopClock::now());
    EXPECT_EQ(closed.status(), RecordOutput::Status::PipeClosed);

    RecordOutput full;
    std::string error;
    ASSERT_TRUE(full.open("/dev/full", 0, error)) << error;
    full.buffer() += "x\n";
    EXPECT_FALSE(full.flush());
    EXPECT_EQ(full.status(), RecordOutput::Status::Failed);
    EXPECT_EQ(full.error(), "No space left on device");
    // Once failed, nothing more is tried and the buffer does not grow.
    full.buffer() += "y\n";
    full.added(LoopClock::now());
    EXPECT_FALSE(full.flush());
    EXPECT_TRUE(full.buffer().empty());
}

}  // namespace

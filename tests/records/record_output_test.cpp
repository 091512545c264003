// The record output over a pipe, a socket and a file: nothing held longer than the interval,
// records whole and in order across many blocks, what is held counted to the byte, the header
// only into an empty file, and how a failed write is told.
#include "records/record_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/record_parsers.h"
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

// Bytes written into `fd`'s other end and not yet read.
std::size_t unread(int fd) {
    int bytes = 0;
    if (::ioctl(fd, FIONREAD, &bytes) != 0) ADD_FAILURE() << "FIONREAD";
    return static_cast<std::size_t>(bytes);
}

// A slow reader: at most `most` bytes.
std::string readSome(int fd, std::size_t most) {
    std::string text(most, '\0');
    const auto got = ::read(fd, text.data(), most);
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return text;
}

// Fills the pipe until it takes no more, as a reader that has stopped leaves it; the bytes.
std::size_t stall(int writeFd) {
    const std::string filler(4096, 'f');
    std::size_t bytes = 0;
    for (;;) {
        const auto wrote = ::write(writeFd, filler.data(), filler.size());
        if (wrote <= 0) return bytes;
        bytes += static_cast<std::size_t>(wrote);
    }
}

// Record `i`: its number, then a payload whose length varies, so that records end anywhere
// in the blocks and in the writes.
std::string numberedRecord(std::size_t i) {
    return std::to_string(i) + "," + std::string((i * 37) % 300, static_cast<char>('a' + i % 26)) +
           "\n";
}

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

// Many blocks' worth of records through an output that takes only part of each write: a pipe
// or a socket with a small buffer, read in small bites, faster or slower than the records
// come. Every byte arrives once and in order, and held() is at every step exactly what was
// added and has not reached the other end.
TEST(RecordOutput, RecordsAcrossManyBlocksArriveWholeAndInOrderThroughPartialWrites) {
    struct Consumer {
        const char* name;
        bool socket;  // standard output a socket (sendmsg), else a pipe of its own (writev)
        int flushMs;
        std::size_t readEvery;   // records between two reads
        std::size_t readAtMost;  // bytes per read
        std::size_t behind;      // the most held must reach this, or the case shows nothing
    };
    constexpr std::size_t kBlock = RecordOutput::kBlockSize;
    const Consumer consumers[] = {
        {"pipe, each record at once, bursts the reader keeps up with", false, 0, 50, 16384, 2000},
        {"pipe, each record at once, reader slower", false, 0, 7, 500, 8 * kBlock},
        {"pipe, held for the interval, reader slower", false, 100, 200, 20000, 8 * kBlock},
        {"socket, each record at once, reader slower", true, 0, 7, 500, 8 * kBlock},
        {"socket, held for the interval, reader slower", true, 100, 200, 20000, 8 * kBlock},
    };
    constexpr std::size_t kRecords = 20000;  // about 3 MiB: some fifty blocks
    std::string expected;
    for (std::size_t i = 0; i < kRecords; ++i) expected += numberedRecord(i);
    ASSERT_GT(expected.size(), 40 * RecordOutput::kBlockSize);

    for (const Consumer& consumer : consumers) {
        SCOPED_TRACE(consumer.name);
        int fds[2] = {-1, -1};  // [0] read here, [1] written by the output
        if (consumer.socket) {
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
            const int small = 4096;
            ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            // Non-blocking, so that nothing written to standard output meanwhile can block.
            ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
        } else {
            ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
            ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
        }
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);

        std::string received;
        std::string heldWrong;  // the first step at which held() was not exact
        std::size_t added = 0;
        std::size_t mostHeld = 0;
        bool idle = false;
        {
            // A socket goes in as standard output, the way open() finds it; nothing is
            // asserted until standard output is back.
            const int saved = consumer.socket ? ::dup(STDOUT_FILENO) : -1;
            RecordOutput output;
            if (consumer.socket) {
                ::dup2(fds[1], STDOUT_FILENO);
                std::string error;
                output.open("", consumer.flushMs, error);
            } else {
                output.openFd(fds[1], consumer.flushMs, false);
            }
            auto now = LoopClock::time_point() + 10s;
            const auto check = [&](const char* step, std::size_t record) {
                const std::size_t want = added - received.size() - unread(fds[0]);
                mostHeld = std::max(mostHeld, want);
                if (output.held() != want && heldWrong.empty()) {
                    heldWrong = std::string(step) + " of record " + std::to_string(record) +
                                ": held " + std::to_string(output.held()) + ", expected " +
                                std::to_string(want);
                }
            };
            for (std::size_t i = 0; i < kRecords; ++i) {
                const std::string record = numberedRecord(i);
                output.buffer() += record;
                added += record.size();
                now += 1ms;
                output.added(now);
                check("added", i);
                output.advance(now);
                check("advance", i);
                if (i % consumer.readEvery == 0) {
                    received += readSome(fds[0], consumer.readAtMost);
                    if (output.pollEvents() == POLLOUT) output.onPoll(POLLOUT);
                    check("read", i);
                }
            }
            output.flush();
            for (int round = 0; round < 100000 && !(output.idle() && unread(fds[0]) == 0);
                 ++round) {
                received += readSome(fds[0], consumer.readAtMost);
                if (output.pollEvents() == POLLOUT) output.onPoll(POLLOUT);
                check("drain", kRecords);
            }
            idle = output.idle() && output.status() == RecordOutput::Status::Ok;
            if (consumer.socket) {
                ::dup2(saved, STDOUT_FILENO);
                ::close(saved);
            }
        }
        ::close(fds[0]);
        ::close(fds[1]);

        EXPECT_TRUE(idle);
        EXPECT_EQ(heldWrong, "");
        EXPECT_GE(mostHeld, consumer.behind) << "the output was hardly behind its reader";
        ASSERT_EQ(received.size(), expected.size());
        EXPECT_TRUE(received == expected) << "bytes lost, repeated or out of order";
        const CsvRows rows = parseCsv(received);
        ASSERT_EQ(rows.size(), kRecords);
        for (std::size_t i = 0; i < kRecords; i += 997) EXPECT_EQ(rows[i][0], std::to_string(i));
    }
}

// A reader that has stopped: nothing is written, so held() is exactly what was added, the
// tail block is sealed exactly when it reaches the block size, full() turns on one byte past
// the hold limit and not before, and the blocks never cost much more than they hold. Read
// again later, everything arrives in order, and what stays allocated is the tail and one
// spare (a block that had to grow for a large record is let go).
TEST(RecordOutput, HeldAndFullAreExactAcrossBlocksAndAStalledPipeReadLaterGetsEverything) {
    constexpr std::size_t kBlock = RecordOutput::kBlockSize;
    for (const std::size_t size :
         {std::size_t{100}, std::size_t{999}, kBlock, kBlock + 1, 3 * kBlock}) {
        SCOPED_TRACE("records of " + std::to_string(size) + " bytes");
        Pipe pipe;
        RecordOutput output;
        output.openFd(pipe.writeFd(), 0, false);
        const std::size_t filler = stall(pipe.writeFd());
        ASSERT_GT(filler, 0u);

        std::string expected;
        std::size_t tail = 0;  // bytes since the last block was sealed
        const auto add = [&](std::size_t bytes) {
            std::string record(bytes - 1, static_cast<char>('a' + expected.size() % 26));
            record += '\n';
            output.buffer() += record;
            expected += record;
            tail += bytes;
            output.added(LoopClock::now());
            if (tail >= kBlock) tail = 0;
        };
        while (expected.size() + size <= RecordOutput::kHoldLimit) {
            add(size);
            ASSERT_EQ(output.held(), expected.size());
            ASSERT_EQ(output.buffer().size(), tail) << "sealed at the wrong size";
            ASSERT_FALSE(output.full());
            ASSERT_LE(output.reserved(), expected.size() / kBlock * RecordOutput::kBlockCapacity +
                                             3 * size + 2 * RecordOutput::kBlockCapacity);
        }
        if (expected.size() < RecordOutput::kHoldLimit)
            add(RecordOutput::kHoldLimit - expected.size());
        EXPECT_EQ(output.held(), RecordOutput::kHoldLimit);
        EXPECT_FALSE(output.full()) << "full at the limit itself";
        add(1);
        EXPECT_EQ(output.held(), RecordOutput::kHoldLimit + 1);
        EXPECT_TRUE(output.full());
        EXPECT_EQ(output.pollEvents(), POLLOUT);

        std::string received;
        for (int round = 0; round < 100000 && !(output.idle() && unread(pipe.readFd()) == 0);
             ++round) {
            received += drain(pipe.readFd());
            output.onPoll(POLLOUT);
            ASSERT_EQ(output.held(),
                      filler + expected.size() - received.size() - unread(pipe.readFd()));
        }
        received += drain(pipe.readFd());
        EXPECT_FALSE(output.full());
        EXPECT_EQ(output.pollEvents(), 0);
        ASSERT_EQ(received.size(), filler + expected.size());
        EXPECT_EQ(received.find_first_not_of('f'), filler);
        EXPECT_TRUE(received.compare(filler, std::string::npos, expected) == 0)
            << "bytes lost, repeated or out of order";
        EXPECT_LE(output.reserved(), 2 * RecordOutput::kBlockCapacity);
    }
}

// A reader that stalls and catches up, again and again: the block written last is kept (the
// only one besides the tail) and becomes the next tail when the tail is sealed, so that no
// block is made after the first.
TEST(RecordOutput, TheSpareBlockIsReusedOnceTheStalledReaderCatchesUp) {
    Pipe pipe;
    RecordOutput output;
    output.openFd(pipe.writeFd(), 0, false);
    const std::size_t block = output.buffer().capacity();  // what one block costs
    ASSERT_GE(block, RecordOutput::kBlockSize);
    const std::string record(999, 'r');
    std::size_t written = 0;
    std::size_t read = 0;
    const char* writtenLast = nullptr;  // the block sealed, then written, in the cycle before
    for (int cycle = 0; cycle < 10; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        written += stall(pipe.writeFd());
        const char* sealed = output.buffer().data();
        do {
            output.buffer() += record + "\n";
            written += record.size() + 1;
            output.added(LoopClock::now());
        } while (!output.buffer().empty());
        if (writtenLast != nullptr) {
            EXPECT_EQ(output.buffer().data(), writtenLast) << "the spare not taken up";
        }
        EXPECT_GE(output.reserved(), 2 * block);
        EXPECT_LT(output.reserved(), 3 * block) << "a block made while the spare was there";
        writtenLast = sealed;

        char sink[65536];
        for (int round = 0; round < 10000 && !(output.idle() && unread(pipe.readFd()) == 0);
             ++round) {
            const auto got = ::read(pipe.readFd(), sink, sizeof sink);
            if (got > 0) read += static_cast<std::size_t>(got);
            output.onPoll(POLLOUT);
        }
        EXPECT_TRUE(output.idle());
        EXPECT_GE(output.reserved(), 2 * block) << "the written block not kept as the spare";
        EXPECT_LT(output.reserved(), 3 * block);
    }
    EXPECT_EQ(read, written);
}

// A buffer that reaches the flush size is written at once, whatever the interval; one byte
// less waits for it.
TEST(RecordOutput, ExactlyTheFlushSizeHeldIsWrittenAtOnce) {
    TempDir dir("record-output");
    ASSERT_TRUE(dir.made());
    const std::string path = dir.file("reads.csv");
    RecordOutput output;
    std::string error;
    ASSERT_TRUE(output.open(path, 100, error)) << error;
    const auto t0 = LoopClock::time_point() + 10s;
    const std::string record = std::string(1023, 'r') + "\n";
    static_assert(RecordOutput::kFlushSize % 1024 == 0);
    const std::size_t records = RecordOutput::kFlushSize / record.size();
    for (std::size_t i = 0; i + 1 < records; ++i) {
        output.buffer() += record;
        output.added(t0);
    }
    output.buffer() += record.substr(1);
    output.added(t0);
    EXPECT_EQ(output.held(), RecordOutput::kFlushSize - 1);
    EXPECT_EQ(std::filesystem::file_size(path), 0u) << "written before the interval";
    output.buffer() += "\n";
    output.added(t0);
    EXPECT_EQ(output.held(), 0u);
    EXPECT_EQ(std::filesystem::file_size(path), RecordOutput::kFlushSize);
}

// A pipe or a socket whose reader goes away while nothing is to be written: the poll shows it
// and the output is closed then, not at the next record (which may be long in coming).
TEST(RecordOutput, AReaderThatGoesAwayWhileNothingIsHeldIsNoticedByThePoll) {
    for (const bool socket : {false, true}) {
        SCOPED_TRACE(socket ? "socket" : "pipe");
        int fds[2] = {-1, -1};  // [0] the reader's end, [1] the output's
        if (socket) {
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
            ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
        } else {
            ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
        }
        {
            RecordOutput output;
            output.openFd(fds[1], 100, false);
            output.buffer() += "a,1\n";
            output.added(LoopClock::now());
            EXPECT_TRUE(output.flush());
            EXPECT_EQ(output.held(), 0u);
            ASSERT_EQ(output.pollFd(), fds[1]) << "nothing would show the reader gone";
            ::close(fds[0]);
            pollfd entry{output.pollFd(), output.pollEvents(), 0};
            ASSERT_EQ(::poll(&entry, 1, 1000), 1);
            output.onPoll(entry.revents);
            EXPECT_EQ(output.status(), RecordOutput::Status::PipeClosed);
            EXPECT_TRUE(output.idle());
            EXPECT_EQ(output.pollFd(), -1);
        }
        ::close(fds[1]);
    }
}

// The last attempt at the end writes what the output takes by then, although it was waiting
// for the poll: a reader that caught up meanwhile gets everything.
TEST(RecordOutput, TheLastAttemptWritesWhatAReaderThatCaughtUpTakes) {
    Pipe pipe;
    RecordOutput output;
    output.openFd(pipe.writeFd(), 0, false);
    const std::size_t filler = stall(pipe.writeFd());
    std::string expected;
    for (int i = 0; i < 100; ++i) {
        const std::string record = numberedRecord(static_cast<std::size_t>(i));
        output.buffer() += record;
        expected += record;
        output.added(LoopClock::now());
    }
    ASSERT_EQ(output.pollEvents(), POLLOUT) << "not waiting for the poll";
    std::string received = drain(pipe.readFd());
    ASSERT_EQ(received.size(), filler);
    EXPECT_EQ(output.finish(), 0u);
    received += drain(pipe.readFd());
    EXPECT_TRUE(received.compare(filler, std::string::npos, expected) == 0);
    EXPECT_TRUE(output.idle());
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
    EXPECT_EQ(full.held(), 0u);
}

}  // namespace

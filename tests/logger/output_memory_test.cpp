// rfid-log as a process whose standard output is a pipe that its reader stops reading, then
// reads slowly: the logger holds at most its hold limit (then the readers wait in TCP), so
// its peak resident memory stays bounded, and every record it logged arrives, whole and in
// order.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <thread>

#include "records/record_output.h"
#include "tests/harness/log_run.h"
#include "tests/harness/scripted_reader.h"
#include "tests/harness/sim_process.h"
#include "tests/protocol/test_bytes.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;

const std::string kHeader = "time,reader,antenna,pc,epc,tid,rssi,phase,frequency";
constexpr long kPeakLimitKib = 16 * 1024;
constexpr auto kStall = 5s;
constexpr std::size_t kSlowRead = 1 << 20;  // bytes a second

// The sanitizers' shadow memory and quarantine make the resident size meaningless.
#if defined(RFID_SANITIZED_BUILD)
constexpr bool kMemoryMeasured = false;
#else
constexpr bool kMemoryMeasured = true;
#endif

// rfid-log with its standard output a pipe whose reading end is the test's, read only when
// the test says so; standard error goes to a file.
class PipedLog {
  public:
    explicit PipedLog(std::vector<std::string> args) {
        if (!dir_.made()) throw std::runtime_error("mkdtemp failed");
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        const std::string errPath = dir_.file("stderr");
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (err < 0 || in < 0) throw std::runtime_error("cannot open the child's files");
        const std::string program = logPath();
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::signal(SIGPIPE, SIG_IGN);
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::signal(SIGPIPE, SIG_DFL);
            ::dup2(in, 0);
            ::dup2(out[1], 1);
            ::dup2(err, 2);
            ::execv(program.c_str(), argv.data());
            _exit(127);
        }
        ::close(out[1]);
        ::close(err);
        ::close(in);
        out_ = out[0];
    }
    ~PipedLog() {
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }
    PipedLog(const PipedLog&) = delete;
    PipedLog& operator=(const PipedLog&) = delete;

    // Reads standard output into `into` until it holds `bytes` (or the end came, or nothing
    // came within the time-out): false unless it got them.
    bool readUntil(std::string& into, std::size_t bytes, std::chrono::milliseconds timeout) {
        char chunk[65536];
        while (into.size() < bytes) {
            pollfd fd{out_, POLLIN, 0};
            if (::poll(&fd, 1, static_cast<int>(timeout.count())) <= 0) return false;
            const auto got = ::read(out_, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            into.append(chunk, static_cast<std::size_t>(got));
        }
        return true;
    }
    // Reads until the end of standard output (the logger has closed it); false when it did
    // not come in time.
    bool readToEnd(std::string& into, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        char chunk[65536];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd fd{out_, POLLIN, 0};
            if (::poll(&fd, 1, 100) <= 0) continue;
            const auto got = ::read(out_, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return got == 0;
            into.append(chunk, static_cast<std::size_t>(got));
        }
        return false;
    }

    // The peak resident size so far, from /proc; -1 when it cannot be read.
    long peakKib() const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
        }
        return -1;
    }

    void interrupt() { ::kill(pid_, SIGINT); }

    // The exit status (128 + signal, -1 when it had to be killed) and the peak resident size
    // of its whole life, from wait4.
    int wait(std::chrono::milliseconds timeout, long& peakKib) {
        int status = 0;
        rusage usage{};
        const bool ended =
            pollUntil([&] { return ::wait4(pid_, &status, WNOHANG, &usage) == pid_; }, timeout);
        if (!ended) {
            ::kill(pid_, SIGKILL);
            ::wait4(pid_, &status, 0, &usage);
        }
        reaped_ = true;
        peakKib = usage.ru_maxrss;
        if (!ended) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::string error() const { return readFile(dir_.file("stderr")); }

  private:
    TempDir dir_{"rfid-piped-log"};
    pid_t pid_ = -1;
    int out_ = -1;
    bool reaped_ = false;
};

// The rows of `csv` checked in pieces of whole lines with the real parser: the header first,
// nine fields each, times never going back (one reader: the order of receipt). The records.
long long checkRecords(const std::string& csv) {
    long long records = -1;  // the header is not one
    std::string lastTime;
    std::size_t at = 0;
    while (at < csv.size()) {
        std::size_t end = csv.find('\n', std::min(csv.size(), at + (1 << 20)));
        end = end == std::string::npos ? csv.size() : end + 1;
        CsvRows rows;
        try {
            rows = parseCsv(csv.substr(at, end - at));
        } catch (const std::runtime_error& error) {
            ADD_FAILURE() << error.what() << " in bytes " << at << " to " << end;
            return records;
        }
        for (const auto& row : rows) {
            if (records < 0) {
                EXPECT_EQ(row, parseCsv(kHeader + "\n").front()) << "no header first";
            } else {
                if (row.size() != 9u || row[0] < lastTime) {
                    ADD_FAILURE() << "record " << records
                                  << " cut or out of order: " << (row.empty() ? "" : row[0])
                                  << " after " << lastTime;
                    return records;
                }
                lastTime = row[0];
            }
            ++records;
        }
        at = end;
    }
    EXPECT_TRUE(csv.empty() || csv.back() == '\n') << "the last record cut";
    return records;
}

TEST(OutputMemory, AStalledPipeKeepsTheLoggerWithinItsHoldLimitAndGetsEveryRecordLater) {
    SimProcess sim({"--no-announce", "--rate", "0", "--tags", "4"});
    ASSERT_TRUE(sim.listening());
    PipedLog log({"127.0.0.1"});

    // Nothing read: the logger fills its hold limit and leaves the reader waiting in TCP.
    std::this_thread::sleep_for(kStall);
    // Read again, slowly at first (1 MiB a second, the logger going on and off its limit),
    // then the backlog and as much again flowing through.
    std::string csv;
    for (int tick = 0; tick < 20; ++tick) {
        ASSERT_TRUE(log.readUntil(csv, csv.size() + kSlowRead / 10, 10s)) << log.error();
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(log.readUntil(csv, 3 * RecordOutput::kHoldLimit, 10s)) << log.error();
    const long runningPeak = log.peakKib();

    log.interrupt();
    EXPECT_TRUE(log.readToEnd(csv, 20s)) << "standard output never ended";
    long lifePeak = 0;
    const int status = log.wait(10s, lifePeak);
    const std::string err = log.error();
    ASSERT_EQ(status, 0) << err;

    RecordProperty("peak_kib_after_stall", static_cast<int>(runningPeak));
    RecordProperty("peak_kib_whole_run", static_cast<int>(lifePeak));
    const LogSummary summary = parseLogSummary(err);
    const long long records = checkRecords(csv);
    EXPECT_EQ(records, summary.logged) << "records logged but not arrived, or more arrived";
    EXPECT_GT(summary.logged, 0);
    if (kMemoryMeasured) {
        EXPECT_GT(runningPeak, 0);
        EXPECT_LT(runningPeak, kPeakLimitKib) << "peak resident KiB after the stall and the drain";
        EXPECT_LT(lifePeak, kPeakLimitKib) << "peak resident KiB of the whole run";
    }
}

// The output's reader has stopped reading: the logger never blocks in a write, so the run's
// own timers still go (the duration ends the reads on time: the reader is told to stop), and
// once the records are read again every one arrives and the run ends well.
TEST(OutputMemory, AStalledPipeHoldsUpNoTimerOfTheRun) {
    constexpr int kReports = 20000;  // some 2 MB of records: far more than the pipe takes
    std::string reports;
    for (int i = 0; i < kReports; ++i) {
        TagFields fields;
        fields.epc = "epc-" + std::to_string(100000 + i) + "..";
        reports += fields.message();
    }
    ScriptedReader reader;
    reader.expect(openingBytes())
        .send(hexBytes("7E 52 64") + "scripted\r\n")
        .expect(hexBytes("7E 61 66"))
        .send(reports);
    reader.start();
    // The reads start a second after the opening (the identification), the stop a second later.
    PipedLog log({"127.0.0.1", "-t", "2"});
    const std::string stop = hexBytes("7E 61 73 0D 0A");
    // Nobody reads the pipe yet: a timer held back by it would never stop the reader.
    ASSERT_TRUE(pollUntil([&] { return reader.received().find(stop) != std::string::npos; }, 10s))
        << "the duration did not stop the reader\n"
        << log.error();
    std::string csv;
    EXPECT_TRUE(log.readToEnd(csv, 30s)) << "standard output never ended";
    long lifePeak = 0;
    const int status = log.wait(10s, lifePeak);
    ASSERT_EQ(status, 0) << log.error();
    EXPECT_EQ(checkRecords(csv), kReports);
}

// A run ended while the output takes nothing: the readers are told to stop, but their reads
// wait in TCP until the output takes records again, however long that is; none is lost.
TEST(OutputMemory, ARunEndedWhileThePipeStallsLosesNoReadOfTheDrain) {
    SimProcess sim({"--no-announce", "--rate", "0", "--tags", "4"});
    ASSERT_TRUE(sim.listening());
    PipedLog log({"127.0.0.1"});
    std::this_thread::sleep_for(kStall);
    log.interrupt();
    // Longer than a drain may last while it is read.
    std::this_thread::sleep_for(3s);
    std::string csv;
    EXPECT_TRUE(log.readToEnd(csv, 30s)) << "standard output never ended";
    long lifePeak = 0;
    const int status = log.wait(10s, lifePeak);
    const std::string err = log.error();
    ASSERT_EQ(status, 0) << err;
    ASSERT_TRUE(sim.waitForSummaries("run", 1));
    const long long sent = sim.summaries("run")[0].number("total");
    EXPECT_EQ(sim.summaries("run")[0].text("end"), "stop");
    const LogSummary summary = parseLogSummary(err);
    EXPECT_EQ(summary.logged, sent) << "reads the reader sent were never logged";
    EXPECT_EQ(checkRecords(csv), sent);
}

}  // namespace

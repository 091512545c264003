// Runs one real console session against the simulated reader and measures it: the
// operator's answers are typed on a pipe, standard output goes to a file, and the driver
// watches that file for the first tag report and for the last one ("Total： N").
//
//   session_driver --console PATH --reports N --output FILE [--tid]
//
// Prints one line: reports per second (first to last report on the file), CPU seconds and
// peak resident memory of the console (from wait4), what it printed, and the start command
// that it sent (for the floor run, which sends the same).
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPollInterval = std::chrono::microseconds(200);
// Start-up takes about three seconds of the console's own pauses.
constexpr auto kFirstReportTimeout = std::chrono::seconds(30);
constexpr auto kStreamTimeout = std::chrono::seconds(300);
constexpr auto kExitTimeout = std::chrono::seconds(15);

const std::string kFirstLineLabel = "ANTENNA：";
const std::string kTotalLabel = "\t\tTotal： ";

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "session_driver: %s\n", what.c_str());
    std::exit(1);
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

bool childGone(pid_t pid, int& status, rusage& usage) {
    const pid_t r = ::wait4(pid, &status, WNOHANG, &usage);
    return r == pid;
}

// Reads what has been added to the file since the last call.
class FileFollower {
  public:
    explicit FileFollower(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY)) {
        if (fd_ < 0) fail("cannot read " + path);
    }
    ~FileFollower() { ::close(fd_); }

    // True once `needle` has appeared anywhere in the file.
    bool contains(const std::string& needle) {
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) return false;
            window_.append(chunk, static_cast<std::size_t>(n));
            if (window_.find(needle) != std::string::npos) return true;
            if (window_.size() > needle.size()) window_.erase(0, window_.size() - needle.size());
        }
    }

    // True when the file's last bytes hold `needle`; reads only the tail.
    bool tailContains(const std::string& needle) {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return false;
        const off_t size = st.st_size;
        const off_t from = size > 128 ? size - 128 : 0;
        char tail[128];
        const ssize_t n = ::pread(fd_, tail, static_cast<std::size_t>(size - from), from);
        return n > 0 &&
               std::string(tail, static_cast<std::size_t>(n)).find(needle) != std::string::npos;
    }

  private:
    int fd_;
    std::string window_;
};

struct OutputCheck {
    unsigned long long bytes = 0;
    unsigned long long lines = 0;
    unsigned long long firstLines = 0;  // lines that begin a tag report
    unsigned long long totals = 0;      // second lines, each with its count
    bool inOrder = true;                // the counts rise by one from 1
    std::string command;
};

OutputCheck checkOutput(const std::string& path) {
    OutputCheck check;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        check.bytes += line.size();
        if (!in.eof()) {
            ++check.lines;
            ++check.bytes;
        }
        if (line.compare(0, kFirstLineLabel.size(), kFirstLineLabel) == 0) ++check.firstLines;
        if (check.command.empty() && line.compare(0, 9, "7E,61,66,") == 0) check.command = line;
        const auto total = line.find(kTotalLabel);
        if (line.compare(0, 4, "EPC:") == 0 && total != std::string::npos) {
            ++check.totals;
            const auto count =
                std::strtoull(line.c_str() + total + kTotalLabel.size(), nullptr, 10);
            if (count != check.totals) check.inOrder = false;
        }
    }
    return check;
}

}  // namespace

int main(int argc, char** argv) {
    std::string console;
    std::string output;
    unsigned long long reports = 0;
    bool tid = false;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--tid") {
            tid = true;
        } else if (i + 1 < argc && option == "--console") {
            console = argv[++i];
        } else if (i + 1 < argc && option == "--output") {
            output = argv[++i];
        } else if (i + 1 < argc && option == "--reports") {
            reports = std::strtoull(argv[++i], nullptr, 10);
        } else {
            fail("usage: session_driver --console PATH --reports N --output FILE [--tid]");
        }
    }
    if (console.empty() || output.empty() || reports == 0)
        fail("--console, --output and --reports are needed");

    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open((output + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0) fail("cannot create " + output);
    int input[2];
    if (::pipe(input) != 0) fail("pipe");
    ::signal(SIGPIPE, SIG_IGN);

    const pid_t pid = ::fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        ::dup2(input[0], 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::close(input[0]);
        ::close(input[1]);
        ::execl(console.c_str(), console.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ::close(input[0]);
    ::close(out);
    ::close(err);

    auto type = [&](const std::string& text) {
        if (::write(input[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            fail("the console stopped reading its input");
        }
    };
    // No discovery, the simulator's address, then an inventory on antenna 1 without a time
    // limit; the run is ended with s once every report is on the file.
    type(std::string("n\n127.0.0.1\n1\n") + (tid ? "y" : "n") + "\n10000000\n0\n");

    FileFollower follower(output);
    int status = 0;
    rusage usage{};
    const auto begin = Clock::now();
    while (!follower.contains(kFirstLineLabel)) {
        if (childGone(pid, status, usage)) fail("the console ended before the first report");
        if (Clock::now() - begin > kFirstReportTimeout) fail("no tag report within 30 s");
        std::this_thread::sleep_for(kPollInterval);
    }
    const auto first = Clock::now();
    const std::string lastTotal = kTotalLabel + std::to_string(reports) + "\n";
    while (!follower.tailContains(lastTotal)) {
        if (childGone(pid, status, usage)) fail("the console ended before the last report");
        if (Clock::now() - first > kStreamTimeout) fail("the last report did not come in time");
        std::this_thread::sleep_for(kPollInterval);
    }
    const auto last = Clock::now();

    type("s\n9\n");
    ::close(input[1]);
    const auto stopAt = Clock::now();
    while (!childGone(pid, status, usage)) {
        if (Clock::now() - stopAt > kExitTimeout) {
            ::kill(pid, SIGKILL);
            ::wait4(pid, &status, 0, &usage);
            fail("the console did not end after s and 9");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    const OutputCheck check = checkOutput(output);
    const double wall = std::chrono::duration<double>(last - first).count();
    const double cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    const bool complete = check.totals == reports && check.firstLines == reports && check.inOrder;
    std::printf(
        "console reports=%llu printed=%llu in_order=%s seconds=%.6f reports_per_s=%.0f "
        "cpu_s=%.6f user_s=%.6f sys_s=%.6f maxrss_kib=%ld out_bytes=%llu out_lines=%llu "
        "exit=%d command=%s complete=%s\n",
        reports, check.totals, check.inOrder ? "yes" : "no", wall,
        wall > 0 ? static_cast<double>(reports) / wall : 0.0, cpu, seconds(usage.ru_utime),
        seconds(usage.ru_stime), usage.ru_maxrss, check.bytes, check.lines,
        WIFEXITED(status) ? WEXITSTATUS(status) : -1, check.command.c_str(),
        complete ? "yes" : "no");
    return complete && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

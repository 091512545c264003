// Runs a command that writes records to a file and measures it: CPU seconds and peak
// resident memory of that process (from wait4), its wall time, the records on the file and
// how fast they came: from the time in the first record (when the receive that completed its
// frame returned) to the moment the file reached its final size.
//
//   run_measured --output FILE [--stdout FILE] [--stderr FILE] [--timeout S] -- COMMAND...
//
// The first line of FILE is not counted when it is a CSV header ("time,..."). Prints one
// line of key=value words; the exit status is the command's (1 when it was killed).
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Short enough that the final size is seen within a millisecond; a stat is cheap.
constexpr auto kPollInterval = std::chrono::milliseconds(1);
constexpr auto kKillGrace = std::chrono::seconds(5);

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "run_measured: %s\n", what.c_str());
    std::exit(1);
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

double realtimeNow() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

long long fileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// "2026-12-22T04:10:00.123456Z" anywhere in the line, as seconds since the epoch; 0 if none.
double recordTime(const std::string& line) {
    for (std::size_t at = 0; at + 27 <= line.size(); ++at) {
        const char* p = line.c_str() + at;
        if (p[4] != '-' || p[7] != '-' || p[10] != 'T' || p[19] != '.' || p[26] != 'Z') continue;
        tm parts{};
        if (std::sscanf(p, "%4d-%2d-%2dT%2d:%2d:%2d", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                        &parts.tm_hour, &parts.tm_min, &parts.tm_sec) != 6) {
            continue;
        }
        parts.tm_year -= 1900;
        parts.tm_mon -= 1;
        return static_cast<double>(::timegm(&parts)) + std::atof(p + 19);
    }
    return 0;
}

struct FileCheck {
    unsigned long long records = 0;
    double firstTime = 0;
};

FileCheck checkFile(const std::string& path) {
    FileCheck check;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
        if (first && line.compare(0, 5, "time,") == 0) {
            first = false;
            continue;
        }
        if (check.records == 0) check.firstTime = recordTime(line);
        first = false;
        ++check.records;
    }
    return check;
}

int openOrNull(const std::string& path) {
    const int fd = ::open(path.empty() ? "/dev/null" : path.c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail("cannot create " + path);
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    std::string output;
    std::string outPath;
    std::string errPath;
    double timeout = 600;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--") {
            ++i;
            break;
        }
        if (i + 1 >= argc) fail("usage: run_measured --output FILE [...] -- COMMAND...");
        if (option == "--output") {
            output = argv[++i];
        } else if (option == "--stdout") {
            outPath = argv[++i];
        } else if (option == "--stderr") {
            errPath = argv[++i];
        } else if (option == "--timeout") {
            timeout = std::atof(argv[++i]);
        } else {
            fail("unknown option " + option);
        }
    }
    if (output.empty() || i >= argc) fail("usage: run_measured --output FILE [...] -- COMMAND...");
    std::vector<char*> command(argv + i, argv + argc);
    command.push_back(nullptr);

    const int out = openOrNull(outPath);
    const int err = openOrNull(errPath);
    const auto begin = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execv(command[0], command.data());
        _exit(127);
    }
    ::close(out);
    ::close(err);

    int status = 0;
    rusage usage{};
    long long size = -1;
    double changedAt = 0;
    bool killed = false;
    for (;;) {
        const pid_t r = ::wait4(pid, &status, WNOHANG, &usage);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) fail("wait4");
        const long long now = fileSize(output);
        if (now != size) {
            size = now;
            changedAt = realtimeNow();
        }
        const auto elapsed = std::chrono::steady_clock::now() - begin;
        if (!killed && elapsed > std::chrono::duration<double>(timeout)) {
            std::fprintf(stderr, "run_measured: no end within %.0f s, stopping it\n", timeout);
            ::kill(pid, SIGTERM);
            killed = true;
        } else if (killed && elapsed > std::chrono::duration<double>(timeout) + kKillGrace) {
            ::kill(pid, SIGKILL);
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (fileSize(output) != size) changedAt = realtimeNow();

    const FileCheck check = checkFile(output);
    const double span = check.firstTime > 0 ? changedAt - check.firstTime : 0;
    const double cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    const int exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::printf(
        "run exit=%d wall_s=%.6f cpu_s=%.6f user_s=%.6f sys_s=%.6f maxrss_kib=%ld records=%llu "
        "first_to_last_s=%.6f reads_per_s=%.0f\n",
        exitStatus, wall, cpu, seconds(usage.ru_utime), seconds(usage.ru_stime), usage.ru_maxrss,
        check.records, span, span > 0 ? static_cast<double>(check.records) / span : 0.0);
    return exitStatus == 0 && !killed ? 0 : 1;
}

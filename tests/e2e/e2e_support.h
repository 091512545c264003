// Helpers for the end-to-end scenarios: the console against the simulated reader (or a
// scripted one that misbehaves), with the printer's output taken apart so that the
// console's own dialogue can be compared exactly and the counts checked one by one.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/console/transcript.h"
#include "tests/harness/console_process.h"
#include "tests/inventory/output_masks.h"
#include "tests/support/test_support.h"

namespace e2e {

inline const std::string kSeparatorLine = std::string(66, '-') + "\n";
inline const std::string kStopEcho = "7E,61,73,0D,0A\n";
inline const std::string kExitLine = "Enter （s） exit Inventory\n";
inline const std::string kDumpLabel = "Received from reader: ";
inline const std::string kStopReplyBytes = "7e 52 73 0d 0a ";

// How many of the simulator's stop replies the dump line at `at` shows; 0 when it is no
// such line.
inline std::size_t stopRepliesAt(const std::string& text, std::size_t at) {
    if (text.compare(at, kDumpLabel.size(), kDumpLabel) != 0) return 0;
    std::size_t replies = 0;
    std::size_t next = at + kDumpLabel.size();
    while (text.compare(next, kStopReplyBytes.size(), kStopReplyBytes) == 0) {
        ++replies;
        next += kStopReplyBytes.size();
    }
    return next < text.size() && text[next] == '\n' ? replies : 0;
}
inline const std::string kTotalLabel = "\t\tTotal： ";

// The inventory dialogue up to the antenna string, after the screen was cleared.
inline std::string dialogue() {
    return "Enter （s） Stop Inventory\n-------------------------------\nTID Enabled（y/n） "
           "Please enter a sequence of 0 and 1 with a length of 8 to control the on/off states "
           "of 8 antennas (1-on,0-off):";
}

// From menu code 1 to the start command's echo, with the start time's seconds masked.
inline std::string runStart(const std::string& startEcho) {
    return transcript::clear() + dialogue() +
           "Please input the elapsed time of the inventory(Unit:s):<seconds>\n" + startEcho + "\n";
}

// The simulator's announcement as the listing shows it, numbered 1 and alone.
inline std::string simListing() {
    return "###########    1    ###########\nIP:127.0.0.1\nPORT:9600\nMAC:02:00:00:52:46:01\n"
           "MANUFACTURE NUMBER:SIM-0001\n\n###############################\n";
}

inline std::string discoveryShown() {
    return "[clear]\nGroup connected,Waiting...\n4...\n3...\n2...\n1...\n0...\n" + simListing();
}

// What the printer printed, taken out of the console's output.
struct PrinterOutput {
    std::vector<long long> totals;  // every "Total：" in order
    std::vector<int> antennas;      // every "ANTENNA：" in order
    std::size_t tagLinesWithTid = 0;
    std::size_t stopReplies = 0;  // the simulator's reply to a stop, dumped
};

inline bool endsWithPrompt(const std::string& text) {
    static const char* const kPrompts[] = {
        "Search for online devices？（y/n） ",
        "\t\tPlease input the IP address:",
        "\t\tPlease enter the instruction code: ",
        "TID Enabled（y/n） ",
        "(1-on,0-off):",
        "(Unit:s):",
        "with characters separated by 【,】.",
    };
    for (const char* prompt : kPrompts) {
        const std::size_t length = std::char_traits<char>::length(prompt);
        if (text.size() >= length && text.compare(text.size() - length, length, prompt) == 0) {
            return true;
        }
    }
    return false;
}

// Removes the printer's lines wherever they stand (another thread's text may have been
// cut by one), then every empty line, and masks the start time's seconds and the
// watchdog's elapsed time. Whatever the printer printed is handed back in `printed`.
// Anything else the reader caused (a hex dump of dropped bytes, another reply) stays in
// the text, so an exact comparison catches it.
inline std::string consoleOwnText(const std::string& output, PrinterOutput& printed,
                                  std::vector<double>* elapsed = nullptr) {
    std::string text;
    text.reserve(output.size() / 4);
    for (std::size_t at = 0; at < output.size();) {
        auto startsHere = [&](const std::string& what) {
            return output.compare(at, what.size(), what) == 0;
        };
        auto lineEnd = [&] {
            const auto end = output.find('\n', at);
            return end == std::string::npos ? output.size() : end + 1;
        };
        if (startsHere(kSeparatorLine)) {
            at += kSeparatorLine.size();
        } else if (const std::size_t replies = stopRepliesAt(output, at)) {
            // Replies to stops that came in one receive are dumped on one line.
            printed.stopReplies += replies;
            at += kDumpLabel.size() + replies * kStopReplyBytes.size() + 1;
        } else if (startsHere("ANTENNA：")) {
            const auto end = lineEnd();
            const std::string line = output.substr(at, end - at);
            printed.antennas.push_back(std::atoi(line.c_str() + std::string("ANTENNA：").size()));
            if (line.find("\tTID ：") != std::string::npos) ++printed.tagLinesWithTid;
            at = end;
        } else if (startsHere("EPC:")) {
            const auto end = lineEnd();
            const auto total = output.find(kTotalLabel, at);
            if (total < end) {
                printed.totals.push_back(std::atoll(output.c_str() + total + kTotalLabel.size()));
            }
            at = end;
        } else {
            text.push_back(output[at]);
            ++at;
        }
    }
    std::string collapsed;
    for (char c : text) {
        if (c == '\n' && (collapsed.empty() || collapsed.back() == '\n')) continue;
        // A prompt has no line end: one that follows it is the line end that closes a
        // reader message printed while the prompt was shown.
        if (c == '\n' && endsWithPrompt(collapsed)) continue;
        collapsed.push_back(c);
    }
    std::vector<std::string> seconds;
    collapsed = masks::maskNumber(collapsed, "(Unit:s):", "\n", "<seconds>", seconds);
    std::vector<double> ignored;
    return masks::maskElapsed(collapsed, elapsed != nullptr ? *elapsed : ignored);
}

// The same normalisation for an expected transcript that holds no printer output.
inline std::string withoutEmptyLines(const std::string& text) {
    std::string collapsed;
    for (char c : text) {
        if (c == '\n' && (collapsed.empty() || collapsed.back() == '\n')) continue;
        if (c == '\n' && endsWithPrompt(collapsed)) continue;
        collapsed.push_back(c);
    }
    return collapsed;
}

// The counts of one run: 1, 2, ... k, and, when reports still arrived after the run's
// count was reset for the menu, 1, 2, ... m behind them. The sum is what was counted.
inline long long countedInRun(const std::vector<long long>& totals, int maxSequences = 2) {
    long long counted = 0;
    long long expected = 1;
    int sequences = 0;
    for (long long total : totals) {
        if (total == 1 && expected != 1) {
            counted += expected - 1;
            expected = 1;
        }
        if (total == 1) ++sequences;
        EXPECT_EQ(total, expected) << "a count out of order";
        expected = total + 1;
    }
    EXPECT_LE(sequences, maxSequences) << "the count was reset too often";
    return counted + expected - 1;
}

// The text cut before each occurrence of `marker`: the first piece is what comes before
// the first one, every later piece begins with it.
inline std::vector<std::string> splitAt(const std::string& text, const std::string& marker) {
    std::vector<std::string> pieces;
    std::size_t begin = 0;
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
        pieces.push_back(text.substr(begin, at - begin));
        begin = at;
    }
    pieces.push_back(text.substr(begin));
    return pieces;
}

using ::pollUntil;  // the e2e tests call it as e2e::pollUntil

// A value in kB from /proc/<pid>/status ("VmRSS", "VmHWM"); -1 when it cannot be read.
inline long statusKb(pid_t pid, const std::string& key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, key.size() + 1, key + ":") == 0) {
            return std::atol(line.c_str() + key.size() + 1);
        }
    }
    return -1;
}

inline std::string processName(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// The console with its standard output going to a file instead of the harness's memory:
// for runs that print hundreds of megabytes. The shell execs the console, so the pid is
// the console's own once the exec has happened.
class ConsoleWritingToFile {
  public:
    ConsoleWritingToFile()
        : path_(dir_.file("console.out")), console_("/bin/sh", arguments(path_)) {}
    ~ConsoleWritingToFile() { console_.wait(std::chrono::milliseconds(0)); }
    ConsoleWritingToFile(const ConsoleWritingToFile&) = delete;
    ConsoleWritingToFile& operator=(const ConsoleWritingToFile&) = delete;

    ConsoleProcess& process() { return console_; }
    pid_t pid() const { return console_.pid(); }
    // True once the shell has become the console.
    bool execed() const { return processName(console_.pid()) == "rfid-console"; }

    long long size() const {
        struct stat info {};
        return ::stat(path_.c_str(), &info) == 0 ? info.st_size : 0;
    }
    // The last `bytes` bytes written so far.
    std::string tail(std::size_t bytes) const {
        std::string text;
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return text;
        const long long size = this->size();
        const long long from = size > static_cast<long long>(bytes) ? size - bytes : 0;
        text.resize(static_cast<std::size_t>(size - from));
        const ssize_t n = ::pread(fd, text.data(), text.size(), from);
        ::close(fd);
        text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return text;
    }
    std::string all() const { return tail(static_cast<std::size_t>(size())); }
    bool tailContains(const std::string& text, std::size_t bytes = 1 << 16) const {
        return tail(bytes).find(text) != std::string::npos;
    }
    // The last "Total：" count in the output so far, 0 when there is none yet.
    long long lastTotal() const {
        const std::string text = tail(4096);
        const auto at = text.rfind(kTotalLabel);
        if (at == std::string::npos) return 0;
        const auto end = text.find('\n', at);
        if (end == std::string::npos) {
            // The line is still being written; the one before is complete.
            const auto before = text.rfind(kTotalLabel, at == 0 ? 0 : at - 1);
            return before == std::string::npos || before == at
                       ? 0
                       : std::atoll(text.c_str() + before + kTotalLabel.size());
        }
        return std::atoll(text.c_str() + at + kTotalLabel.size());
    }

  private:
    static std::vector<std::string> arguments(const std::string& path) {
        return {"-c", "exec \"$0\" >\"$1\"", consolePath(), path};
    }

    TempDir dir_{"rfid-e2e"};
    std::string path_;
    ConsoleProcess console_;
};

}  // namespace e2e

// rfid-log as a child process, and what it wrote taken apart: records with the real parsers
// of record_parsers.h, the summary line by line.
#pragma once

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/harness/console_process.h"
#include "tests/support/record_parsers.h"

class LogProcess : public ConsoleProcess {
  public:
    explicit LogProcess(std::vector<std::string> args)
        : ConsoleProcess(logPath(), std::move(args)) {}
};

using CsvRow = std::vector<std::string>;

// The rows of `text`; `complete` is false when the parser refused it or the text did not end
// in a line end (a record cut in two).
inline std::vector<CsvRow> parseCsvRows(const std::string& text, bool* complete = nullptr) {
    try {
        auto rows = parseCsv(text);
        if (complete) *complete = text.empty() || text.back() == '\n';
        return rows;
    } catch (const std::runtime_error&) {
        if (complete) *complete = false;
        return {};
    }
}

inline std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The figures of rfid-log's summary on standard error.
struct LogSummary {
    long long reads = -1, logged = -1, distinct = -1;
    std::map<std::string, long long> readerReads;  // by name
    std::map<int, long long> antennaReads;
    long long malformed = -1, nonFrameBytes = -1;
};

inline LogSummary parseLogSummary(const std::string& err) {
    LogSummary summary;
    std::istringstream lines(err);
    std::string line;
    while (std::getline(lines, line)) {
        long long a = 0, b = 0, c = 0;
        int antenna = 0;
        if (std::sscanf(line.c_str(), "summary: %*f s, %lld reads, %lld logged, %lld distinct", &a,
                        &b, &c) == 3) {
            summary.reads = a;
            summary.logged = b;
            summary.distinct = c;
        } else if (std::sscanf(line.c_str(), "antenna %d: %lld reads", &antenna, &a) == 2) {
            summary.antennaReads[antenna] = a;
        } else if (std::sscanf(line.c_str(), "malformed frames: %lld, non-frame bytes: %lld", &a,
                               &b) == 2) {
            summary.malformed = a;
            summary.nonFrameBytes = b;
        } else if (line.rfind("reader ", 0) == 0 && line.find(" reads, ") != std::string::npos) {
            // "reader NAME (IDENTITY): N reads, ..." or "reader NAME: N reads, ..."
            const auto colon = line.find(": ", 7);
            const auto paren = line.find(" (", 7);
            const auto nameEnd = paren < colon ? paren : colon;
            summary.readerReads[line.substr(7, nameEnd - 7)] = std::stoll(line.substr(colon + 2));
        }
    }
    return summary;
}

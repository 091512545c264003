// Where the records go: standard output, a file that is appended to, or nowhere. Records are
// collected in one buffer and written whole, so records of different readers never split or
// interleave, and none waits longer than the flush interval (a terminal gets each at once).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "run_observer.h"

class RecordOutput {
  public:
    enum class Status { Ok, PipeClosed, Failed };

    // A buffer this full is written at once, whatever the interval: memory stays bounded.
    static constexpr std::size_t kFlushSize = 1 << 20;

    RecordOutput() = default;
    ~RecordOutput();
    RecordOutput(const RecordOutput&) = delete;
    RecordOutput& operator=(const RecordOutput&) = delete;

    // Written once when the output starts: at once on standard output, and to a file only
    // while it is empty. Set it before open().
    void setHeader(std::string header) { header_ = std::move(header); }

    // `path` empty: standard output. Appends, never truncates. False with `error` set.
    bool open(const std::string& path, int flushMs, std::string& error);
    // No output at all (--output none): records are dropped.
    void openNone();
    // An open descriptor (tests, a pipe); `terminal` writes each record at once.
    void openFd(int fd, int flushMs, bool terminal);

    bool discards() const { return none_; }

    // Whole records are appended here, then added() is called.
    std::string& buffer() { return buffer_; }
    void added(LoopClock::time_point now);

    std::optional<LoopClock::time_point> nextDeadline() const;
    void advance(LoopClock::time_point now);
    // Writes everything held; false once the output failed (status() says how).
    bool flush();

    Status status() const { return status_; }
    const std::string& error() const { return error_; }

  private:
    bool writeAll(const char* data, std::size_t size);

    int fd_ = -1;
    bool ownsFd_ = false;
    bool none_ = false;
    bool immediate_ = false;
    std::chrono::milliseconds interval_{100};
    std::string header_;
    std::string buffer_;
    std::optional<LoopClock::time_point> firstHeld_;
    Status status_ = Status::Ok;
    std::string error_;
};

// Where the records go: standard output, a file that is appended to, or nowhere. Records are
// collected in one buffer and written whole, so records of different readers never split or
// interleave, and none waits longer than the flush interval (a terminal gets each at once).
// A pipe, FIFO, terminal or socket is written without blocking: what it does not take stays
// in the buffer until the loop sees it writable, so a stalled reader of the output never
// stalls the signals.
//
// The buffer is a queue of fixed-size blocks: records go into the tail block, which is sealed
// once it is full; blocks are written from the head and freed as they are (one is kept for
// the next tail). So the memory is what is held plus about a block, whatever the reader of
// the output does: one string that is appended to and erased from grows to several times
// what it holds, and each growth copies all of it.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>

#include "loop/loop_clock.h"
#include "loop/unique_fd.h"

class RecordOutput {
  public:
    enum class Status { Ok, PipeClosed, Failed };

    // A buffer this full is written at once, whatever the interval.
    static constexpr std::size_t kFlushSize = 1 << 20;
    // Held bytes above this stop the reading of the readers until the output takes them
    // (TCP back-pressure: nothing is dropped, memory stays bounded).
    static constexpr std::size_t kHoldLimit = 8 * kFlushSize;
    // The tail block is sealed once it holds this much; it is reserved to that plus room for
    // what one added() brings (a record, or a few events), so that it is never reallocated.
    static constexpr std::size_t kBlockSize = 64 * 1024;
    static constexpr std::size_t kBlockCapacity = kBlockSize + 8 * 1024;

    RecordOutput() = default;
    ~RecordOutput();
    RecordOutput(const RecordOutput&) = delete;
    RecordOutput& operator=(const RecordOutput&) = delete;

    // Written once when the output starts: on standard output or a file only while it is
    // not a file that already holds something. Set it before open().
    void setHeader(std::string header) { header_ = std::move(header); }

    // `path` empty: standard output. Appends, never truncates; a file whose last line was
    // cut off (no line end) gets one first. False with `error` set.
    bool open(const std::string& path, int flushMs, std::string& error);
    // No output at all (--output none): records are dropped.
    void openNone();
    // An open descriptor (tests, a pipe); `terminal` writes each record at once. A
    // non-blocking descriptor is polled.
    void openFd(int fd, int flushMs, bool terminal);

    bool discards() const { return none_; }

    // A file output lets go of its file and opens `path` again (a rotation moved it away):
    // what is held is written to the old file first, and a new file gets the header. Other
    // outputs stay as they are. False with `error` set, the old file kept, when `path` cannot
    // be opened.
    bool reopen(const std::string& path, std::string& error);

    // Whole records are appended here, then added() is called. It is the tail block, not
    // everything held.
    std::string& buffer() { return tail_; }
    void added(LoopClock::time_point now);
    // The same, the clock read only when the records need a time (the first one held): a
    // record per read must not cost a clock read per read.
    void added();

    std::optional<LoopClock::time_point> nextDeadline() const;
    void advance(LoopClock::time_point now);
    // Writes what the output takes now; false once the output failed (status() says how).
    bool flush();

    // For the loop's poll: -1 when the output needs none. A closed pipe shows as POLLERR
    // even while nothing is to be written.
    int pollFd() const;
    short pollEvents() const;
    void onPoll(short revents);

    // Bytes not yet written.
    std::size_t held() const { return sealedBytes_ + tail_.size() - written_; }
    // Bytes allocated for records: the blocks, the tail and the spare.
    std::size_t reserved() const;
    // Too much held: the readers wait.
    bool full() const { return status_ == Status::Ok && held() > kHoldLimit; }
    // Nothing left to write (or nothing more can be).
    bool idle() const { return none_ || status_ != Status::Ok || held() == 0; }
    // The last attempt: what the output takes now; the bytes that stay unwritten.
    std::size_t finish();

    Status status() const { return status_; }
    const std::string& error() const { return error_; }

  private:
    // What added() does but for the time; true when the records now wait for the interval.
    bool takeAdded();
    void fail(int error);
    void seal();
    // Drops `bytes` written from the head.
    void consume(std::size_t bytes);
    void dropAll();

    int fd_ = -1;     // the descriptor written: owned_'s, or standard output's
    UniqueFd owned_;  // what this output opened itself
    bool none_ = false;
    bool immediate_ = false;
    bool polled_ = false;      // non-blocking: EAGAIN waits for POLLOUT
    bool watchClose_ = false;  // a pipe or socket, whose reader may go away
    bool isSocket_ = false;
    bool waiting_ = false;  // the output took no more; waiting for POLLOUT
    std::chrono::milliseconds interval_{100};
    std::string header_;
    std::deque<std::string> sealed_;  // full blocks, oldest first
    std::size_t sealedBytes_ = 0;     // their sizes summed
    std::string tail_;
    std::string spare_;        // a written block kept for the next tail
    std::size_t written_ = 0;  // bytes of the head (sealed_.front(), else tail_) written
    std::optional<LoopClock::time_point> firstHeld_;
    Status status_ = Status::Ok;
    std::string error_;
};

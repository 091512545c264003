// What the gateway's loop tells the parts that act on a run besides the record output (the
// presence events, the broker, the live view), and how those parts take part in the one
// poll loop. Observers run on the loop's thread and must never block.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "loop/loop_clock.h"
#include "records/tag_read.h"

enum class ReaderState {
    Connecting,  // connecting or waiting to retry
    Online,      // identified and reading
    Offline,     // lost; a retry may follow
    Done,        // finished or given up
};

class RunObserver {
  public:
    virtual ~RunObserver() = default;

    // Every read that passed --epc and --min-rssi, in arrival order; --unique does not apply
    // here (it only thins the record output).
    virtual void onRead(const TagRead& read) = 0;
    // A reader's state changed; `identity` is its device information text once known.
    virtual void onReaderState(std::size_t reader, ReaderState state, std::string_view identity) {
        (void)reader, (void)state, (void)identity;
    }
    // Figures that are no reads: malformed frames and bytes that could never be frames.
    virtual void onJunk(std::size_t reader, std::uint64_t malformedFrames,
                        std::uint64_t nonFrameBytes) {
        (void)reader, (void)malformedFrames, (void)nonFrameBytes;
    }
    // The run has ended at wall time `endUs` (its duration, count or signal); readers are
    // stopped and drained. Whatever is still held goes out now.
    virtual void onRunEnd(std::int64_t endUs) { (void)endUs; }
};

// A file descriptor of its own in the loop (the broker's socket, the terminal's input).
class LoopParticipant {
  public:
    virtual ~LoopParticipant() = default;

    virtual int pollFd() const = 0;        // -1: nothing to poll just now
    virtual short pollEvents() const = 0;  // POLLIN, POLLOUT
    virtual void onPoll(short revents, LoopClock::time_point now) = 0;
    // Timers: the loop calls advance() at or after the deadline, and after every poll.
    virtual std::optional<LoopClock::time_point> nextDeadline() const = 0;
    virtual void advance(LoopClock::time_point now) = 0;
};

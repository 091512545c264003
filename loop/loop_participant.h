// A part of a program with descriptors and timers of its own in the program's one poll loop
// (a broker's socket, a web server's, the terminal's input). Called on the loop's thread only,
// and never blocks: a part that waits for something says so by a descriptor or a deadline.
#pragma once

#include <poll.h>

#include <cstddef>
#include <optional>
#include <vector>

#include "loop/loop_clock.h"

class LoopParticipant {
  public:
    virtual ~LoopParticipant() = default;

    // The descriptors to poll this round, appended to `fds` with their events.
    virtual void addPollFds(std::vector<pollfd>& fds) { (void)fds; }
    // After the poll: the `count` entries added this round, in their order, with their revents.
    virtual void onPoll(const pollfd* fds, std::size_t count, LoopClock::time_point now) {
        (void)fds, (void)count, (void)now;
    }
    // Timers: advance() is called at or after the deadline, and after every poll.
    virtual std::optional<LoopClock::time_point> nextDeadline() const { return std::nullopt; }
    virtual void advance(LoopClock::time_point now) { (void)now; }
    // A signal the loop does not act on itself (a window's resize).
    virtual void onSignal(int signal) { (void)signal; }

    // While the run ends: true once nothing it holds is left to deliver, or it gave up on it.
    // The loop goes on, serving every part, until each one is drained.
    virtual bool drained() const { return true; }
    // The run must end at once (a second signal): whatever is still held is given up now.
    virtual void abandon() {}
    // The loop is over: what was taken is given back (the terminal).
    virtual void onLoopEnd() {}
};

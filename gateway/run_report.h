// The people's side of a run on standard error: the state lines, the status line redrawn on a
// terminal, and the lines at the end. One writer, so that a state line never lands inside a
// status line.
#pragma once

#include <chrono>
#include <ostream>
#include <string>

#include "loop/loop_clock.h"

class RunReport {
  public:
    static constexpr auto kRedrawInterval = std::chrono::milliseconds(250);

    explicit RunReport(std::ostream& err) : err_(err) {}

    // Whether a status line is drawn at all (a terminal, not quiet, not under a live view).
    void setStatusOn(bool on) { statusOn_ = on; }
    bool statusOn() const { return statusOn_; }

    // One line, without its line end: the status line is cleared first and comes back at the
    // next redraw.
    void line(const std::string& text);
    // The status line when a redraw is due; `text` is made only then.
    LoopClock::time_point nextRedraw() const { return nextRedraw_; }
    template <typename Text>
    void redraw(LoopClock::time_point now, Text&& text) {
        if (!statusOn_ || now < nextRedraw_) return;
        nextRedraw_ = now + kRedrawInterval;
        draw(text());
    }
    // Takes the status line off the terminal (before the run's last lines).
    void clearStatus();
    // Text as it stands (the summary), after the status line is cleared.
    void write(const std::string& text);

  private:
    void draw(const std::string& status);

    std::ostream& err_;
    bool statusOn_ = false;
    bool statusShown_ = false;  // a status line is on the terminal now
    LoopClock::time_point nextRedraw_{};
};

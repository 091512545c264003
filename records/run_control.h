// What a part of a run (a sink, a view) may ask of the run itself, without knowing the loop
// that carries it out. Calls come on the loop's thread; the loop acts on them, not the caller.
#pragma once

#include <string>

class RunControl {
  public:
    // A state line for people (standard error), written as the readers' are: a status line on
    // the terminal is cleared first and comes back at its next redraw.
    virtual void say(const std::string& line) = 0;
    // Ends the run as a signal does: the readers are stopped and drained, then everything
    // held is delivered.
    virtual void requestStop() = 0;
    // As requestStop(), and no read goes anywhere any more (the records' count is reached).
    virtual void endReads() = 0;
    // Ends the run at once, as a second signal does: what is still held is given up.
    virtual void endAtOnce() = 0;

  protected:
    ~RunControl() = default;
};

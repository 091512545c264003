// rfid-log --view: the tags in the field on a full screen of the terminal (ncurses), drawn
// from a ViewModel. It hears the run as an observer and takes part in the run's poll loop with
// the terminal's input and its resizes; it never blocks the loop and redraws at most ten times
// a second however fast reads come. The screen stays up, and live, until the loop is over:
// through the readers' drain and the sinks' last deliveries too.
//
// While the screen is up, whatever goes to standard error (state lines, warnings) is held in
// a temporary file when standard error is the terminal too, and written out once the screen
// is gone, so that nothing tears the screen and nothing is lost.
#pragma once

#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "loop/loop_participant.h"
#include "loop/unique_fd.h"
#include "records/run_control.h"
#include "records/run_observer.h"
#include "view/view_model.h"
#include "view/view_options.h"

class LiveView : public RunObserver, public LoopParticipant {
  public:
    // Takes over the terminal: standard output when it is one, /dev/tty otherwise. Null with
    // `why` (one line) when there is no terminal to draw on. `q` asks `control` to end the run
    // as a signal does.
    static std::unique_ptr<LiveView> open(const ViewOptions& options,
                                          std::vector<std::string> readerNames, RunControl& control,
                                          std::string& why);
    ~LiveView() override;  // restores the terminal if close() has not
    LiveView(const LiveView&) = delete;
    LiveView& operator=(const LiveView&) = delete;

    // With --gs1: `g` shows the tags' URIs in place of their hex EPCs (ViewModel).
    void setIdentities(const TagIdentities* identities) { model_.setIdentities(identities); }
    // Broker messages dropped so far, asked at each redraw (only when publishing).
    void setDroppedSource(std::function<std::uint64_t()> dropped) { dropped_ = std::move(dropped); }

    // Gives the terminal back as it was (endwin) and writes out what standard error held.
    // Safe to call more than once.
    void close();

    // RunObserver
    void onRead(const TagRead& read) override;
    void onReaderAdded(std::size_t reader, std::string_view name) override;
    void onReaderState(std::size_t reader, ReaderState state, std::string_view identity) override;
    void onJunk(std::size_t reader, std::uint64_t malformedFrames,
                std::uint64_t nonFrameBytes) override;
    void onStateLine(std::string_view line) override;
    void onRunEnding() override;

    // LoopParticipant
    void addPollFds(std::vector<pollfd>& fds) override;
    void onPoll(const pollfd* fds, std::size_t count, LoopClock::time_point now) override;
    std::optional<LoopClock::time_point> nextDeadline() const override;
    void advance(LoopClock::time_point now) override;
    void onSignal(int signal) override;
    void onLoopEnd() override { close(); }

  private:
    LiveView(const ViewOptions& options, std::vector<std::string> readerNames, RunControl& control);
    bool start(std::string& why);
    void redraw(LoopClock::time_point now);
    void followSize();
    void holdStandardError();
    void releaseStandardError();

    ViewModel model_;
    RunControl& control_;
    std::function<std::uint64_t()> dropped_;

    struct screen* screen_ = nullptr;  // ncurses' SCREEN
    std::FILE* out_ = nullptr;
    std::FILE* in_ = nullptr;
    bool ownOut_ = false, ownIn_ = false;  // opened /dev/tty ourselves
    int inFd_ = -1;
    bool colours_ = false;
    struct sigaction previousWinch_ {};

    UniqueFd heldErr_;  // the real standard error while ours goes to `errFile_`
    std::FILE* errFile_ = nullptr;

    RedrawPace pace_;
    bool stopping_ = false;
    bool resized_ = false;
};

#include "view/view.h"

#include <curses.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>

#include "loop/signal_pipe.h"
#include "loop/write_all.h"

namespace {

constexpr int kEscapeDelayMs = 25;  // Esc alone, not a key's sequence

// The one screen up, so that an exit from anywhere (exit(), an uncaught exception) still
// gives the terminal back.
LiveView* active = nullptr;
std::terminate_handler previousTerminate = nullptr;

void restoreAtExit() {
    if (active != nullptr) active->close();
}

[[noreturn]] void restoreOnTerminate() {
    restoreAtExit();
    if (previousTerminate != nullptr) previousTerminate();
    std::abort();
}

enum Pair : short { kGreen = 1, kYellow, kRed, kCyan };

}  // namespace

LiveView::LiveView(const ViewOptions& options, std::vector<std::string> readerNames,
                   RunControl& control)
    : model_(std::move(readerNames), options.antennaMask, options.departAfter, wallMicroseconds()),
      control_(control) {
    model_.setLocations(options.locations);
}

std::unique_ptr<LiveView> LiveView::open(const ViewOptions& options,
                                         std::vector<std::string> readerNames, RunControl& control,
                                         std::string& why) {
    std::unique_ptr<LiveView> view(new LiveView(options, std::move(readerNames), control));
    if (!view->start(why)) return nullptr;
    return view;
}

bool LiveView::start(std::string& why) {
    if (::isatty(STDOUT_FILENO) == 1) {
        out_ = stdout;
    } else {
        out_ = std::fopen("/dev/tty", "w");
        if (out_ == nullptr) {
            why = "--view needs a terminal to draw on, and there is none";
            return false;
        }
        ownOut_ = true;
    }
    if (::isatty(STDIN_FILENO) == 1) {
        in_ = stdin;
    } else {
        // Keys come from the terminal even when standard input is a file or a pipe; without
        // one the screen still shows, and the run ends as it would without --view.
        in_ = std::fopen("/dev/tty", "r");
        ownIn_ = in_ != nullptr;
    }

    // Our own handler before ncurses looks: it then leaves SIGWINCH alone, and the size is
    // followed from the loop, which the signal wakes through its pipe like any other (a flag
    // set by a handler would wait for the loop's next time-out when it came just before poll).
    ::sigaction(SIGWINCH, nullptr, &previousWinch_);
    if (!catchSignals({SIGWINCH}, {}, why)) {
        if (ownOut_) std::fclose(out_);
        if (ownIn_) std::fclose(in_);
        out_ = in_ = nullptr;
        return false;
    }

    const char* term = std::getenv("TERM");
    screen_ = newterm(nullptr, out_, in_ != nullptr ? in_ : stdin);
    if (screen_ == nullptr) {
        why = std::string("--view cannot drive the terminal type '") +
              (term != nullptr ? term : "") + "'";
        ::sigaction(SIGWINCH, &previousWinch_, nullptr);
        if (ownOut_) std::fclose(out_);
        if (ownIn_) std::fclose(in_);
        out_ = in_ = nullptr;
        return false;
    }
    set_term(screen_);
    // cbreak keeps the terminal's signals: Ctrl-C is the SIGINT that ends a run anyway.
    cbreak();
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    nodelay(stdscr, TRUE);
    intrflush(stdscr, FALSE);
    set_escdelay(kEscapeDelayMs);
    curs_set(0);
    colours_ = has_colors();
    if (colours_) {
        start_color();
        const short background = use_default_colors() == OK ? -1 : COLOR_BLACK;
        init_pair(kGreen, COLOR_GREEN, background);
        init_pair(kYellow, COLOR_YELLOW, background);
        init_pair(kRed, COLOR_RED, background);
        init_pair(kCyan, COLOR_CYAN, background);
    }
    inFd_ = in_ != nullptr ? ::fileno(in_) : -1;

    holdStandardError();
    if (active == nullptr) {
        static bool registered = false;
        if (!registered) {
            std::atexit(restoreAtExit);
            registered = true;
        }
        previousTerminate = std::set_terminate(restoreOnTerminate);
    }
    active = this;
    redraw(LoopClock::now());
    return true;
}

LiveView::~LiveView() { close(); }

void LiveView::close() {
    if (screen_ == nullptr) return;
    endwin();
    delscreen(screen_);
    screen_ = nullptr;
    std::fflush(out_);
    ::sigaction(SIGWINCH, &previousWinch_, nullptr);
    if (ownOut_) std::fclose(out_);
    if (ownIn_) std::fclose(in_);
    out_ = in_ = nullptr;
    inFd_ = -1;
    releaseStandardError();
    if (active == this) {
        active = nullptr;
        std::set_terminate(previousTerminate);
    }
}

void LiveView::holdStandardError() {
    if (::isatty(STDERR_FILENO) != 1) return;
    errFile_ = std::tmpfile();
    if (errFile_ == nullptr) return;
    heldErr_.reset(::dup(STDERR_FILENO));
    if (!heldErr_ || ::dup2(::fileno(errFile_), STDERR_FILENO) < 0) {
        heldErr_.reset();
        std::fclose(errFile_);
        errFile_ = nullptr;
    }
}

void LiveView::releaseStandardError() {
    if (errFile_ == nullptr) return;
    std::fflush(stderr);
    ::dup2(heldErr_.get(), STDERR_FILENO);
    heldErr_.reset();
    std::rewind(errFile_);
    char buffer[4096];
    for (;;) {
        const std::size_t n = std::fread(buffer, 1, sizeof buffer, errFile_);
        if (n == 0) break;
        int error = 0;
        // Standard error gone: nobody is left to read what was held.
        if (!writeAll(STDERR_FILENO, std::string_view(buffer, n), error)) break;
    }
    std::fclose(errFile_);
    errFile_ = nullptr;
}

void LiveView::onRead(const TagRead& read) {
    model_.onRead(read);
    pace_.changed();
}

void LiveView::onReaderAdded(std::size_t reader, std::string_view name) {
    model_.addReader(reader, std::string(name));
    pace_.changed();
}

void LiveView::onReaderState(std::size_t reader, ReaderState state, std::string_view identity) {
    model_.onReaderState(reader, state, identity);
    pace_.changed();
}

void LiveView::onJunk(std::size_t reader, std::uint64_t malformedFrames,
                      std::uint64_t nonFrameBytes) {
    model_.onJunk(reader, malformedFrames, nonFrameBytes);
    pace_.changed();
}

void LiveView::onStateLine(std::string_view line) {
    // While the run ends its state lines are all there is to see: the last one shows on the
    // key line, so that a wait (for a broker, say) is not a frozen screen.
    if (!stopping_) return;
    model_.setStoppingNote(std::string(line));
    pace_.changed();
}

void LiveView::onRunEnding() {
    if (stopping_) return;
    stopping_ = true;
    model_.setStopping();
    pace_.changed();
}

void LiveView::onSignal(int signal) {
    if (signal == SIGWINCH) resized_ = true;
}

void LiveView::addPollFds(std::vector<pollfd>& fds) {
    if (screen_ != nullptr && inFd_ >= 0) fds.push_back({inFd_, POLLIN, 0});
}

void LiveView::onPoll(const pollfd* fds, std::size_t count, LoopClock::time_point now) {
    if (screen_ == nullptr || count == 0) return;
    const short revents = fds[0].revents;
    if (revents == 0) return;
    bool changed = false;
    // Every key typed so far; ncurses may hold some of an escape sequence, so read to the end.
    for (int code = wgetch(stdscr); code != ERR; code = wgetch(stdscr)) {
        switch (code) {
            case KEY_RESIZE:
                resized_ = true;
                continue;
            case KEY_BACKSPACE:
            case KEY_DC:
                code = kViewKeyBackspace;
                break;
            case KEY_ENTER:
            case '\r':
                code = kViewKeyEnter;
                break;
            default:
                break;
        }
        switch (model_.key(code)) {
            case ViewKeyResult::Ignored:
                break;
            case ViewKeyResult::Changed:
                changed = true;
                break;
            case ViewKeyResult::Quit:
                if (!stopping_) {
                    onRunEnding();
                    changed = true;
                    control_.requestStop();
                }
                break;
        }
    }
    // The terminal went away: no more keys (polling on would only spin); the screen stays
    // as long as the run.
    if ((revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) inFd_ = -1;
    // A person waits for a key's effect: draw now, not at the next tick.
    if (changed) redraw(now);
}

std::optional<LoopClock::time_point> LiveView::nextDeadline() const {
    if (screen_ == nullptr) return std::nullopt;
    if (resized_) return LoopClock::now();
    return pace_.next();
}

void LiveView::advance(LoopClock::time_point now) {
    if (screen_ == nullptr) return;
    if (resized_) {
        followSize();
        redraw(now);
        return;
    }
    if (pace_.due(now)) redraw(now);
}

void LiveView::followSize() {
    resized_ = false;
    struct winsize size {};
    if (::ioctl(::fileno(out_), TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
        resizeterm(size.ws_row, size.ws_col);
    }
    clearok(curscr, TRUE);
}

void LiveView::redraw(LoopClock::time_point now) {
    pace_.drawn(now);
    if (dropped_) model_.setDroppedMessages(dropped_());
    model_.advance(wallMicroseconds());

    auto attributes = [this](ViewStyle style) -> attr_t {
        auto colour = [this](short pair, attr_t otherwise) {
            return colours_ ? static_cast<attr_t>(COLOR_PAIR(pair)) : otherwise;
        };
        switch (style) {
            case ViewStyle::Normal:
                return A_NORMAL;
            case ViewStyle::Title:
                return A_BOLD | colour(kCyan, A_NORMAL);
            case ViewStyle::Heading:
                return A_REVERSE;
            case ViewStyle::SortKey:
                return A_REVERSE | A_BOLD;
            case ViewStyle::Stale:
                return A_DIM;
            case ViewStyle::Good:
                return colour(kGreen, A_NORMAL);
            case ViewStyle::Warning:
                return colour(kYellow, A_BOLD);
            case ViewStyle::Bad:
                return A_BOLD | colour(kRed, A_UNDERLINE);
            case ViewStyle::Help:
                return A_REVERSE;
            case ViewStyle::Input:
                return A_BOLD;
        }
        return A_NORMAL;
    };

    int height = 0, width = 0;
    getmaxyx(stdscr, height, width);
    const auto lines = model_.layout(width, height);
    for (int y = 0; y < static_cast<int>(lines.size()); ++y) {
        wmove(stdscr, y, 0);
        for (const auto& segment : lines[static_cast<std::size_t>(y)]) {
            wattrset(stdscr, static_cast<int>(attributes(segment.style)));
            waddnstr(stdscr, segment.text.c_str(), static_cast<int>(segment.text.size()));
        }
        wattrset(stdscr, A_NORMAL);
        // The bottom line is drawn to its last cell, where the cursor cannot go on.
        if (getcury(stdscr) == y && getcurx(stdscr) < width) wclrtoeol(stdscr);
    }
    wnoutrefresh(stdscr);
    doupdate();
}

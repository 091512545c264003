// The screen on a pseudo-terminal of its own, driven as the run's loop drives it: keys typed on
// the terminal, the stopping note, the redraw pace and a resize, a terminal that hangs up, and
// standard error held while the screen is up. Each test runs in a child process, since the
// screen takes over the process's terminal, its signals and its exit handlers; what the child
// finds comes back through a pipe.
#include <curses.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "view/view.h"

namespace {

using namespace std::chrono_literals;

class Control : public RunControl {
  public:
    void say(const std::string&) override {}
    void requestStop() override { ++stops; }
    void endReads() override {}
    void endAtOnce() override {}
    int stops = 0;
};

// What went wrong in the child, a line each; empty when all was as it should be.
class Findings {
  public:
    void expect(bool holds, const std::string& what) {
        if (!holds) text_ += what + "\n";
    }
    const std::string& text() const { return text_; }

  private:
    std::string text_;
};

// The child's terminal: a pseudo-terminal as its standard input, output and error (not its
// controlling terminal, so that a hang-up is no signal), and the other end, read after each
// step so that the screen's writes never wait.
class Terminal {
  public:
    bool open(unsigned short rows, unsigned short cols) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return false;
        resize(rows, cols);
        const int tty = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
        if (tty < 0) return false;
        for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(tty, fd);
        if (tty > STDERR_FILENO) ::close(tty);
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
        ::setenv("TERM", "xterm", 1);
        return true;
    }
    void resize(unsigned short rows, unsigned short cols) {
        winsize size{rows, cols, 0, 0};
        ::ioctl(master_, TIOCSWINSZ, &size);
    }
    void type(const std::string& keys) {
        if (::write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) {
            std::abort();
        }
    }
    // What the screen wrote since the last call.
    std::string drain() {
        std::string got;
        char buffer[4096];
        for (ssize_t n; master_ >= 0 && (n = ::read(master_, buffer, sizeof buffer)) > 0;) {
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }
    void hangUp() {
        ::close(master_);
        master_ = -1;
    }

  private:
    int master_ = -1;
};

// A line of the screen as the view last drew it, without the blanks at its end.
std::string screenLine(int y) {
    char text[512] = {};
    if (mvwinnstr(stdscr, y, 0, text, static_cast<int>(sizeof text) - 1) == ERR) return "?";
    std::string line(text);
    line.erase(line.find_last_not_of(' ') + 1);
    return line;
}

std::string keyLine() { return screenLine(getmaxy(stdscr) - 1); }

bool startsWith(const std::string& text, const std::string& head) {
    return text.compare(0, head.size(), head) == 0;
}

// The child's view and the loop around it.
struct Screen {
    Terminal terminal;
    Control control;
    std::unique_ptr<LiveView> view;
    std::string epc = std::string("\xAA\x01", 2);

    // One turn of the run's loop: the screen's descriptors polled for up to `wait`, then its
    // input taken and its timers advanced.
    void turn(std::chrono::milliseconds wait = 20ms) {
        std::vector<pollfd> fds;
        view->addPollFds(fds);
        ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
        const auto now = LoopClock::now();
        view->onPoll(fds.data(), fds.size(), now);
        view->advance(now);
        terminal.drain();
    }
    // Turns until the key line holds `text` (at its start when `atStart`); false after two
    // seconds of turns.
    bool keyLineShows(const std::string& text, bool atStart = true) {
        for (int i = 0; i < 100; ++i) {
            const auto at = keyLine().find(text);
            if (at != std::string::npos && (at == 0 || !atStart)) return true;
            turn();
        }
        return false;
    }
    void read() {
        TagRead read;
        read.timeUs = wallMicroseconds();
        read.report.epc = epc;
        read.antenna = 1;
        read.rssi = -50;
        view->onRead(read);
    }
};

// Runs `body` in a child on a 30x100 terminal of its own with the view open on it; its findings
// come back through a pipe. A child that does not end within the bound is killed and fails.
void onTerminal(const std::function<void(Screen&, Findings&)>& body) {
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeFds[0]);
        Findings findings;
        Screen screen;
        std::string why;
        if (!screen.terminal.open(30, 100)) {
            findings.expect(false, "no pseudo-terminal");
        } else if (!(screen.view =
                         LiveView::open(ViewOptions{}, {"dock-1"}, screen.control, why))) {
            findings.expect(false, "no screen: " + why);
        } else {
            screen.terminal.drain();
            body(screen, findings);
            screen.view.reset();
        }
        const std::string& text = findings.text();
        if (::write(pipeFds[1], text.data(), text.size()) < 0) ::_exit(3);
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string findings;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd in{pipeFds[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&in, 1, static_cast<int>(left.count())) <= 0) {
            ::kill(child, SIGKILL);
            ADD_FAILURE() << "the child did not end by itself";
            break;
        }
        char buffer[1024];
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        findings.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(findings, "");
}

TEST(LiveView, KeysTypedOnTheTerminalReachTheTableAndQuitAsksTheRunToStopOnce) {
    onTerminal([](Screen& s, Findings& f) {
        f.expect(s.keyLineShows("r reads"), "key line at the start: " + keyLine());
        s.terminal.type("e");
        f.expect(s.keyLineShows("sort: epc", false), "after e: " + keyLine());
        // Enter comes as CR from a terminal without its newline mode.
        s.terminal.type("/a");
        f.expect(s.keyLineShows("filter EPC prefix: A_"), "typing a filter: " + keyLine());
        s.terminal.type("\r");
        f.expect(s.keyLineShows("filter: A", false), "after Enter: " + keyLine());
        // Esc alone is the key itself once the short wait for a sequence is over: a long wait
        // would hold the whole loop in the read of the key.
        f.expect(get_escdelay() <= 100, "Esc waits " + std::to_string(get_escdelay()) + " ms");
        s.terminal.type("/b");
        f.expect(s.keyLineShows("filter EPC prefix: B_"), "typing again: " + keyLine());
        s.terminal.type("\x1b");
        f.expect(s.keyLineShows("filter: A", false), "after Esc: " + keyLine());

        s.terminal.type("q");
        f.expect(s.keyLineShows("stopping: "), "after q: " + keyLine());
        f.expect(s.control.stops == 1, "stops asked: " + std::to_string(s.control.stops));
        s.terminal.type("q");
        for (int i = 0; i < 5; ++i) s.turn();
        f.expect(s.control.stops == 1, "stops asked again: " + std::to_string(s.control.stops));
    });
}

TEST(LiveView, TheKeyLineShowsTheLastStateLineOnlyOnceTheRunEnds) {
    onTerminal([](Screen& s, Findings& f) {
        // What the run says while it reads goes to standard error, never to the key line.
        s.view->onStateLine("rfid-log: dock-1 online");
        s.view->advance(*s.view->nextDeadline());
        f.expect(startsWith(keyLine(), "r reads"), "while running: " + keyLine());
        s.view->onRunEnding();
        s.view->advance(*s.view->nextDeadline());
        f.expect(keyLine() == "stopping: the readers are told to stop and drained",
                 "at the end: " + keyLine());
        s.view->onStateLine("rfid-log: waiting for the broker");
        s.view->advance(*s.view->nextDeadline());
        f.expect(keyLine() == "stopping: rfid-log: waiting for the broker",
                 "waiting: " + keyLine());
    });
}

TEST(LiveView, DrawsAtItsPaceAndFollowsAResizeOnce) {
    onTerminal([](Screen& s, Findings& f) {
        // Drawn when it opened, with nothing new since: the next draw at the idle pace.
        const auto idle = *s.view->nextDeadline();
        s.view->advance(idle - 100ms);
        f.expect(*s.view->nextDeadline() == idle, "a draw before it was due");
        s.view->advance(idle);
        f.expect(*s.view->nextDeadline() == idle + RedrawPace::kIdle, "no draw when due");
        s.read();
        f.expect(*s.view->nextDeadline() == idle + RedrawPace::kChanged, "a read waits idle");
        s.view->advance(idle + RedrawPace::kChanged);
        s.terminal.drain();
        f.expect(startsWith(screenLine(3), "AA01"), "the row: " + screenLine(3));

        // A resize is followed at once, then the pace is back.
        s.terminal.resize(20, 60);
        s.view->onSignal(SIGWINCH);
        const auto deadline = *s.view->nextDeadline();
        const auto now = LoopClock::now();
        f.expect(deadline <= now, "a resize waits");
        s.view->advance(now);
        s.terminal.drain();
        f.expect(getmaxy(stdscr) == 20 && getmaxx(stdscr) == 60,
                 "size " + std::to_string(getmaxy(stdscr)) + "x" + std::to_string(getmaxx(stdscr)));
        f.expect(startsWith(keyLine(), "r reads"), "key line after the resize: " + keyLine());
        f.expect(*s.view->nextDeadline() == now + RedrawPace::kIdle, "the resize followed again");
    });
}

TEST(LiveView, ATerminalThatHungUpIsPolledNoMoreAndTheScreenStays) {
    onTerminal([](Screen& s, Findings& f) {
        std::vector<pollfd> fds;
        s.view->addPollFds(fds);
        f.expect(fds.size() == 1, "descriptors: " + std::to_string(fds.size()));
        if (fds.size() != 1) return;
        s.terminal.hangUp();
        f.expect(::poll(fds.data(), 1, 2000) == 1 && (fds[0].revents & POLLHUP) != 0,
                 "no hang-up seen");
        s.view->onPoll(fds.data(), fds.size(), LoopClock::now());
        std::vector<pollfd> after;
        s.view->addPollFds(after);
        f.expect(after.empty(), "still polled after the hang-up");
        f.expect(s.view->nextDeadline().has_value(), "the screen went with the terminal");
    });
}

TEST(LiveView, StandardErrorOnTheTerminalIsHeldWhileTheScreenIsUp) {
    onTerminal([](Screen& s, Findings& f) {
        const std::string held = "rfid-log: a line while the screen is up\n";
        f.expect(
            ::write(STDERR_FILENO, held.data(), held.size()) == static_cast<ssize_t>(held.size()),
            "standard error refused the line");
        s.turn();
        f.expect(s.terminal.drain().find("a line while") == std::string::npos,
                 "the line tore the screen");
        s.view->close();
        const std::string after = "rfid-log: a line after\n";
        f.expect(::write(STDERR_FILENO, after.data(), after.size()) ==
                     static_cast<ssize_t>(after.size()),
                 "standard error is gone after the screen");
        const std::string shown = s.terminal.drain();
        const auto heldAt = shown.find("a line while");
        f.expect(heldAt != std::string::npos, "the held line was lost: " + shown);
        f.expect(heldAt < shown.find("a line after"), "the held line came late");
    });
}

}  // namespace

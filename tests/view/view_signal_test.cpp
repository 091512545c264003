// The screen on a pseudo-terminal of the test's own: a window's resize comes to the loop
// through the signal pipe (a flag set by a handler of its own would wait for the loop's next
// time-out when it came just before poll), and the resize's old handling is back once the
// screen is gone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>

#include "loop/signal_pipe.h"
#include "view/view.h"

namespace {

class NoControl : public RunControl {
  public:
    void say(const std::string&) override {}
    void requestStop() override {}
    void endReads() override {}
    void endAtOnce() override {}
};

// What the child found; 0 when all was as it should be.
enum Finding { kFine = 0, kNoScreen, kNotThroughThePipe, kNotRestored };

int resizeOnATerminal(const char* slave) {
    ::setsid();
    const int tty = ::open(slave, O_RDWR);
    if (tty < 0) return kNoScreen;
    ::dup2(tty, STDIN_FILENO);
    ::dup2(tty, STDOUT_FILENO);
    ::setenv("TERM", "xterm", 1);
    NoControl control;
    std::string why;
    auto view = LiveView::open(ViewOptions{}, {"r"}, control, why);
    if (!view) return kNoScreen;
    takeSignals();
    std::raise(SIGWINCH);
    pollfd ready{signalFd(), POLLIN, 0};
    const std::vector<int> signals =
        ::poll(&ready, 1, 1000) == 1 ? takeSignals() : std::vector<int>{};
    if (std::find(signals.begin(), signals.end(), SIGWINCH) == signals.end()) {
        return kNotThroughThePipe;
    }
    view->close();
    struct sigaction now {};
    ::sigaction(SIGWINCH, nullptr, &now);
    return now.sa_handler == SIG_DFL ? kFine : kNotRestored;
}

TEST(ViewSignals, AResizeComesThroughTheSignalPipeAndItsHandlingIsGivenBack) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string slave = ::ptsname(master);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(resizeOnATerminal(slave.c_str()));
    // The screen's bytes are read, so that its writes never wait for us.
    char buffer[4096];
    int status = 0;
    for (int rounds = 0; rounds < 500; ++rounds) {
        pollfd out{master, POLLIN, 0};
        if (::poll(&out, 1, 10) == 1 && ::read(master, buffer, sizeof buffer) <= 0) break;
        if (::waitpid(child, &status, WNOHANG) == child) break;
        status = -1;
    }
    if (status == -1) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    ::close(master);
    ASSERT_TRUE(WIFEXITED(status)) << "the child did not end by itself";
    EXPECT_EQ(WEXITSTATUS(status), kFine)
        << "1: no screen, 2: the resize did not come through the signal pipe, 3: not restored";
}

}  // namespace

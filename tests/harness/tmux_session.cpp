/*
 * Controls a private tmux server by running one tmux client command per call and capturing its
 * standard output. Typing and screen reading are all built on run(), which forks, reads the pipe
 * to its end and then reaps the child. The process id in the socket name keeps test processes that
 * run at once on separate servers.
 */
#include "tests/harness/tmux_session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "tests/support/test_support.h"

TmuxSession::TmuxSession(const std::string& socketPrefix, std::string session)
    : socket_(socketPrefix + "-" + std::to_string(::getpid())), session_(std::move(session)) {}

TmuxSession::~TmuxSession() { run({"kill-server"}); }

// Not popen: the tmux server must start with no signal blocked (a sanitizer's interceptors
// may block some around their own forks), or it never hears its panes end and leaves them
// as zombies.
std::string TmuxSession::run(const std::vector<std::string>& args) const {
    std::vector<std::string> words = {"timeout", "10", "tmux", "-f", "/dev/null", "-L", socket_};
    words.insert(words.end(), args.begin(), args.end());
    // These pointers refer into the strings of words, so words must not change from here until
    // execvp.
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    int out[2];
    // Close-on-exec keeps the pipe's original descriptors out of tmux; the copy that dup2 puts on
    // descriptor 1 stays open across exec.
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::dup2(out[1], 1);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 2);
        ::execvp(argv[0], argv.data());
        // Reached only when exec fails; _exit skips the exit handlers and stdio buffers copied
        // from the parent.
        _exit(127);
    }
    ::close(out[1]);
    // Reading to the end comes before waitpid, because a child blocked on a full pipe would never
    // exit. After a failed fork the read ends at once and the result is empty.
    std::string output;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    return output;
}

std::string TmuxSession::screenText() const { return run({"capture-pane", "-p", "-t", session_}); }

std::vector<std::string> TmuxSession::screen() const {
    std::vector<std::string> lines;
    std::istringstream text(screenText());
    std::string line;
    while (std::getline(text, line)) lines.push_back(line);
    return lines;
}

// The text has to lie within one screen line; a match that wraps onto the next is not found.
bool TmuxSession::screenShows(const std::string& text, std::chrono::milliseconds timeout) const {
    return pollUntil(
        [&] {
            for (const auto& line : screen()) {
                if (line.find(text) != std::string::npos) return true;
            }
            return false;
        },
        timeout, std::chrono::milliseconds(50));
}

void TmuxSession::type(const std::string& keys) const {
    run({"send-keys", "-t", session_, keys, "Enter"});
}

void TmuxSession::press(const std::string& keys) const { run({"send-keys", "-t", session_, keys}); }

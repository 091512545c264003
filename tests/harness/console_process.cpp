/*
 * Starts a program by fork and exec with its three standard streams on pipes. One thread for each
 * output pipe appends what arrives to a string under a mutex, and the waiting calls poll those
 * strings, so the child does not stall on a full pipe while the test does something else. Input is
 * written from the caller's own thread. wait() reaps the child once, joins both threads and keeps
 * the status for later calls; the destructor goes through it too.
 */
#include "tests/harness/console_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "tests/support/test_support.h"

extern char** environ;

namespace {

void writeClearStandIn(const TempDir& dir) {
    if (!dir.made()) throw std::runtime_error("mkdtemp failed");
    const std::string path = dir.file("clear");
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before it is made executable and run.
    std::ofstream(path) << "#!/bin/sh\nprintf '[clear]\\n'\n";
    ::chmod(path.c_str(), 0755);
}

}  // namespace

std::string consolePath() { return RFID_CONSOLE_PATH; }
std::string logPath() { return RFID_LOG_PATH; }

ConsoleProcess::ConsoleProcess(const std::string& program, std::vector<std::string> args) {
    writeClearStandIn(clearDir_);
    int in[2], out[2], err[2];
    // Close-on-exec keeps the parent's ends out of the program: holding in[1] itself, it would
    // never see the end of its input.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const char* oldPath = std::getenv("PATH");
    const std::string path = clearDir_.path() + ":" + (oldPath ? oldPath : "/usr/bin:/bin");
    // These pointers borrow from `program` and `args`, which outlive the exec; the null entry ends
    // the list.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The environment is made before the fork: other threads of the test may hold locks
    // that the child would wait for forever, so it calls nothing but dup2 and exec.
    std::vector<std::string> environment = {"PATH=" + path};
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "PATH=", 5) != 0) environment.emplace_back(*entry);
    }
    // Pointers are taken only now that `environment` is complete, since its growth could move the
    // strings.
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    // A child that has ended must fail our writes to its input, not end the test with
    // SIGPIPE; the child itself starts with the default action, as from a shell, whatever
    // the test was started with.
    std::signal(SIGPIPE, SIG_IGN);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execve(program.c_str(), argv.data(), envp.data());
        // Reached only when execve failed. _exit skips the exit handlers and stdio buffers copied
        // from the parent; 127 is what a shell reports for a command it cannot find.
        _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The parent's copies of the child's ends are closed by now; with out[1] or err[1] still open
    // here, the pumps would never read an end of file.
    stdin_ = in[1];
    outThread_ = std::thread([this, fd = out[0]] { pump(fd, out_); });
    errThread_ = std::thread([this, fd = err[0]] { pump(fd, err_); });
}

ConsoleProcess::~ConsoleProcess() {
    if (!reaped_) wait(std::chrono::milliseconds(0));
    closeInput();
    if (outThread_.joinable()) outThread_.join();
    if (errThread_.joinable()) errThread_.join();
}

// Owns `fd` and closes it at the end. The lock is taken after the blocking read, so readers of the
// text are not held up by a silent child.
void ConsoleProcess::pump(int fd, std::string& into) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard<std::mutex> lock(mutex_);
        into.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
}

// Goes on after a short write: if 4096 of 10000 bytes are taken, the next round offers the
// remaining 5904. Once the child's input is gone the write fails and the rest is dropped.
void ConsoleProcess::write(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size() && stdin_ >= 0) {
        const ssize_t n = ::write(stdin_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
}

void ConsoleProcess::closeInput() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
}

bool ConsoleProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout,
                                   std::size_t from) {
    return pollUntil(
        [&] {
            std::lock_guard<std::mutex> lock(mutex_);
            // The whole text from `from` is searched at each poll, so a match split over two reads
            // is found.
            return out_.size() >= from && out_.find(text, from) != std::string::npos;
        },
        timeout);
}

bool ConsoleProcess::waitForError(const std::string& text, std::chrono::milliseconds timeout) {
    return pollUntil(
        [&] {
            std::lock_guard<std::mutex> lock(mutex_);
            return err_.find(text) != std::string::npos;
        },
        timeout);
}

int ConsoleProcess::wait(std::chrono::milliseconds timeout) {
    // A reaped pid may be given to another process, so it must not be waited for or signalled
    // again.
    if (reaped_) return exitStatus_;
    int status = 0;
    const bool ended =
        pollUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
    // A child that ends just before the kill is still unreaped, so the pid is still its own; the
    // result is -1 all the same.
    if (!ended) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    reaped_ = true;
    // The pipes close with the child; the pumps then drain what is left and end.
    if (outThread_.joinable()) outThread_.join();
    if (errThread_.joinable()) errThread_.join();
    if (!ended) {
        exitStatus_ = -1;
    } else if (WIFEXITED(status)) {
        exitStatus_ = WEXITSTATUS(status);
    } else {
        // Ended by a signal: SIGTERM, 15, gives 143, as in a shell.
        exitStatus_ = 128 + WTERMSIG(status);
    }
    return exitStatus_;
}

std::string ConsoleProcess::output() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
}

std::string ConsoleProcess::error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return err_;
}

// Runs a program (normally build/rfid-console) as a child process with scripted standard
// input, collecting its standard output and error and its exit status.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

class ConsoleProcess {
  public:
    // Starts `program` with `args`. A stand-in `clear` that prints "[clear]\n" is put
    // first on PATH, so that transcripts show where the screen is cleared.
    explicit ConsoleProcess(const std::string& program, std::vector<std::string> args = {});
    ~ConsoleProcess();  // kills the child if it still runs

    ConsoleProcess(const ConsoleProcess&) = delete;
    ConsoleProcess& operator=(const ConsoleProcess&) = delete;

    void write(const std::string& text);  // to the child's standard input
    void closeInput();                    // end of input

    // Waits until standard output contains `text` (at or after `from`); false on time-out.
    bool waitForOutput(const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10),
                       std::size_t from = 0);
    bool waitForError(const std::string& text,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Waits for the child to end, killing it after the time-out (then -1). The exit status,
    // or 128 + signal number.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

    std::string output() const;  // everything read from standard output so far
    std::string error() const;

    pid_t pid() const { return pid_; }

  private:
    void pump(int fd, std::string& into);

    pid_t pid_ = -1;
    int stdin_ = -1;
    int exitStatus_ = -1;
    bool reaped_ = false;
    mutable std::mutex mutex_;
    std::string out_;
    std::string err_;
    std::thread outThread_;
    std::thread errThread_;
    TempDir clearDir_{"rfid-clear"};  // a stand-in `clear` first on the PATH
};

// Path of the console built with these tests.
std::string consolePath();

// Path of the logger built with these tests.
std::string logPath();

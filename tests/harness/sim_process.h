// Runs the simulated reader (build/rfid-sim) as a child process and reads its summary
// lines, so that a test can compare what the console counted with what was really sent.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tests/harness/console_process.h"

// One summary line of the simulator's standard output, such as
// "rfid-sim run: connection=1 run=1 end=stop total=40 ant1=22 ...".
struct SimSummary {
    std::string kind;  // "run", "connection" or "summary"
    std::map<std::string, std::string> fields;

    std::string text(const std::string& key) const;  // "" when absent
    long long number(const std::string& key) const;  // -1 when absent or no number
};

// Every summary line in `output`, in order.
std::vector<SimSummary> parseSimSummaries(const std::string& output);

class SimProcess {
  public:
    // Starts rfid-sim with `args` and waits until it says it is listening.
    explicit SimProcess(std::vector<std::string> args = {},
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));
    ~SimProcess();  // SIGTERM, then the process is waited for (killed after a time-out)

    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    bool listening() const { return listening_; }

    // Waits until at least `count` summary lines of `kind` have been printed; false on
    // time-out.
    bool waitForSummaries(const std::string& kind, std::size_t count,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::vector<SimSummary> summaries(const std::string& kind) const;

    // Ends the simulator with SIGTERM (it then prints its last summaries); the exit status.
    int terminate(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    std::string output() const { return process_.output(); }
    std::string error() const { return process_.error(); }
    bool waitForError(const std::string& text,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return process_.waitForError(text, timeout);
    }
    pid_t pid() const { return process_.pid(); }

  private:
    ConsoleProcess process_;
    bool listening_ = false;
    bool ended_ = false;
    int status_ = -1;
};

// Path of the simulator built with these tests.
std::string simPath();

// What the simulated reader does on one connection: it reads commands, answers them and
// streams tag reports, and it decides when to misbehave. Pure: the caller moves the bytes
// and passes the time in, so every behaviour can be tested without a socket or a clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/command_parser.h"
#include "sim/prng.h"
#include "sim/report_tally.h"
#include "sim/scenario.h"
#include "sim/sim_options.h"
#include "sim/tag_population.h"

class ReaderSession {
  public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;

    enum class Ending { None, Close, Reset };

    // Output below this many unsent bytes asks for more reports; it keeps a stop prompt.
    static constexpr std::size_t kLowWater = 4096;

    // With a scenario its tags are reported instead of `tags`.
    ReaderSession(const SimOptions& options, const std::vector<SimTag>& tags, int connection,
                  TimePoint now, const Scenario* scenario = nullptr);

    void receive(const char* data, std::size_t size, TimePoint now);

    // Generates the reports that are due and fires the faults whose time has come.
    void advance(TimePoint now);

    // The bytes for the next write call; empty when there is nothing to send.
    std::string_view nextWrite();
    // `size` bytes of nextWrite() were taken by the socket.
    void written(std::size_t size, TimePoint now);

    // With a reset fault a report counts only once the peer has it, since the reset
    // throws away what the socket still holds: `stillQueued` of the written bytes are not
    // yet acknowledged (SIOCOUTQ).
    void acknowledged(std::uint64_t stillQueued);
    // Reports handed to the socket wait for acknowledged().
    bool awaitingAcks() const { return !inFlight_.empty(); }

    // Set when the connection must now be closed or reset.
    Ending ending() const { return ending_; }

    // When advance() has something to do next without any input, if ever.
    std::optional<TimePoint> nextDeadline() const;

    // The connection is over (`reason` names why); unsent reports are not counted, nor,
    // when it is reset, those still unacknowledged.
    void finish(const std::string& reason);

    // Summary lines (for standard output) and log lines (standard error) made since the
    // last call.
    std::vector<std::string> takeSummaryLines();
    std::vector<std::string> takeLogLines();

    const ReportTally& tally() const { return tally_; }
    bool running() const { return run_ != nullptr; }
    bool silent() const { return silent_; }

  private:
    struct Run {
        int number = 0;
        StartInventoryParams params;
        TimePoint start;
        std::uint64_t generated = 0;
        std::unique_ptr<ReportGenerator> generator;
        std::unique_ptr<ScenarioSchedule> schedule;
        std::optional<double> scheduleNext;  // seconds from start; as of the last advance()
    };
    struct RunRecord {
        std::string end;  // empty while the run goes on
        std::size_t unsent = 0;
        ReportTally tally;
    };
    struct Queued {
        std::uint64_t endByte = 0;  // stream position just behind it
        int run = 0;
        int antenna = 0;  // 0: garbage
        std::size_t size = 0;
    };

    void handle(const ReaderCommand& command, TimePoint now);
    std::optional<GeneratedReport> nextReport(Run& run, TimePoint now);
    void queue(const std::string& bytes);
    void endRun(const std::string& reason);
    void goSilent();
    void flushRecords();
    void checkReportFaults();
    void count(const Queued& q);
    void checkTimeFaults(TimePoint now);
    std::uint64_t reportCap() const;
    std::size_t unsentSize() const { return out_.size() - outPos_; }
    void log(const std::string& text);

    const SimOptions& options_;
    const std::vector<SimTag>& tags_;
    const Scenario* scenario_;
    int connection_;
    CommandParser parser_;
    Prng prng_;

    std::string out_;
    std::size_t outPos_ = 0;
    std::uint64_t queuedBytes_ = 0;
    std::uint64_t writtenBytes_ = 0;
    std::deque<Queued> queued_;
    std::size_t pieceLeft_ = 0;
    const bool trackAcks_;
    std::deque<Queued> inFlight_;   // written, not yet acknowledged (only with trackAcks_)
    std::uint64_t handedOver_ = 0;  // reports written on this connection

    std::unique_ptr<Run> run_;
    int runCount_ = 0;
    std::map<int, RunRecord> records_;
    std::uint64_t generatedOnConnection_ = 0;
    std::optional<TimePoint> firstRunStart_;
    ReportTally tally_;

    bool silent_ = false;
    bool finished_ = false;
    Ending ending_ = Ending::None;
    std::string endingReason_;

    std::vector<std::string> summaryLines_;
    std::vector<std::string> logLines_;
};

// The logger's one poll loop: every reader's non-blocking socket, the record output, the
// timers (flush, probe, retry, status redraw, run end), the signals, and the descriptors of the
// loop's other participants. Thin: bytes and time go into the readers' state machines; reads
// come out, pass the filters, are numbered by the tag table and go to the observers. It knows
// nothing of what the observers make of them.
//
// The run ends in phases: the readers are told to stop and drained (reads still come and go
// on), then the observers hear the run's end, then the loop goes on serving everyone until
// every participant has delivered what it holds and the output has taken every record.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gateway/announcement_listener.h"
#include "gateway/announcements.h"
#include "gateway/reader_link.h"
#include "gateway/resolver.h"
#include "gateway/run_options.h"
#include "gateway/run_report.h"
#include "gateway/summary.h"
#include "loop/loop_participant.h"
#include "loop/unique_fd.h"
#include "records/metric_sink.h"
#include "records/read_filter.h"
#include "records/record_options.h"
#include "records/record_output.h"
#include "records/run_control.h"
#include "records/run_observer.h"
#include "records/tag_table.h"

class Gateway final : public RunControl, private ReaderLink::ReadSink {
  public:
    // Reads above this many per reader and poll round wait for the next round, so that a
    // flooding reader cannot starve the others.
    static constexpr std::size_t kReceiveSize = 16 * 1024;
    static constexpr int kReceivesPerRound = 4;
    // After a round in which readers sent data but none filled a whole receive, their sockets
    // gather this long before they are polled for reading again. Many readers at a modest
    // rate would otherwise wake the loop for nearly every report, and each small receive costs
    // a TCP acknowledgement: most of the CPU went into the kernel. A reader that fills its
    // receives is read on at once; commands, connects, signals, timers, the output and the
    // participants are served throughout.
    static constexpr auto kGatherPause = std::chrono::milliseconds(10);

    enum class Outcome {
        Ended,       // by its duration, its count, a signal or a request
        GaveUp,      // every reader gave up by itself
        Failed,      // the loop itself could not go on (its line said why)
        NotStarted,  // the output or the signals could not be set up (its line said why)
    };

    // None of the references is owned: the run's readers, how the records are written (the
    // output is opened by run()), the tag table that numbers every read's EPC, the output whose
    // back-pressure pauses the readers, and the report on standard error.
    Gateway(const RunOptions& options, const FilterOptions& filter, const RecordOptions& records,
            TagTable& tags, RecordOutput& output, RunReport& report);
    ~Gateway();

    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // Called on the loop's thread in the order added; neither is owned.
    void addObserver(RunObserver& observer) { observers_.push_back(&observer); }
    void addParticipant(LoopParticipant& participant) { participants_.push_back(&participant); }
    // Off while something else owns the terminal (the live view).
    void setStatusLine(bool on) { statusWanted_ = on; }
    // Readers may still come (announced ones, a reload's): the run does not end when every
    // reader is done, only by its duration, count, a signal or a request.
    void setOpenEnded(bool on) { openEnded_ = on; }

    // One more reader, before the run or while it runs (then it connects at once); its index,
    // which the observers hear of first (RunObserver::onReaderAdded).
    std::size_t addReader(ReaderAddress reader);
    // A reader of the run is stopped and drained, then done; its index is never reused.
    void removeReader(std::size_t reader);
    // A reader of the run with new settings (its address, port, antennas, TID): stopped and
    // drained as removeReader does, then started again under the same index and name. A
    // reader already done (removed, given up) starts at once.
    void restartReader(std::size_t reader, ReaderAddress changed);
    // A reload's new filters, for the next read on.
    void setFilter(const FilterOptions& filter);
    // The links' own settings (connect time-out, reconnect, retry, probe) and the run's
    // antennas and TID for readers without their own, for each reader started from now on.
    void setLinkDefaults(const RunOptions& options);
    // `signal` goes to `handler` instead of ending the run (a reload's SIGHUP); set before
    // run(). Ignored once the run ends.
    void handleSignal(int signal, std::function<void()> handler);
    std::size_t readerCount() const { return readers_.size(); }
    const ReaderAddress& reader(std::size_t index) const { return readers_[index]; }
    std::vector<std::string> readerNames() const;

    // Runs until the duration, the count, a signal, a request, every reader gave up, or the
    // loop failed; then every reader's socket is closed. The observers have heard the run's
    // end, and the output has written what it could.
    Outcome run();
    // Figures of the run at `now`; with `perReaderDistinct` each reader's distinct EPCs too
    // (a walk over the tag table: for the summary only).
    RunFigures figures(LoopClock::time_point now, bool perReaderDistinct) const;
    // Once the run has started, each reader has its link, which holds its state and counts.
    bool started() const { return started_; }
    const ReaderLink& link(std::size_t reader) const { return links_[reader]; }
    // When the run started, on the reads' wall clock (TagRead::timeUs); 0 before.
    std::int64_t startWallUs() const { return startWallUs_; }
    // The readers', the output's and the tag table's figures, then every observer's own.
    void appendMetrics(MetricSink& sink) const;
    // A reader that is not connected, an output that failed or holds back the readers, then
    // what every observer finds wrong with itself.
    void appendProblems(std::vector<std::string>& problems) const;
    // Whether a part lost records it was to keep.
    bool lostRecords() const {
        for (const auto* observer : observers_) {
            if (observer->lostRecords()) return true;
        }
        return false;
    }
    // What the observers add to the summary, in their order.
    void appendSummaries(std::string& text) const {
        for (const auto* observer : observers_) observer->appendSummary(text);
    }

    // RunControl
    void say(const std::string& line) override;
    void requestStop() override { endRequested_ = true; }
    void endReads() override;
    void endAtOnce() override { atOnceRequested_ = true; }

  private:
    struct Socket {
        UniqueFd fd;
        std::uint64_t attempt = 0;
        bool connecting = false;
    };
    // Where a reader is: its one address, or what its last lookup or announcement gave.
    struct Target {
        std::vector<ResolvedAddress> addresses;
        std::string host;                 // a host name to look up at every attempt
        std::uint64_t lookupAttempt = 0;  // the attempt whose addresses are being found
    };

    void onRead(const TagRead& read) override;

    bool start(std::string& error);
    void startReader(std::size_t reader, LoopClock::time_point now);
    LinkSettings settingsFor(std::size_t reader) const;
    // The reader's target made afresh from its address; what the link is to look up (a host
    // name, an identity), or "" for an address to connect to as it is.
    std::string aimAt(std::size_t reader);
    // Readers whose restart waited for their drain, started once done.
    void restartDrained(LoopClock::time_point now);
    void sync(std::size_t reader, LoopClock::time_point now);
    void startConnect(std::size_t reader, LoopClock::time_point now);
    // The addresses of the reader's attempt: asked of the resolver, or found among the
    // announcements.
    void locate(std::size_t reader, LoopClock::time_point now);
    void takeAnswers(LoopClock::time_point now);
    void takeAnnouncements(LoopClock::time_point now);
    void heard(const Announcement& announcement, LoopClock::time_point now);
    void service(std::size_t reader, short revents, LoopClock::time_point now);
    void sendPending(std::size_t reader, LoopClock::time_point now);
    // What the socket holds, `receives` full receives at most. Its end or failure is told to
    // the link when `tellEnd`; otherwise receiving just stops there (a failed send tells it).
    void receive(std::size_t reader, int receives, bool tellEnd, LoopClock::time_point now);
    void takeEvents(std::size_t reader);
    void beginEnd(LoopClock::time_point now);
    void tellRunEnd();
    void endAtOnce(LoopClock::time_point now);
    void failLoop(const std::string& why, LoopClock::time_point now);
    bool paused(std::size_t reader) const;
    // Once the output takes records again, the readers it held back have their timers moved on.
    void followBackPressure(LoopClock::time_point now);
    bool allDone() const;
    bool participantsDrained() const;
    // Until the nearest deadline; `gathering`: the end of the readers' gathering pause too.
    int pollTimeout(LoopClock::time_point now, bool gathering) const;
    void redraw(LoopClock::time_point now);

    const RunOptions& options_;
    const RecordOptions& records_;
    ReadFilter filter_;
    TagTable& tags_;
    RecordOutput& output_;
    RunReport& report_;
    // Deques: a reader added while the loop is in the middle of another's bytes must not move
    // the one being served.
    std::deque<ReaderAddress> readers_;
    std::deque<ReaderLink> links_;
    std::deque<Socket> sockets_;
    std::deque<ReaderState> told_;  // the state observers last heard of, per reader
    std::map<std::size_t, ReaderAddress> restarts_;  // waiting for the reader's drain
    std::map<int, std::function<void()>> signalHandlers_;
    std::deque<Target> targets_;
    Resolver resolver_;
    // Lookups under way: their token, and the reader and attempt each is for.
    std::map<std::uint64_t, std::pair<std::size_t, std::uint64_t>> lookups_;
    std::uint64_t nextToken_ = 1;
    AnnouncementListener listener_;
    AnnouncementBook book_;
    // --announced: readers it added, and the names it refused (told once each).
    static constexpr std::size_t kMostAnnounced = 1024;
    std::size_t announcedCount_ = 0;
    std::set<std::string> refusedTold_;
    LinkSettings settings_;
    bool started_ = false;
    bool openEnded_ = false;
    std::vector<RunObserver*> observers_;
    std::vector<LoopParticipant*> participants_;
    std::vector<char> receiveBuffer_;

    bool statusWanted_ = true;
    LoopClock::time_point start_;
    std::optional<LoopClock::time_point> runEnd_;
    bool ending_ = false;
    bool runEndTold_ = false;
    bool endRequested_ = false;
    bool atOnceRequested_ = false;
    bool readsEnded_ = false;
    int endingSignals_ = 0;
    std::optional<LoopClock::time_point> gatherUntil_;
    std::optional<LoopClock::time_point> fullSince_;  // the output holds too much since
    std::vector<bool> heldBack_;  // per reader: paused when the output became full
    bool fullReceive_ = false;    // a receive of this round filled the buffer
    std::int64_t endWallUs_ = 0;
    std::int64_t startWallUs_ = 0;
};

// The logger's one poll loop: every reader's non-blocking socket, the record output, the
// timers (flush, probe, retry, status redraw, run end), the signals, and the sockets of the
// loop participants. Thin: bytes and time go into the readers' state machines, reads come
// out, pass the filters and go to the observers and the records.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "gateway/reader_link.h"
#include "gateway/run_options.h"
#include "gateway/summary.h"
#include "records/read_filter.h"
#include "records/record_options.h"
#include "records/record_output.h"
#include "records/run_observer.h"
#include "records/tag_table.h"

class Gateway final : private ReaderLink::ReadSink {
  public:
    // Reads above this many per reader and poll round wait for the next round, so that a
    // flooding reader cannot starve the others.
    static constexpr std::size_t kReceiveSize = 16 * 1024;
    static constexpr int kReceivesPerRound = 4;
    static constexpr auto kRedrawInterval = std::chrono::milliseconds(250);
    // After a round in which readers sent data but none filled a whole receive, their sockets
    // gather this long before they are polled for reading again. Many readers at a modest
    // rate would otherwise wake the loop for nearly every report, and each small receive costs
    // a TCP acknowledgement: most of the CPU went into the kernel. A reader that fills its
    // receives is read on at once; commands, connects, signals, timers, the output and the
    // participants are served throughout.
    static constexpr auto kGatherPause = std::chrono::milliseconds(10);

    // `err` takes the state lines, the status line and the summary.
    Gateway(const RunOptions& options, const RecordOptions& records, const FilterOptions& filter,
            std::ostream& err);
    ~Gateway();

    // Called on the loop's thread as run_observer.h says; neither is owned.
    void addObserver(RunObserver& observer) { observers_.push_back(&observer); }
    void addParticipant(LoopParticipant& participant) { participants_.push_back(&participant); }

    // The records' destination. Others may append whole records of their own to
    // output().buffer() and then call output().added(now); a header of their own goes in
    // through output().setHeader() before run().
    RecordOutput& output() { return output_; }
    // Events mode: reads still go to the observers, but no read records are written.
    void setWriteReads(bool on);
    // Off while something else owns the terminal (the live view).
    void setStatusLine(bool on) { statusWanted_ = on; }
    // Ends the run as a signal does (the live view's quit key); carried out by the loop.
    void requestStop() { endRequested_ = true; }

    const TagTable& tags() const { return tags_; }
    // A state line of another part (the broker link), written as the readers' are: the
    // status line is cleared first and comes back at the next redraw.
    void tell(const std::string& line) { stateLine(line); }
    // For a part that still waits once the loop is over (the broker's last flush): readable
    // when a signal came, and whether the run is now to end at once (a second signal).
    int signalFd() const;
    bool endAtOnceWanted();
    // The broker link's dropped count, for the status line and the summary.
    void setMqttDropped(std::function<std::uint64_t()> dropped) {
        mqttDropped_ = std::move(dropped);
    }

    // Runs until the duration, the count, a signal, or every reader has given up; the exit
    // status (0 done, 1 the job could not be done).
    int run();

  private:
    struct Socket {
        int fd = -1;
        std::uint64_t attempt = 0;
        bool connecting = false;
    };

    void onRead(const TagRead& read) override;

    bool start(std::string& error);
    void sync(std::size_t reader, LoopClock::time_point now);
    void startConnect(std::size_t reader, LoopClock::time_point now);
    void closeSocket(std::size_t reader);
    void service(std::size_t reader, short revents, LoopClock::time_point now);
    void sendPending(std::size_t reader, LoopClock::time_point now);
    // What the socket holds, `receives` full receives at most. Its end or failure is told to
    // the link when `tellEnd`; otherwise receiving just stops there (a failed send tells it).
    void receive(std::size_t reader, int receives, bool tellEnd, LoopClock::time_point now);
    void takeEvents(std::size_t reader);
    void beginEnd(LoopClock::time_point now);
    void endAtOnce(LoopClock::time_point now);
    bool paused(std::size_t reader) const;
    bool allDone() const;
    // Until the nearest deadline; `gathering`: the end of the readers' gathering pause too.
    int pollTimeout(LoopClock::time_point now, bool gathering) const;
    void redraw(LoopClock::time_point now);
    void clearStatus();
    void stateLine(const std::string& line);
    RunFigures figures(LoopClock::time_point now, bool perReaderDistinct) const;
    bool writeTagsFile(std::string& error) const;

    const RunOptions& options_;
    const RecordOptions& records_;
    std::ostream& err_;
    ReadFilter filter_;
    RecordOutput output_;
    TagTable tags_;
    std::vector<ReaderLink> links_;
    std::vector<Socket> sockets_;
    std::vector<ReaderState> told_;  // the state observers last heard of, per reader
    std::vector<RunObserver*> observers_;
    std::vector<LoopParticipant*> participants_;
    std::vector<char> receiveBuffer_;

    bool writeReads_ = true;
    bool statusWanted_ = true;
    bool statusShown_ = false;  // a status line is on the terminal now
    bool statusOn_ = false;
    LoopClock::time_point nextRedraw_;

    LoopClock::time_point start_;
    LoopClock::time_point now_;
    std::optional<LoopClock::time_point> runEnd_;
    bool ending_ = false;
    bool endRequested_ = false;
    bool countReached_ = false;
    int signals_ = 0;
    std::optional<LoopClock::time_point> gatherUntil_;
    bool fullReceive_ = false;  // a receive of this round filled the buffer
    std::uint64_t logged_ = 0;
    std::int64_t endWallUs_ = 0;
    std::function<std::uint64_t()> mqttDropped_;
};

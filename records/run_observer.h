// What a run tells the parts that act on it (the records, presence, the broker, the live view):
// every read that passed the filters, the readers' states, and the run's end. Observers are
// called on the loop's thread, in the order they were added, and must never block; a part
// with sockets or timers of its own also takes part in the loop (loop/loop_participant.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records/metric_sink.h"
#include "records/tag_read.h"

enum class ReaderState {
    Connecting,  // connecting or waiting to retry
    Online,      // identified and reading
    Offline,     // lost; a retry may follow
    Done,        // finished or given up
};

class RunObserver {
  public:
    virtual ~RunObserver() = default;

    // Every read that passed the filters, in arrival order, its tag numbered by the run's tag
    // table (TagRead::tag).
    virtual void onRead(const TagRead& read) = 0;
    // A reader of the run, before anything else about it: every reader given at the start (in
    // the order of their index) when the run begins, and any added later (an announced one, a
    // reload's) as it comes. Indices are dense and never reused; a part that was built with the
    // names of the first readers already knows those.
    virtual void onReaderAdded(std::size_t reader, std::string_view name) {
        (void)reader, (void)name;
    }
    // A reader's state changed; `identity` is its device information text once known.
    virtual void onReaderState(std::size_t reader, ReaderState state, std::string_view identity) {
        (void)reader, (void)state, (void)identity;
    }
    // Figures that are no reads: malformed frames and bytes that could never be frames.
    virtual void onJunk(std::size_t reader, std::uint64_t malformedFrames,
                        std::uint64_t nonFrameBytes) {
        (void)reader, (void)malformedFrames, (void)nonFrameBytes;
    }
    // A state line said to people, without its line end (the readers' and the parts' own).
    virtual void onStateLine(std::string_view line) { (void)line; }
    // The run is ending: the readers are told to stop and drained, and reads may still come.
    virtual void onRunEnding() {}
    // The readers are done; the run ended at wall time `endUs` (its duration, count or signal,
    // not the end of the drain). What is still held goes out now; a part that needs the loop's
    // time for it says so through LoopParticipant::drained().
    virtual void onRunEnd(std::int64_t endUs) { (void)endUs; }

    // True when the part lost records that it was to keep for the next start (a state file
    // it could not write): the run then ends with status 1.
    virtual bool lostRecords() const { return false; }

    // Figures of the part's own for the status line ("  mqtt dropped 3", with its leading
    // blanks) and for the end of the summary (whole lines).
    virtual void appendStatus(std::string& line) const { (void)line; }
    virtual void appendSummary(std::string& text) const { (void)text; }

    // Figures for monitoring, read from the part's own counters at the moment of asking.
    virtual void appendMetrics(MetricSink& sink) const { (void)sink; }
    // What is wrong with the part now, one line each ("mqtt: not connected to ..."); nothing
    // while it is healthy.
    virtual void appendProblems(std::vector<std::string>& problems) const { (void)problems; }
};

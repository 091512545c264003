// The rules of posting a run's records to one URL, apart from any transfer: records gather
// into batches (by time since a batch's first record, or by size), one batch is in flight at a
// time so that the receiver sees them in order, a batch that met a connection error, a
// time-out, 408, 429 or 5xx goes again unchanged (the same X-Batch-Id) after a wait that
// doubles, one that was refused is dropped and counted, and past the bound the oldest records
// not in flight are dropped and counted. At the run's end the batches go at once, for a grace
// time at most. Pure: fed records, answers and time, as ReaderLink is fed bytes and time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "loop/loop_clock.h"
#include "post/post_answer.h"
#include "queue/record_queue.h"

struct PostLinkSettings {
    std::chrono::milliseconds batchTime{1000};
    std::size_t batchBytes = 1024 * 1024;  // of the JSON array, before any compression
    bool gzip = false;
    std::uint64_t queueLimit = 1000000;  // records held, the batch in flight included
    std::string clientId = "rfid-log";   // X-Batch-Id: CLIENT-SEQUENCE
};

struct PostBatch {
    std::uint64_t sequence = 0;  // from 1
    std::string id;              // CLIENT-SEQUENCE
    std::string body;            // as sent: the JSON array, gzip-compressed when asked
    std::size_t records = 0;
    std::size_t jsonBytes = 0;  // of the array before compression
    unsigned attempts = 0;      // handed out so far, this one included
};

// Every record the link was given is delivered, dropped, given up or still held.
struct PostFigures {
    std::uint64_t delivered = 0, batches = 0;
    std::uint64_t retries = 0;
    std::uint64_t overBound = 0;  // dropped, the oldest, past the bound
    std::uint64_t refused = 0, refusedBatches = 0;
    std::uint64_t givenUp = 0;  // still held when the run's end gave up on them
    std::uint64_t kept = 0;     // handed to the keeper at the end instead (not lost)
    std::uint64_t held = 0;

    std::uint64_t dropped() const { return overBound + refused + givenUp; }
};

// What the link made of an answer.
struct PostStep {
    PostVerdict verdict = PostVerdict::Delivered;
    std::chrono::milliseconds wait{0};  // before the retry
    bool receiverWait = false;          // the wait is the receiver's Retry-After
};

class PostLink {
  public:
    static constexpr std::chrono::milliseconds kFirstRetry{500};
    static constexpr std::chrono::milliseconds kLastRetry{30000};
    // A receiver's Retry-After is honoured up to this; a wrong date must not stall the run.
    static constexpr std::chrono::milliseconds kLongestRetryAfter{3600 * 1000};

    explicit PostLink(PostLinkSettings settings);

    // One record, a JSON object.
    void add(std::string_view json, LoopClock::time_point now);

    // The batch to send now, then in flight; nullptr when none is due. After a retry's wait
    // it is the same batch again, body and id unchanged.
    const PostBatch* next(LoopClock::time_point now);
    // The answer to the batch in flight.
    PostStep answered(const PostAnswer& answer, LoopClock::time_point now);

    // When next() or advance() has something to do, if nothing else happens first.
    std::optional<LoopClock::time_point> nextDeadline() const;
    // Gives up once the end's grace time is over.
    void advance(LoopClock::time_point now);

    // The run ends: batches go at once, retries wait at most kFirstRetry (unless the receiver
    // asked for longer), and at `now + grace` whatever is still held is given up.
    void beginEnd(LoopClock::time_point now, std::chrono::milliseconds grace);
    // Everything held is given up now (a second signal); so are records added afterwards.
    void abandon();

    bool ending() const { return ending_; }
    // Ending, and nothing is held any more or the rest was given up.
    bool drained() const;
    bool sending() const { return state_ == State::Sending; }
    bool waiting() const { return state_ == State::Waiting; }
    // The batch made last (the one in flight or waited for, if any).
    const PostBatch& batch() const { return batch_; }
    PostFigures figures() const;

    // What is held, oldest first (the batch in flight first).
    void forEachHeld(const std::function<void(std::string_view json)>& visit) const;
    // Where what is still held at the end goes instead of being given up, record by record in
    // order (kept across a restart: written out, and add()ed again before the next run's first
    // record). Counted as kept, not dropped.
    void setKeeper(std::function<void(std::string_view json)> keeper) {
        keeper_ = std::move(keeper);
    }

  private:
    enum class State { Idle, Sending, Waiting, Done };

    bool full() const;
    LoopClock::time_point frontTime() const;
    void makeBatch();
    void giveUp();

    PostLinkSettings settings_;
    RecordQueue queue_;
    std::size_t stream_;
    std::size_t batchRecords_;  // at most this many records in one batch
    State state_ = State::Idle;
    PostBatch batch_;
    std::string json_;
    std::uint64_t sequence_ = 0;
    std::chrono::milliseconds backoff_ = kFirstRetry;
    LoopClock::time_point retryAt_{};
    bool receiverWait_ = false;
    bool ending_ = false;
    LoopClock::time_point endAt_{};
    PostFigures figures_;
    std::uint64_t givenUpInQueue_ = 0;  // of the queue's dropped count
    std::function<void(std::string_view)> keeper_;
};

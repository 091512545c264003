/*
 * Queues records with their arrival time, cuts them into batches and steers each batch through
 * sending, waiting and retrying. The caller drives it: next() hands out a batch, answered()
 * settles it or sets a retry time, and nextDeadline() tells when to call again. Records of a batch
 * stay held in the queue until a final answer, so giving up can still pass them to the keeper.
 */
#include "post/post_link.h"

#include <algorithm>
#include <cstring>

#include "post/gzip.h"

namespace {

// Each held record starts with the loop time it came at, for the batch's age.
constexpr std::size_t kTimeBytes = sizeof(std::int64_t);

}  // namespace

// The initialisers depend on the members' declaration order: queue_ reads settings_, and stream_
// comes from queue_. A limit of 1 halves to 0, hence the minimum of one record.
PostLink::PostLink(PostLinkSettings settings)
    : settings_(std::move(settings)),
      queue_(settings_.queueLimit),
      stream_(queue_.addStream()),
      // At most half the bound in one batch: the other half takes the records that come while
      // it is in flight, which would otherwise be dropped however new.
      batchRecords_(
          static_cast<std::size_t>(std::max<std::uint64_t>(1, settings_.queueLimit / 2))) {}

void PostLink::add(std::string_view json, LoopClock::time_point now) {
    // Once given up, nothing is queued any more, so the held count stays at zero.
    if (state_ == State::Done) {
        if (keeper_) {
            keeper_(json);
            ++figures_.kept;
        } else {
            ++figures_.givenUp;
        }
        return;
    }
    const std::int64_t ticks = now.time_since_epoch().count();
    json_.assign(reinterpret_cast<const char*>(&ticks), kTimeBytes);
    json_.append(json);
    queue_.push(stream_, json_);
}

// Needs a pending record. The bytes are copied out because the stored text need not be aligned for
// an integer.
LoopClock::time_point PostLink::frontTime() const {
    std::int64_t ticks = 0;
    std::memcpy(&ticks, queue_.front(stream_).data(), kTimeBytes);
    return LoopClock::time_point(LoopClock::duration(ticks));
}

bool PostLink::full() const {
    const std::uint64_t pending = queue_.pending(stream_);
    if (pending >= batchRecords_) return true;
    // "[a,b,c]": the objects, a comma between each two, and the brackets.
    const std::uint64_t array = queue_.pendingBytes(stream_) - pending * kTimeBytes + pending + 1;
    // Three records of 10 bytes are stored as 54: 54 - 24 + 3 + 1 = 34, which is 30 of JSON, two
    // commas and two brackets.
    return array >= settings_.batchBytes;
}

const PostBatch* PostLink::next(LoopClock::time_point now) {
    // The batch is reused as it stands, so only the attempt count changes.
    if (state_ == State::Waiting && now >= retryAt_) {
        state_ = State::Sending;
        ++batch_.attempts;
        return &batch_;
    }
    if (state_ != State::Idle || queue_.pending(stream_) == 0) return nullptr;
    // Outside the run's end, a batch that is not full waits until its oldest record has reached
    // batchTime.
    if (!ending_ && !full() && now < frontTime() + settings_.batchTime) return nullptr;
    makeBatch();
    state_ = State::Sending;
    return &batch_;
}

void PostLink::makeBatch() {
    json_.assign(1, '[');
    std::size_t records = 0;
    const auto append = [&](std::string_view record) {
        if (records > 0) json_.push_back(',');
        json_.append(record.substr(kTimeBytes));
    };
    while (queue_.pending(stream_) > 0 && records < batchRecords_) {
        // The sum counts a comma, the record and the closing bracket: after "[" and 10 bytes,
        // another 10 make 11 + 1 + 10 + 1 = 23.
        const std::size_t size = queue_.front(stream_).size() - kTimeBytes;
        // A record larger than the whole limit still goes, alone.
        if (records > 0 && json_.size() + 1 + size + 1 > settings_.batchBytes) break;
        queue_.take(stream_, 1, append);
        ++records;
    }
    json_.push_back(']');
    batch_.sequence = ++sequence_;
    batch_.id = settings_.clientId + "-" + std::to_string(batch_.sequence);
    batch_.records = records;
    batch_.jsonBytes = json_.size();
    // The body is a string of its own, so add() may reuse json_ while the batch is in flight.
    batch_.body = settings_.gzip ? gzipCompress(json_) : json_;
    batch_.attempts = 1;
}

PostStep PostLink::answered(const PostAnswer& answer, LoopClock::time_point now) {
    PostStep step;
    // An answer that comes after abandon() changes neither state nor figures.
    if (state_ != State::Sending) return step;
    step.verdict = judge(answer.status);
    if (step.verdict == PostVerdict::Retry) {
        ++figures_.retries;
        auto wait = ending_ ? kFirstRetry : backoff_;
        // The wait was taken before doubling, so the series is 500, 1000, 2000 and so on to 16000,
        // then 30000 ms.
        backoff_ = std::min(backoff_ * 2, kLastRetry);
        if (answer.retryAfter) {
            // Never before the receiver asked, nor sooner than the backoff would.
            const auto asked = std::min(*answer.retryAfter, kLongestRetryAfter);
            step.receiverWait = asked > wait;
            wait = std::max(wait, asked);
        }
        step.wait = wait;
        // Remembered for beginEnd(), which cuts short a backoff but not a wait the receiver asked
        // for.
        receiverWait_ = step.receiverWait;
        retryAt_ = now + wait;
        state_ = State::Waiting;
        return step;
    }
    // Delivered or refused, the batch is finished and its records leave the queue; a retry returns
    // above and keeps them.
    queue_.accept(stream_, batch_.records);
    if (step.verdict == PostVerdict::Delivered) {
        figures_.delivered += batch_.records;
        ++figures_.batches;
    } else {
        figures_.refused += batch_.records;
        ++figures_.refusedBatches;
    }
    backoff_ = kFirstRetry;
    state_ = State::Idle;
    return step;
}

std::optional<LoopClock::time_point> PostLink::nextDeadline() const {
    std::optional<LoopClock::time_point> next;
    const auto consider = [&](LoopClock::time_point at) {
        if (!next || at < *next) next = at;
    };
    if (state_ == State::Waiting) consider(retryAt_);
    if (state_ == State::Idle && queue_.pending(stream_) > 0) {
        // The earliest possible time point means at once.
        consider(ending_ || full() ? LoopClock::time_point::min()
                                   : frontTime() + settings_.batchTime);
    }
    if (ending_ && state_ != State::Done && !drained()) consider(endAt_);
    return next;
}

void PostLink::advance(LoopClock::time_point now) {
    if (ending_ && state_ != State::Done && !drained() && now >= endAt_) giveUp();
}

void PostLink::beginEnd(LoopClock::time_point now, std::chrono::milliseconds grace) {
    // A second call must not push the grace deadline back.
    if (ending_) return;
    ending_ = true;
    endAt_ = now + grace;
    backoff_ = kFirstRetry;
    // The receiver may well be back while the backoff is still seconds away.
    if (state_ == State::Waiting && !receiverWait_) retryAt_ = std::min(retryAt_, now);
}

void PostLink::abandon() {
    ending_ = true;
    if (state_ != State::Done) giveUp();
}

void PostLink::giveUp() {
    // Read before dropAll() empties the queue; the keeper likewise has to see the records first.
    const std::uint64_t held = queue_.held();
    if (keeper_) {
        forEachHeld(keeper_);
        figures_.kept += held;
    } else {
        figures_.givenUp += held;
    }
    // dropAll() adds to the queue's dropped count. With 5 dropped past the bound and 3 given up,
    // figures() takes 3 from 8 and reports 5.
    givenUpInQueue_ += held;
    queue_.dropAll();
    state_ = State::Done;
}

bool PostLink::drained() const {
    // An empty queue alone is not enough: the run must be ending, or more records may come.
    return ending_ && (state_ == State::Done || (state_ == State::Idle && queue_.held() == 0));
}

PostFigures PostLink::figures() const {
    PostFigures figures = figures_;
    figures.overBound = queue_.dropped() - givenUpInQueue_;
    figures.held = queue_.held();
    return figures;
}

void PostLink::forEachHeld(const std::function<void(std::string_view json)>& visit) const {
    // The arrival time is cut off, so visitors get the JSON as it was passed to add().
    queue_.forEachHeld(stream_, [&](std::string_view record) { visit(record.substr(kTimeBytes)); });
}

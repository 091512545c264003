/*
 * Runs the life of one reader connection as a state machine that has no socket and no clock of its
 * own. The caller reports lookups, connects, bytes and closes with the current time, writes out
 * pendingOutput(), calls advance() when nextDeadline() is due and collects takeEvents(). An
 * attempt goes from Resolving (with a target) or Connecting through Opening and Identifying to
 * Running; a fault leads through fail() to Waiting and a new attempt, or to Done. Received bytes
 * pass through the assembler and Decoder to handleFrame, which counts them and hands reads to the
 * sink. Phases change in enter() alone, which also queues state changes.
 */
#include "gateway/reader_link.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "protocol/hex_codec.h"
#include "protocol/reader_commands.h"
#include "protocol/start_inventory_command.h"
#include "protocol/tag_frame.h"

namespace {

constexpr char kFrameStart = 0x7E;
constexpr std::size_t kTypeOffset = 2;
constexpr char kTagReportType = 'T';
constexpr char kDeviceInfoType = 'd';
constexpr double kLongestRunField = 65535;

double secondsBetween(LoopClock::time_point from, LoopClock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// The identity goes into state lines and the summary: nothing in it may move the cursor.
std::string printable(std::string_view text) {
    std::string out;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        out.push_back(u >= 0x20 && u < 0x7F ? c : '?');
    }
    return out;
}

}  // namespace

// Stream formatting drops trailing zeros: 2.0 gives "2" and 0.5 gives "0.5", where std::to_string
// would give six decimals.
std::string secondsText(double seconds) {
    std::ostringstream text;
    text << seconds;
    return text.str();
}

// Joins the link to the sink of a single call, so the link itself never has to hold on to a sink.
class ReaderLink::Decoder final : public ReceiveAssembler::Sink {
  public:
    Decoder(ReaderLink& link, ReadSink& sink) : link_(link), sink_(sink) {}
    void onMessage(const std::string& message) override { link_.handleMessage(message, sink_); }
    void onDropped(const std::string& bytes) override { link_.nonFrameBytes_ += bytes.size(); }

  private:
    ReaderLink& link_;
    ReadSink& sink_;
};

namespace {

// Dropped bytes at the end of a connection are counted, never handed on as reads.
class NoReads final : public ReaderLink::ReadSink {
  public:
    void onRead(const TagRead&) override {}
};

}  // namespace

// The first attempt begins right here, so a new link already has a phase, a deadline and possibly
// an event to collect.
ReaderLink::ReaderLink(std::size_t index, const LinkSettings& settings, TimePoint now,
                       std::string target)
    : index_(index), target_(std::move(target)), settings_(settings) {
    startAttempt(now);
}

// Stays true when one address fails and the next is tried, since both are Connecting; attempt_ is
// what changes then. received() also relies on it to ignore bytes in phases without a connection.
bool ReaderLink::wantsSocket() const {
    switch (phase_) {
        case Phase::Connecting:
        case Phase::Opening:
        case Phase::Identifying:
        case Phase::Running:
        case Phase::Stopping:
            return true;
        case Phase::Resolving:
        case Phase::Unannounced:
        case Phase::Waiting:
        case Phase::Done:
            return false;
    }
    return false;
}

// Starts again from the first address. A link with a target looks it up anew on each attempt, so a
// changed address is picked up.
void ReaderLink::startAttempt(TimePoint now) {
    addressIndex_ = 0;
    addressErrors_.clear();
    enter(target_.empty() ? Phase::Connecting : Phase::Resolving, now);
}

// The view points into out_, so it must not be used after a call that queues, consumes or drops
// output.
std::string_view ReaderLink::pendingOutput() const {
    return std::string_view(out_).substr(outPos_);
}

void ReaderLink::written(std::size_t size) {
    // A partial write only moves the position: after 4 of 10 bytes the view shows the other 6, and
    // send() may still append behind them. The size is clamped so the position cannot pass the
    // end.
    outPos_ += std::min(size, out_.size() - outPos_);
    if (outPos_ == out_.size()) {
        out_.clear();
        outPos_ = 0;
    }
}

// The time at which advance() will act. No value means that only a call from outside can move the
// link on.
std::optional<ReaderLink::TimePoint> ReaderLink::nextDeadline() const {
    switch (phase_) {
        // A lookup is bounded like a connect: a resolver that does not answer loses the attempt.
        case Phase::Resolving:
        case Phase::Connecting:
            return after(phaseStart_, settings_.connectTimeout);
        case Phase::Unannounced:
            return std::nullopt;
        case Phase::Opening:
            return phaseStart_ + kOpeningPause;
        case Phase::Identifying:
            return phaseStart_ + kIdentifyTimeout;
        case Phase::Running:
            if (settings_.probe <= 0) return std::nullopt;
            // Silence is allowed twice over. With a probe of 10 s and the last byte at 100, the
            // request goes out at 110 and the connection counts as lost at 120. Any byte in
            // between starts the count afresh.
            return probeSent_ ? after(*probeSent_, settings_.probe)
                              : after(lastByte_, settings_.probe);
        case Phase::Stopping:
            // Draining ends once the line has been quiet for kDrainQuiet, or at kDrainLimit if
            // data keeps coming. The max matters when the last byte is older than the stop:
            // counted from that byte, the quiet time could be over before the reader had a chance
            // to answer.
            return std::min(phaseStart_ + kDrainLimit,
                            std::max(phaseStart_, lastByte_) + kDrainQuiet);
        case Phase::Waiting:
            return after(phaseStart_, waiting_);
        case Phase::Done:
            return std::nullopt;
    }
    return std::nullopt;
}

// Moves the times of an open connection forward so that a pause does not count as the reader's
// silence: with the last byte at 100, a probe of 10 s and a pause of 5 s, the probe is due at 115.
// Connect timeouts and retry waits run on, and connectedAt_ stays, so the pause still counts as
// connected time.
void ReaderLink::waited(std::chrono::steady_clock::duration paused) {
    switch (phase_) {
        case Phase::Opening:
        case Phase::Identifying:
        case Phase::Running:
        case Phase::Stopping:
            phaseStart_ += paused;
            lastByte_ += paused;
            if (probeSent_) *probeSent_ += paused;
            break;
        case Phase::Resolving:
        case Phase::Unannounced:
        case Phase::Connecting:
        case Phase::Waiting:
        case Phase::Done:
            break;
    }
}

// Callers that also emit a line do so after this call, because emit() stamps the line with the
// state set here.
void ReaderLink::enter(Phase phase, TimePoint now) {
    phase_ = phase;
    phaseStart_ = now;
    ReaderState state = state_;
    switch (phase) {
        case Phase::Resolving:
        case Phase::Connecting:
            // Counts lookups and connects alike: a lookup followed by two failing addresses adds
            // three.
            ++attempt_;
            state = ReaderState::Connecting;
            break;
        case Phase::Unannounced:
            state = ReaderState::Connecting;
            break;
        case Phase::Running:
            state = ReaderState::Online;
            // The last fault stays on record through the retries and is cleared only once the
            // reader runs again.
            problem_.clear();
            lostConnection_ = false;
            break;
        case Phase::Waiting:
            state = ReaderState::Offline;
            break;
        case Phase::Done:
            state = ReaderState::Done;
            break;
        case Phase::Opening:
        case Phase::Identifying:
        case Phase::Stopping:
            break;
    }
    // Phases that share a state cause no event, as from Resolving to Connecting. A pure state
    // change carries an empty line.
    if (state != state_) {
        state_ = state;
        events_.push_back(Event{std::string(), false, state_});
    }
}

void ReaderLink::emit(std::string line, bool problem) {
    events_.push_back(Event{std::move(line), problem, state_});
}

std::vector<ReaderLink::Event> ReaderLink::takeEvents() {
    std::vector<Event> events;
    events.swap(events_);
    return events;
}

// Only queues the bytes; they leave when the caller writes pendingOutput(). Text that does not
// convert queues nothing.
void ReaderLink::send(const char* hex) {
    const auto bytes = HexstringToByteGroup(hex);
    if (bytes) out_.append(bytes->begin(), bytes->end());
}

void ReaderLink::sendStart(TimePoint now) {
    std::int32_t runTime = 0;
    if (settings_.runEnd) {
        // Whole seconds, rounded up, so the reader never stops before the logger does.
        const double left = std::ceil(secondsBetween(now, *settings_.runEnd));
        // With 12.2 s left the field is 13, and with the end already past it is 1. A run too long
        // for the field sends 0, the same as a run with no end set.
        if (left <= kLongestRunField) runTime = static_cast<std::int32_t>(std::max(left, 1.0));
    }
    send(buildStartInventoryCommand(settings_.tid, false, settings_.antennaMask, runTime, 0)
             .c_str());
}

void ReaderLink::connected(TimePoint now) {
    if (phase_ != Phase::Connecting) return;
    // Only connections after the first count, and restart() does not reset this.
    if (everConnected_) ++reconnects_;
    everConnected_ = true;
    connectedAt_ = now;
    // Nothing has arrived yet, but the silence has to be measured from this connection and not
    // from the one before.
    lastByte_ = now;
    probeSent_.reset();
    readsOnConnection_ = false;
    send(kOpeningCommand);
    enter(Phase::Opening, now);
}

void ReaderLink::located(std::vector<std::string> addresses, TimePoint now) {
    // An answer that comes after the lookup has timed out or the link was stopped is ignored.
    if (phase_ != Phase::Resolving) return;
    if (addresses.empty()) {
        lookupFailed("no address", now);
        return;
    }
    addresses_ = std::move(addresses);
    addressIndex_ = 0;
    addressErrors_.clear();
    toldUnannounced_ = false;
    enter(Phase::Connecting, now);
}

void ReaderLink::lookupFailed(const std::string& why, TimePoint now) {
    if (phase_ != Phase::Resolving) return;
    fail("cannot resolve " + target_ + " (" + why + ")", now);
}

void ReaderLink::unannounced(TimePoint now) {
    if (phase_ != Phase::Resolving) return;
    enter(Phase::Unannounced, now);
    // Once until the reader is found: a retry that finds nothing again is no news.
    if (!toldUnannounced_) emit("waiting for its announcement");
    toldUnannounced_ = true;
}

// An announcement cuts a retry wait short. The grown retryDelay_ stays, so another failure still
// waits the longer time.
void ReaderLink::heard(TimePoint now) {
    if (phase_ == Phase::Waiting || phase_ == Phase::Unannounced) startAttempt(now);
}

void ReaderLink::connectFailed(const std::string& why, TimePoint now) {
    if (phase_ != Phase::Connecting) return;
    addressFailed(why, now);
}

void ReaderLink::addressFailed(const std::string& why, TimePoint now) {
    // Several addresses: each is named with its fault once all have been tried.
    if (addresses_.size() > 1 && addressIndex_ < addresses_.size()) {
        addressErrors_.push_back(addresses_[addressIndex_] + ": " + why);
    } else {
        addressErrors_.push_back(why);
    }
    // The next address is tried at once; the retry delay applies only after the last one has
    // failed. With two addresses the final text reads "cannot connect (A: why, B: why)".
    if (!target_.empty() && addressIndex_ + 1 < addresses_.size()) {
        ++addressIndex_;
        enter(Phase::Connecting, now);
        return;
    }
    std::string all;
    for (const auto& error : addressErrors_) all += (all.empty() ? "" : ", ") + error;
    fail("cannot connect (" + all + ")", now);
}

// Safe to call without a connection: the connected time is added only while connectedAt_ is set,
// and is then cleared so it cannot be added twice.
void ReaderLink::dropConnection(TimePoint now) {
    NoReads none;
    Decoder decoder(*this, none);
    assembler_.finish(decoder);
    // Unsent bytes belong to the old connection; the rest of a half-written command must not open
    // the next one. This follows finish() because handling the leftovers may queue output too.
    out_.clear();
    outPos_ = 0;
    probeSent_.reset();
    if (connectedAt_) {
        connectedSeconds_ += secondsBetween(*connectedAt_, now);
        connectedAt_.reset();
    }
}

void ReaderLink::fail(const std::string& what, TimePoint now) {
    problem_ = what;
    // Has to be read before dropConnection(), which clears connectedAt_.
    lostConnection_ = connectedAt_.has_value();
    dropConnection(now);
    // Only a connection that brought reads earns the short delay back. A reader that accepts and
    // then drops without a read keeps waiting longer.
    if (readsOnConnection_) retryDelay_ = 1;
    readsOnConnection_ = false;
    if (!settings_.reconnect) {
        gaveUp_ = true;
        enter(Phase::Done, now);
        emit(what + "; giving up", true);
        return;
    }
    // From 1 with a retryMax of 10 the waits are 1, 2, 4, 8, 10 and then 10 each time.
    waiting_ = std::min(retryDelay_, settings_.retryMax);
    retryDelay_ = std::min(retryDelay_ * 2, settings_.retryMax);
    enter(Phase::Waiting, now);
    emit(what + "; retrying in " + secondsText(waiting_) + " s", true);
}

void ReaderLink::received(const char* data, std::size_t size, std::int64_t wallUs, TimePoint now,
                          ReadSink& sink) {
    if (!wantsSocket() || phase_ == Phase::Connecting || size == 0) return;
    // Any byte proves the reader alive, not just the answer to a probe, so an open probe is
    // dropped before the bytes are even decoded.
    lastByte_ = now;
    probeSent_.reset();
    // Kept for handleFrame, which stamps each read decoded from this chunk with the same wall
    // time.
    wallUs_ = wallUs;
    Decoder decoder(*this, sink);
    assembler_.feed(data, size, decoder);
}

// One message may hold several frames; takeFrame takes them off `rest` until it finds no more.
void ReaderLink::handleMessage(std::string_view message, ReadSink& sink) {
    std::string_view rest = message;
    std::string_view frame;
    while (takeFrame(rest, frame)) handleFrame(frame, sink);
}

void ReaderLink::handleFrame(std::string_view frame, ReadSink& sink) {
    // Whatever stands in front of a frame start is no part of any frame.
    const auto start = frame.find(kFrameStart);
    if (start == std::string_view::npos) {
        nonFrameBytes_ += frame.size();
        return;
    }
    nonFrameBytes_ += start;
    frame.remove_prefix(start);
    // The type byte sits at offset 2, so a frame needs at least three bytes before it can be read.
    if (frame.size() <= kTypeOffset) {
        ++malformed_;
        return;
    }
    const char type = frame[kTypeOffset];
    if (type == kTagReportType) {
        TagReport report;
        if (decodeTagFrame(frame, report) != TagFrameStatus::Ok) {
            ++malformed_;
            return;
        }
        const TagRead read = makeTagRead(report, wallUs_, index_);
        ++reads_;
        ++perAntenna_[static_cast<std::size_t>(read.antenna)];
        readsOnConnection_ = true;
        sink.onRead(read);
        return;
    }
    // Also the answer to a probe. While Running it only refreshes identity_; the inventory is
    // started from Identifying alone, so it is not started twice.
    if (type == kDeviceInfoType) {
        identity_ = printable(frame.substr(kTypeOffset + 1));
        if (phase_ == Phase::Identifying) {
            // No time is passed down this far, but received() has just set lastByte_ to the
            // current one.
            TimePoint now = lastByte_;
            sendStart(now);
            enter(Phase::Running, now);
            emit(connectedLine(identity_));
        }
    }
    // Other replies (the stop's among them) need nothing and are no reads.
}

std::string ReaderLink::connectedLine(const std::string& identity) const {
    // A reader found by name or announcement says where it was found.
    if (target_.empty() || addressIndex_ >= addresses_.size())
        return "connected (" + identity + ")";
    return "connected to " + addresses_[addressIndex_] + " (" + identity + ")";
}

void ReaderLink::closed(bool reset, const std::string& why, TimePoint now) {
    switch (phase_) {
        case Phase::Connecting:
            connectFailed(why, now);
            return;
        case Phase::Resolving:
        case Phase::Unannounced:
            return;
        case Phase::Stopping:
            // A close after the stop was sent is an ordinary end: it adds a note to the closing
            // line and causes no retry.
            finish(now, "; " + why + " while stopping");
            return;
        case Phase::Waiting:
        case Phase::Done:
            return;
        case Phase::Opening:
        case Phase::Identifying:
        case Phase::Running:
            fail(std::string(reset ? "lost (" : "closed (") + why + ")", now);
            return;
    }
}

// Takes at most one step per call and does nothing before the deadline, so calling it early or
// often does no harm.
void ReaderLink::advance(TimePoint now) {
    const auto deadline = nextDeadline();
    if (!deadline || now < *deadline) return;
    switch (phase_) {
        case Phase::Resolving:
            lookupFailed("no answer in " + secondsText(settings_.connectTimeout) + " s", now);
            return;
        case Phase::Unannounced:
            return;
        case Phase::Connecting:
            addressFailed("no answer in " + secondsText(settings_.connectTimeout) + " s", now);
            return;
        case Phase::Opening:
            send(kDeviceInfoRequest);
            enter(Phase::Identifying, now);
            return;
        case Phase::Identifying:
            // Device information is not required: a reader that does not answer in time is started
            // anyway, and a later answer still fills identity_.
            sendStart(now);
            enter(Phase::Running, now);
            emit(connectedLine("no device information"));
            return;
        case Phase::Running:
            // The first expiry sends the probe, which moves the deadline on by another interval;
            // the second gives the connection up.
            if (!probeSent_) {
                send(kDeviceInfoRequest);
                probeSent_ = now;
                return;
            }
            fail("lost (probe unanswered)", now);
            return;
        case Phase::Stopping:
            finish(now, "");
            return;
        case Phase::Waiting:
            startAttempt(now);
            return;
        case Phase::Done:
            return;
    }
}

// Only a Running link has started an inventory, so only that one sends the stop and drains; reads
// arriving meanwhile still reach the sink. In the other phases the link ends at once.
void ReaderLink::stop(TimePoint now) {
    switch (phase_) {
        case Phase::Running:
            send(kStopInventoryCommand);
            enter(Phase::Stopping, now);
            return;
        case Phase::Resolving:
        case Phase::Unannounced:
        case Phase::Connecting:
        case Phase::Opening:
        case Phase::Identifying:
        case Phase::Waiting:
            finish(now, "");
            return;
        case Phase::Stopping:
        case Phase::Done:
            return;
    }
}

void ReaderLink::finish(TimePoint now, const std::string& note) {
    dropConnection(now);
    enter(Phase::Done, now);
    emit("done (" + std::to_string(reads_) + " reads" + note + ")");
}

// Ends the link without sending the stop or emitting a closing line; the change to Done is still
// queued as an event.
void ReaderLink::abandon(TimePoint now) {
    if (phase_ == Phase::Done) return;
    dropConnection(now);
    enter(Phase::Done, now);
}

// Works only from Done. Reads, reconnects and connected time carry on from before, while the retry
// delay and the identity start afresh.
void ReaderLink::restart(const LinkSettings& settings, TimePoint now, std::string target) {
    if (phase_ != Phase::Done) return;
    settings_ = settings;
    target_ = std::move(target);
    gaveUp_ = false;
    retryDelay_ = 1;
    identity_.clear();
    startAttempt(now);
}

// Sums the connections already dropped and adds the current one up to `now`.
double ReaderLink::secondsConnected(TimePoint now) const {
    return connectedSeconds_ + (connectedAt_ ? secondsBetween(*connectedAt_, now) : 0.0);
}

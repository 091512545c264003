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

std::string secondsText(double seconds) {
    std::ostringstream text;
    text << seconds;
    return text.str();
}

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

ReaderLink::ReaderLink(std::size_t index, const LinkSettings& settings, TimePoint now)
    : index_(index), settings_(settings) {
    enter(Phase::Connecting, now);
}

bool ReaderLink::wantsSocket() const { return phase_ != Phase::Waiting && phase_ != Phase::Done; }

std::string_view ReaderLink::pendingOutput() const {
    return std::string_view(out_).substr(outPos_);
}

void ReaderLink::written(std::size_t size) {
    outPos_ += std::min(size, out_.size() - outPos_);
    if (outPos_ == out_.size()) {
        out_.clear();
        outPos_ = 0;
    }
}

std::optional<ReaderLink::TimePoint> ReaderLink::nextDeadline() const {
    switch (phase_) {
        case Phase::Connecting:
            return after(phaseStart_, settings_.connectTimeout);
        case Phase::Opening:
            return phaseStart_ + kOpeningPause;
        case Phase::Identifying:
            return phaseStart_ + kIdentifyTimeout;
        case Phase::Running:
            if (settings_.probe <= 0) return std::nullopt;
            return probeSent_ ? after(*probeSent_, settings_.probe)
                              : after(lastByte_, settings_.probe);
        case Phase::Stopping:
            return std::min(phaseStart_ + kDrainLimit,
                            std::max(phaseStart_, lastByte_) + kDrainQuiet);
        case Phase::Waiting:
            return after(phaseStart_, waiting_);
        case Phase::Done:
            return std::nullopt;
    }
    return std::nullopt;
}

void ReaderLink::enter(Phase phase, TimePoint now) {
    phase_ = phase;
    phaseStart_ = now;
    ReaderState state = state_;
    switch (phase) {
        case Phase::Connecting:
            ++attempt_;
            state = ReaderState::Connecting;
            break;
        case Phase::Running:
            state = ReaderState::Online;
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

void ReaderLink::send(const char* hex) {
    const auto bytes = HexstringToByteGroup(hex);
    if (bytes) out_.append(bytes->begin(), bytes->end());
}

void ReaderLink::sendStart(TimePoint now) {
    std::int32_t runTime = 0;
    if (settings_.runEnd) {
        // Whole seconds, rounded up, so the reader never stops before the logger does.
        const double left = std::ceil(secondsBetween(now, *settings_.runEnd));
        if (left <= kLongestRunField) runTime = static_cast<std::int32_t>(std::max(left, 1.0));
    }
    send(buildStartInventoryCommand(settings_.tid, false, settings_.antennaMask, runTime, 0)
             .c_str());
}

void ReaderLink::connected(TimePoint now) {
    if (phase_ != Phase::Connecting) return;
    if (everConnected_) ++reconnects_;
    everConnected_ = true;
    connectedAt_ = now;
    lastByte_ = now;
    probeSent_.reset();
    readsOnConnection_ = false;
    send(kOpeningCommand);
    enter(Phase::Opening, now);
}

void ReaderLink::connectFailed(const std::string& why, TimePoint now) {
    if (phase_ != Phase::Connecting) return;
    fail("cannot connect (" + why + ")", now);
}

void ReaderLink::dropConnection(TimePoint now) {
    NoReads none;
    Decoder decoder(*this, none);
    assembler_.finish(decoder);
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
    lostConnection_ = connectedAt_.has_value();
    dropConnection(now);
    if (readsOnConnection_) retryDelay_ = 1;
    readsOnConnection_ = false;
    if (!settings_.reconnect) {
        gaveUp_ = true;
        enter(Phase::Done, now);
        emit(what + "; giving up", true);
        return;
    }
    waiting_ = std::min(retryDelay_, settings_.retryMax);
    retryDelay_ = std::min(retryDelay_ * 2, settings_.retryMax);
    enter(Phase::Waiting, now);
    emit(what + "; retrying in " + secondsText(waiting_) + " s", true);
}

void ReaderLink::received(const char* data, std::size_t size, std::int64_t wallUs, TimePoint now,
                          ReadSink& sink) {
    if (!wantsSocket() || phase_ == Phase::Connecting || size == 0) return;
    lastByte_ = now;
    probeSent_.reset();
    wallUs_ = wallUs;
    Decoder decoder(*this, sink);
    assembler_.feed(data, size, decoder);
}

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
    if (type == kDeviceInfoType) {
        identity_ = printable(frame.substr(kTypeOffset + 1));
        if (phase_ == Phase::Identifying) {
            TimePoint now = lastByte_;
            sendStart(now);
            enter(Phase::Running, now);
            emit("connected (" + identity_ + ")");
        }
    }
    // Other replies (the stop's among them) need nothing and are no reads.
}

void ReaderLink::closed(bool reset, const std::string& why, TimePoint now) {
    switch (phase_) {
        case Phase::Connecting:
            connectFailed(why, now);
            return;
        case Phase::Stopping:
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

void ReaderLink::advance(TimePoint now) {
    const auto deadline = nextDeadline();
    if (!deadline || now < *deadline) return;
    switch (phase_) {
        case Phase::Connecting:
            fail("cannot connect (no answer in " + secondsText(settings_.connectTimeout) + " s)",
                 now);
            return;
        case Phase::Opening:
            send(kDeviceInfoRequest);
            enter(Phase::Identifying, now);
            return;
        case Phase::Identifying:
            sendStart(now);
            enter(Phase::Running, now);
            emit("connected (no device information)");
            return;
        case Phase::Running:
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
            enter(Phase::Connecting, now);
            return;
        case Phase::Done:
            return;
    }
}

void ReaderLink::stop(TimePoint now) {
    switch (phase_) {
        case Phase::Running:
            send(kStopInventoryCommand);
            enter(Phase::Stopping, now);
            return;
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

void ReaderLink::abandon(TimePoint now) {
    if (phase_ == Phase::Done) return;
    dropConnection(now);
    enter(Phase::Done, now);
}

double ReaderLink::secondsConnected(TimePoint now) const {
    return connectedSeconds_ + (connectedAt_ ? secondsBetween(*connectedAt_, now) : 0.0);
}

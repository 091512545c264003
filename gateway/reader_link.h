// One reader as the logger drives it: find its addresses (a host name looked up, an identity's
// announced address), connect to each in turn, open, identify, run the inventory, stop and
// drain, and wait to retry after a loss. Pure, like the simulator's session: the gateway
// moves the bytes and passes the time in, and carries out what the link asks for (a socket
// while wantsSocket(), the bytes of pendingOutput()), so every rule here is testable with a
// fake clock and byte strings.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/receive_assembler.h"
#include "loop/loop_clock.h"
#include "records/run_observer.h"
#include "records/tag_read.h"

struct LinkSettings {
    bool tid = false;
    std::uint8_t antennaMask = 0x01;
    double connectTimeout = 5;
    bool reconnect = true;
    double retryMax = 30;
    double probe = 0;  // 0: off
    // When the run ends, if it has a duration: the start command carries the time left.
    std::optional<LoopClock::time_point> runEnd;
};

class ReaderLink {
  public:
    using TimePoint = LoopClock::time_point;

    enum class Phase {
        Resolving,    // the gateway finds the addresses of this attempt
        Unannounced,  // waiting for the announcement that says where the reader is
        Connecting,
        Opening,
        Identifying,
        Running,
        Stopping,
        Waiting,
        Done,
    };

    // As the console does it: the device information request a second after the opening.
    static constexpr auto kOpeningPause = std::chrono::seconds(1);
    // A reader that never answers the request is run without an identity.
    static constexpr auto kIdentifyTimeout = std::chrono::seconds(2);
    static constexpr auto kDrainQuiet = std::chrono::milliseconds(200);
    static constexpr auto kDrainLimit = std::chrono::seconds(2);

    class ReadSink {
      public:
        virtual void onRead(const TagRead& read) = 0;

      protected:
        ~ReadSink() = default;
    };

    // Something the gateway shows or passes on: a state line (without "reader NAME: "),
    // and the state as observers see it.
    struct Event {
        std::string line;      // empty: no line (a change only observers hear of)
        bool problem = false;  // a lost or refused link, shown even when quiet
        ReaderState state = ReaderState::Connecting;
    };

    // A link whose `target` is not empty finds its addresses at every attempt (Resolving),
    // and names the target so in its lines ("cannot resolve reader.local (...)"); one without
    // connects to the one address the gateway already has.
    ReaderLink(std::size_t index, const LinkSettings& settings, TimePoint now,
               std::string target = {});

    // --- what the gateway must do
    // A socket should be open (or being connected); when none is, the gateway makes one.
    bool wantsSocket() const;
    // Counts connection attempts (and the addresses tried in each): a socket or a lookup made
    // for an earlier one is void.
    std::uint64_t attempt() const { return attempt_; }
    // Which of the addresses of this attempt to connect to (in the order located() gave).
    std::size_t addressIndex() const { return addressIndex_; }
    // Bytes to send; written() says how many the socket took.
    std::string_view pendingOutput() const;
    void written(std::size_t size);
    // When advance() has something to do without any input.
    std::optional<TimePoint> nextDeadline() const;

    // --- what happened
    // The addresses of this attempt, written out, in the order to try them (Resolving).
    void located(std::vector<std::string> addresses, TimePoint now);
    // The lookup failed: a lost attempt like any other.
    void lookupFailed(const std::string& why, TimePoint now);
    // Nothing has announced where the reader is yet (Resolving).
    void unannounced(TimePoint now);
    // The reader announced itself: a wait to retry, or for the announcement, ends now.
    void heard(TimePoint now);
    void connected(TimePoint now);
    void connectFailed(const std::string& why, TimePoint now);
    // One receive's bytes; `wallUs` is when the receive returned (the reads' time).
    void received(const char* data, std::size_t size, std::int64_t wallUs, TimePoint now,
                  ReadSink& sink);
    // The reader closed the connection (`reset` for a reset or another socket error).
    void closed(bool reset, const std::string& why, TimePoint now);
    void advance(TimePoint now);
    // The run is over: a running link sends the stop and drains, any other is done.
    void stop(TimePoint now);
    // Ends at once (a second signal): done without a stop.
    void abandon(TimePoint now);
    // The gateway held this link's bytes back for `paused` (the output took no more): its
    // timers wait as long, so that a reader whose bytes wait in TCP is not taken for silent,
    // nor its drain cut short.
    void waited(std::chrono::steady_clock::duration paused);
    // A done link connects again with new settings (a reload changed its reader); its
    // figures go on counting.
    // `target` as the constructor takes it.
    void restart(const LinkSettings& settings, TimePoint now, std::string target = {});

    std::vector<Event> takeEvents();

    // --- figures
    Phase phase() const { return phase_; }
    ReaderState state() const { return state_; }
    const std::string& identity() const { return identity_; }
    std::uint64_t reads() const { return reads_; }
    const std::array<std::uint64_t, 9>& readsPerAntenna() const { return perAntenna_; }
    std::uint64_t malformedFrames() const { return malformed_; }
    std::uint64_t nonFrameBytes() const { return nonFrameBytes_; }
    std::uint64_t reconnects() const { return reconnects_; }
    // Time with an open connection, the current one included up to `now`.
    double secondsConnected(TimePoint now) const;
    // Set once the link is done because it failed and may not reconnect.
    bool gaveUp() const { return gaveUp_; }
    // Current retry pause in seconds (what the next failure will wait).
    double retryDelay() const { return retryDelay_; }
    // What went wrong last ("lost (connection reset)", "cannot connect (Connection refused)"),
    // until the link runs again; empty when nothing did.
    const std::string& problem() const { return problem_; }
    // The last failure ended a connection that had been made (not a failed connect).
    bool lostConnection() const { return lostConnection_; }

  private:
    class Decoder;
    friend class Decoder;

    void enter(Phase phase, TimePoint now);
    void startAttempt(TimePoint now);
    // The address of this attempt failed: the next one is tried, or the attempt is lost.
    void addressFailed(const std::string& why, TimePoint now);
    void send(const char* hex);
    void sendStart(TimePoint now);
    void fail(const std::string& what, TimePoint now);
    void dropConnection(TimePoint now);
    // Done for good, with the line that says so; `note` follows the read count.
    void finish(TimePoint now, const std::string& note);
    void handleMessage(std::string_view message, ReadSink& sink);
    void handleFrame(std::string_view frame, ReadSink& sink);
    void emit(std::string line, bool problem = false);
    std::string connectedLine(const std::string& identity) const;

    std::size_t index_;
    std::string target_;
    std::uint64_t attempt_ = 0;
    std::vector<std::string> addresses_;
    std::size_t addressIndex_ = 0;
    std::vector<std::string> addressErrors_;
    bool toldUnannounced_ = false;
    LinkSettings settings_;
    Phase phase_ = Phase::Connecting;
    ReaderState state_ = ReaderState::Connecting;
    TimePoint phaseStart_;
    TimePoint lastByte_;
    std::optional<TimePoint> probeSent_;
    std::optional<TimePoint> connectedAt_;
    double connectedSeconds_ = 0;

    ReceiveAssembler assembler_;
    std::string out_;
    std::size_t outPos_ = 0;
    std::int64_t wallUs_ = 0;

    std::string identity_;
    bool everConnected_ = false;
    bool readsOnConnection_ = false;
    bool gaveUp_ = false;
    std::string problem_;
    bool lostConnection_ = false;
    double retryDelay_ = 1;
    double waiting_ = 0;  // the pause of the current wait

    std::uint64_t reads_ = 0;
    std::array<std::uint64_t, 9> perAntenna_{};
    std::uint64_t malformed_ = 0;
    std::uint64_t nonFrameBytes_ = 0;
    std::uint64_t reconnects_ = 0;

    std::vector<Event> events_;
};

// The retry pause written as the state lines show it ("1", "2.5").
std::string secondsText(double seconds);

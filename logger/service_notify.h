// What the service manager hears of a run (sd_notify): READY=1 once the loop runs (the
// configuration loaded, the output open, the broker's login accepted), a STATUS= line at most
// once a second, WATCHDOG=1 from the loop itself at half the watchdog interval (so a stuck loop
// is restarted), RELOADING=1 and READY=1 around a reload, STOPPING=1 as the run ends. Nothing
// at all when NOTIFY_SOCKET is unset. The one piece that links libsystemd.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "loop/loop_participant.h"
#include "records/run_observer.h"

struct SystemdLibrary;

class ServiceNotifier final : public RunObserver, public LoopParticipant {
  public:
    static constexpr auto kStatusEvery = std::chrono::seconds(1);

    ServiceNotifier();

    // The records the broker link and the POST sink gave up, for the status line.
    void setDroppedSource(std::function<std::uint64_t()> source) { dropped_ = std::move(source); }

    // Around a reload: RELOADING=1 now; READY=1 with `status` once it is over.
    void reloading();
    void reloaded(const std::string& status);

    // RunObserver
    void onRead(const TagRead& read) override;
    void onReaderAdded(std::size_t reader, std::string_view name) override;
    void onReaderState(std::size_t reader, ReaderState state, std::string_view identity) override;
    void onRunEnding() override;

    // LoopParticipant
    std::optional<LoopClock::time_point> nextDeadline() const override;
    void advance(LoopClock::time_point now) override;

  private:
    const SystemdLibrary* systemd_ = nullptr;
    void send(const std::string& message);
    std::string statusText(LoopClock::time_point now);

    bool enabled_ = false;
    bool ready_ = false;
    bool stopping_ = false;
    std::optional<std::chrono::microseconds> watchdog_;  // the ping interval: half the timeout
    LoopClock::time_point nextPing_{};
    LoopClock::time_point nextStatus_{};
    std::string lastStatus_;
    std::function<std::uint64_t()> dropped_;
    std::vector<ReaderState> states_;
    std::uint64_t reads_ = 0;
    std::uint64_t readsAtStatus_ = 0;
    LoopClock::time_point statusAt_{};
};

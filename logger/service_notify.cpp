#include "logger/service_notify.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "loop/shared_library.h"

// libsystemd, opened only under a service manager (NOTIFY_SOCKET set): with it come libgcrypt,
// the compressors and more, which a run from the shell has no use for.
struct SystemdLibrary {
    decltype(&::sd_notify) notify = nullptr;
    decltype(&::sd_watchdog_enabled) watchdogEnabled = nullptr;
};

namespace {

const SystemdLibrary* systemdLibrary() {
    static SharedLibrary library;
    static SystemdLibrary functions;
    static const bool loaded = [] {
        std::string why;
        return library.open("libsystemd.so.0", why) &&
               library.bind(functions.notify, "sd_notify", why) &&
               library.bind(functions.watchdogEnabled, "sd_watchdog_enabled", why);
    }();
    return loaded ? &functions : nullptr;
}

}  // namespace

ServiceNotifier::ServiceNotifier() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (socket == nullptr || socket[0] == '\0') return;
    // Without the library there is no manager to tell anything: the run goes on as from a shell.
    systemd_ = systemdLibrary();
    enabled_ = systemd_ != nullptr;
    std::uint64_t usec = 0;
    if (enabled_ && systemd_->watchdogEnabled(0, &usec) > 0 && usec > 0) {
        watchdog_ = std::chrono::microseconds(usec / 2);
    }
}

void ServiceNotifier::send(const std::string& message) {
    if (enabled_) systemd_->notify(0, message.c_str());
}

void ServiceNotifier::reloading() {
    // The monotonic time lets a manager that waits for reloads tell this one from an old one.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long usec = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec));
}

void ServiceNotifier::reloaded(const std::string& status) {
    lastStatus_ = status;
    send("READY=1\nSTATUS=" + status);
    nextStatus_ = LoopClock::now() + kStatusEvery;
}

void ServiceNotifier::onRead(const TagRead&) { ++reads_; }

void ServiceNotifier::onReaderAdded(std::size_t reader, std::string_view) {
    if (reader >= states_.size()) states_.resize(reader + 1, ReaderState::Connecting);
}

void ServiceNotifier::onReaderState(std::size_t reader, ReaderState state, std::string_view) {
    if (reader >= states_.size()) states_.resize(reader + 1, ReaderState::Connecting);
    states_[reader] = state;
}

void ServiceNotifier::onRunEnding() {
    if (stopping_) return;
    stopping_ = true;
    send("STOPPING=1\nSTATUS=stopping: stopping and draining the readers");
}

std::optional<LoopClock::time_point> ServiceNotifier::nextDeadline() const {
    if (!enabled_) return std::nullopt;
    if (!ready_) return LoopClock::now();
    LoopClock::time_point next = nextStatus_;
    if (watchdog_) next = std::min(next, nextPing_);
    return next;
}

std::string ServiceNotifier::statusText(LoopClock::time_point now) {
    const std::size_t online =
        static_cast<std::size_t>(std::count(states_.begin(), states_.end(), ReaderState::Online));
    const std::size_t live =
        states_.size() -
        static_cast<std::size_t>(std::count(states_.begin(), states_.end(), ReaderState::Done));
    const double seconds = std::chrono::duration<double>(now - statusAt_).count();
    const double rate = seconds > 0 ? static_cast<double>(reads_ - readsAtStatus_) / seconds : 0;
    readsAtStatus_ = reads_;
    statusAt_ = now;
    std::string text = std::to_string(online) + "/" + std::to_string(live) +
                       " readers connected, " + std::to_string(std::llround(rate)) + " reads/s, " +
                       std::to_string(reads_) + " reads";
    if (dropped_) text += ", " + std::to_string(dropped_()) + " dropped";
    return text;
}

void ServiceNotifier::advance(LoopClock::time_point now) {
    if (!enabled_) return;
    // Called from the loop after every poll and at its deadlines: a loop that no longer
    // goes round sends no ping.
    if (watchdog_ && (now >= nextPing_ || !ready_)) {
        send("WATCHDOG=1");
        nextPing_ = now + *watchdog_;
    }
    if (!ready_) {
        ready_ = true;
        statusAt_ = now;
        lastStatus_ = statusText(now);
        send("READY=1\nSTATUS=" + lastStatus_);
        nextStatus_ = now + kStatusEvery;
        return;
    }
    if (now >= nextStatus_ && !stopping_) {
        nextStatus_ = now + kStatusEvery;
        const std::string status = statusText(now);
        if (status != lastStatus_) send("STATUS=" + status);
        lastStatus_ = status;
    }
}

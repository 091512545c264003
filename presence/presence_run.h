// The presence rules inside a run: fed by the run's reads, checking departures at least once a
// second in the loop, departing every tag still present when the run ends, and handing each
// event to the record output and to whoever listens (the broker).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "loop/loop_participant.h"
#include "presence/location_map.h"
#include "presence/presence.h"
#include "presence/presence_options.h"
#include "records/record_options.h"
#include "records/record_output.h"
#include "records/run_observer.h"
#include "records/tag_identities.h"
#include "records/tag_places.h"
#include "state/state_file.h"

class PresenceRun final : public RunObserver, public LoopParticipant, public TagPlaces {
  public:
    using Listener = std::function<void(const PresenceEvent&)>;

    // The present tags' file in the state folder, and the version of what it holds.
    static constexpr const char* kStateName = "presence";
    static constexpr int kStateVersion = 1;
    // The longest two departure checks may be apart.
    static constexpr auto kCheckInterval = std::chrono::seconds(1);
    // The longest the state file lags behind what changed.
    static constexpr auto kStateEvery = std::chrono::seconds(5);

    // `output` takes one record per event in `format` (nullptr: no records; not owned).
    // Register this observer before the listeners' own (the broker's), so that the departures
    // at the run's end reach them before they close.
    PresenceRun(LocationMap locations, PresenceRules rules, OutputFormat format,
                RecordOutput* output);

    void addListener(Listener listener) { listeners_.push_back(std::move(listener)); }
    // With --gs1: the event records carry their tag's identity (registered before this
    // observer, so that it knows every tag read). Set before the run begins.
    void setIdentities(const TagIdentities* identities) { identities_ = identities; }

    // The present tags outlive the run in `state` (not owned): restored from it now (a bad
    // file is put aside, and `say` told so in one line), written to it at most every
    // kStateEvery and at the end, and the end of the run departs no one (a stop is no
    // departure).
    void keepState(const StateFile& state, std::function<void(const std::string&)> say);
    // A reload's locations and thresholds, for the next read on; false with `why` set, and
    // nothing changed, when the locations contradict each other.
    bool reconfigure(const PresenceOptions& options, const std::vector<std::string>& readerNames,
                     std::string& why);
    std::size_t present() const { return tracker_.present(); }

    void onRead(const TagRead& read) override;
    void onReaderAdded(std::size_t reader, std::string_view name) override;
    void onRunEnd(std::int64_t endUs) override;
    // rfid_presence_tags{location} and rfid_events_total{event}.
    void appendMetrics(MetricSink& sink) const override;

    // TagPlaces
    std::string_view placeOf(TagId tag) const override;

    std::optional<LoopClock::time_point> nextDeadline() const override { return deadline_; }
    void advance(LoopClock::time_point now) override;

  private:
    void emit(LoopClock::time_point now);
    void writeState(LoopClock::time_point now);

    LocationMap locations_;
    PresenceTracker tracker_;
    OutputFormat format_;
    RecordOutput* output_;
    const TagIdentities* identities_ = nullptr;
    std::vector<Listener> listeners_;
    std::vector<PresenceEvent> events_;
    std::optional<LoopClock::time_point> deadline_;
    const StateFile* state_ = nullptr;
    std::function<void(const std::string&)> say_;
    bool changed_ = false;  // since the state was last written
    bool stateFailing_ = false;
    LoopClock::time_point stateDue_{};
    std::uint64_t eventCounts_[3] = {0, 0, 0};  // by PresenceKind
};

// The part of a run with --events: events go to `output` (with their own CSV header, set on it
// now) in place of the read records, and the rules observe every read and check departures in
// the loop. Null with `why` set when the locations contradict each other (a usage error).
// `readerNames` in the order of the reads' reader index; with `identities` (--gs1) the events
// carry their tags' identities.
std::unique_ptr<PresenceRun> makePresenceRun(const PresenceOptions& options,
                                             const std::vector<std::string>& readerNames,
                                             OutputFormat format, RecordOutput& output,
                                             std::string& why,
                                             const TagIdentities* identities = nullptr);

/*
 * Turns tag reads and the passing of time into presence events and passes them on. Reads, the
 * loop's periodic check and the end of the run each let the tracker append to one shared event
 * vector, which is then written as records, counted, given to the listeners and emptied. When a
 * state file is kept, the tracker's contents are also saved while the loop runs and at the end,
 * and the final departures are left out. Listeners, identities and the state file are expected to
 * be set up before the first read.
 */
#include "presence/presence_run.h"

#include <stdio.h>

#include <algorithm>

#include "presence/event_record.h"

// The tracker is built from the member, since the parameter has been moved from by then. This
// relies on locations_ being declared before tracker_ in the class.
PresenceRun::PresenceRun(LocationMap locations, PresenceRules rules, OutputFormat format,
                         RecordOutput* output)
    : locations_(std::move(locations)),
      tracker_(locations_, rules),
      format_(format),
      output_(output) {}

void PresenceRun::onRead(const TagRead& read) {
    tracker_.onRead(read, events_);
    // Set even when the read decides no event, so that reads alone are enough to make a state
    // write due.
    changed_ = true;
    if (!events_.empty()) emit(LoopClock::now());
}

// Only the address of `state` is kept, so it must outlive this object. A non-null state_ is also
// what makes onRunEnd save instead of departing tags.
void PresenceRun::keepState(const StateFile& state, std::function<void(const std::string&)> say) {
    state_ = &state;
    say_ = std::move(say);
    std::string text, why;
    switch (state.read(text, why)) {
        case StateFile::Loaded::Missing:
            break;
        case StateFile::Loaded::Bad:
            say_("state: " + state.path() + ": " + why + "; presence starts afresh");
            break;
        case StateFile::Loaded::Ok:
            if (!tracker_.restore(text, locations_, why)) {
                // Moved out of the way under another name, so that the rejected text can still be
                // looked at after later state writes.
                const std::string aside = state.path() + ".bad";
                ::rename(state.path().c_str(), aside.c_str());
                say_("state: " + state.path() + ": " + why + "; renamed to " + aside +
                     "; presence starts afresh");
            }
            break;
    }
    stateDue_ = LoopClock::now() + kStateEvery;
}

bool PresenceRun::reconfigure(const PresenceOptions& options,
                              const std::vector<std::string>& readerNames, std::string& why) {
    // Built aside first: a contradiction returns before the live map, the tracker or the rules are
    // touched.
    LocationMap next;
    if (!next.build(readerNames, options.locations, why, options.laterReaders)) return false;
    // Needs the old and the new map side by side, so it must come before the move that overwrites
    // the old one.
    tracker_.relocate(locations_, next);
    locations_ = std::move(next);
    tracker_.setRules(presenceRules(options));
    changed_ = true;
    return true;
}

void PresenceRun::writeState(LoopClock::time_point now) {
    std::string text, error;
    tracker_.save(text);
    // A fault here costs the next start its presence, not this run its records: said when
    // it begins, tried again at the next write.
    const bool written = state_->write(text, error);
    // Only the first failure in a row is reported; a successful write clears the flag, so a later
    // failure is reported again.
    if (!written && !stateFailing_) say_("state: " + error);
    stateFailing_ = !written;
    // A failed write leaves the state marked as changed, so advance() tries again after
    // kStateEvery even if no further read comes.
    changed_ = !written;
    stateDue_ = now + kStateEvery;
}

void PresenceRun::onReaderAdded(std::size_t reader, std::string_view name) {
    // Only the next free index extends the map. With two readers mapped, index 2 is added, while 0
    // and 1 are already there and keep their entries.
    if (reader == locations_.readers()) locations_.addReader(std::string(name));
}

void PresenceRun::onRunEnd(std::int64_t endUs) {
    if (state_ != nullptr) {
        // Written whatever changed_ and stateDue_ say, as no later check will do it.
        writeState(LoopClock::now());
    } else {
        tracker_.endRun(endUs, events_);
        emit(LoopClock::now());
    }
    deadline_.reset();
}

void PresenceRun::advance(LoopClock::time_point now) {
    // Departures are decided on the wall clock, the reads' own scale; the loop's deadline is
    // on its steady clock, so the next one is found as a distance from now.
    const std::int64_t wallUs = wallMicroseconds();
    tracker_.advance(wallUs, events_);
    if (!events_.empty()) {
        changed_ = true;
        emit(now);
    }
    if (state_ != nullptr && changed_ && now >= stateDue_) writeState(now);
    auto next = now + kCheckInterval;
    const std::int64_t dueUs = tracker_.nextDepartureUs();
    // A departure due within the interval brings the check forward: one due in 300 ms sets the
    // deadline to now plus 300 ms, and an overdue one counts as 0, which is now. Later ones leave
    // the full second.
    if (dueUs - wallUs <
        std::chrono::duration_cast<std::chrono::microseconds>(kCheckInterval).count()) {
        next = std::min(next,
                        now + std::chrono::microseconds(std::max<std::int64_t>(0, dueUs - wallUs)));
    }
    deadline_ = next;
}

void PresenceRun::emit(LoopClock::time_point now) {
    // Without an output, or with one that discards, only the records are skipped; the counts and
    // the listeners still get the events.
    if (output_ != nullptr && !output_->discards()) {
        for (const PresenceEvent& event : events_) {
            const Gs1Texts gs1 = identities_ ? identities_->find(event.tag) : Gs1Texts{};
            appendEventRecord(format_, event, output_->buffer(), identities_ ? &gs1 : nullptr);
        }
        output_->added(now);
    }
    for (const PresenceEvent& event : events_) {
        ++eventCounts_[static_cast<int>(event.kind)];
        // Listeners get a reference into events_, good only during the call unless they copy it.
        // They must not feed a read back in here, as that would change the vector being walked.
        for (const Listener& listener : listeners_) listener(event);
    }
    // onRead takes a non-empty vector as new events, so leftovers would be sent out twice.
    events_.clear();
}

void PresenceRun::appendMetrics(MetricSink& sink) const {
    sink.family("rfid_presence_tags", "Tags present now, by location", MetricKind::Gauge);
    std::vector<std::uint64_t> counts(locations_.size(), 0);
    tracker_.countByLocation(counts);
    // Each location gets a sample, so one without tags shows as 0 instead of dropping out of the
    // metrics.
    for (std::size_t i = 0; i < locations_.size(); ++i) {
        sink.sample(static_cast<double>(counts[i]),
                    {{"location", locations_.name(static_cast<std::uint32_t>(i))}});
    }
    sink.family("rfid_events_total", "Presence events decided, by kind", MetricKind::Counter);
    for (const PresenceKind kind :
         {PresenceKind::Arrived, PresenceKind::Moved, PresenceKind::Departed}) {
        sink.sample(static_cast<double>(eventCounts_[static_cast<int>(kind)]),
                    {{"event", presenceKindName(kind)}});
    }
}

std::string_view PresenceRun::placeOf(TagId tag) const {
    const auto location = tracker_.locationOf(tag);
    return location ? std::string_view(locations_.name(*location)) : std::string_view();
}

std::unique_ptr<PresenceRun> makePresenceRun(const PresenceOptions& options,
                                             const std::vector<std::string>& readerNames,
                                             OutputFormat format, RecordOutput& output,
                                             std::string& why, const TagIdentities* identities) {
    LocationMap locations;
    // Returns before `output` is touched, so a failed call leaves its header as it was.
    if (!locations.build(readerNames, options.locations, why, options.laterReaders)) return nullptr;
    auto presence = std::make_unique<PresenceRun>(std::move(locations), presenceRules(options),
                                                  format, &output);
    presence->setIdentities(identities);
    std::string header;
    if (format == OutputFormat::Csv) appendEventCsvHeader(header, identities != nullptr);
    // Formats other than CSV set an empty header here.
    output.setHeader(std::move(header));
    return presence;
}

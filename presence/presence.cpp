#include "presence/presence.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cmath>
#include <limits>

namespace {

constexpr double kNoRssi = std::numeric_limits<double>::quiet_NaN();
// Means of decimal RSSI values are not exact in binary; "at least the threshold" must hold for
// -49 against -55 however the sums round.
constexpr double kThresholdSlack = 1e-9;

// Saturated: the options are bounded, but llround of a value past its range is undefined.
std::int64_t secondsToUs(double seconds) {
    return std::llround(std::clamp(seconds, -1e12, 1e12) * 1e6);
}

}  // namespace

PresenceRules presenceRules(const PresenceOptions& options) {
    PresenceRules rules;
    rules.moveWindowUs = secondsToUs(options.moveWindow);
    rules.moveThresholdDb = options.moveThreshold;
    rules.departAfterUs = secondsToUs(options.departAfter);
    return rules;
}

PresenceTracker::PresenceTracker(const LocationMap& locations, PresenceRules rules)
    : locations_(locations), rules_(rules) {}

void PresenceTracker::push(Ring& ring, std::int64_t timeUs, double rssi) {
    ring.samples[ring.next] = Sample{timeUs, rssi};
    ring.next = static_cast<std::uint8_t>((ring.next + 1) % kHistory);
    if (ring.size < kHistory) ++ring.size;
    ring.lastUs = std::max(ring.lastUs, timeUs);
}

bool PresenceTracker::mean(const Ring& ring, double& value) {
    double sum = 0;
    int count = 0;
    for (int i = 0; i < ring.size; ++i) {
        if (std::isnan(ring.samples[i].rssi)) continue;
        sum += ring.samples[i].rssi;
        ++count;
    }
    if (count == 0) return false;
    value = sum / count;
    return true;
}

int PresenceTracker::readsWithin(const Ring& ring, std::int64_t nowUs, std::int64_t windowUs,
                                 int enough) {
    int count = 0;
    for (int i = 0; i < ring.size && count < enough; ++i) {
        const Sample& sample = ring.samples[i];
        if (nowUs - sample.timeUs <= windowUs) ++count;
    }
    return count;
}

PresenceTracker::Ring& PresenceTracker::ringFor(Tag& tag, std::uint32_t location,
                                                std::int64_t nowUs) {
    // Forget the places that have not read the tag for as long as it takes to depart: they
    // are no longer where it was recently seen. Its own location is not among them.
    std::vector<Ring>& rings = tag.elsewhere;
    for (std::size_t i = 0; i < rings.size();) {
        if (rings[i].location != location && nowUs - rings[i].lastUs >= rules_.departAfterUs) {
            rings[i] = rings.back();
            rings.pop_back();
        } else {
            ++i;
        }
    }
    if (location == tag.location) return tag.own;
    for (Ring& ring : rings) {
        if (ring.location == location) return ring;
    }
    constexpr std::size_t kElsewhere = kMaxLocations - 1;
    if (rings.size() == kElsewhere) {
        rings.erase(std::min_element(rings.begin(), rings.end(), [](const Ring& a, const Ring& b) {
            return a.lastUs < b.lastUs;
        }));
    } else if (rings.size() == rings.capacity()) {
        // Doubling, but never past the limit: a tag read at few places holds few rings.
        rings.reserve(std::min(kElsewhere, std::max<std::size_t>(1, 2 * rings.capacity())));
    }
    Ring& ring = rings.emplace_back();
    ring.location = location;
    return ring;
}

PresenceTracker::Slot PresenceTracker::allocate() {
    if (free_ != kNoSlot) {
        const Slot slot = free_;
        free_ = tag(slot).next;
        return slot;
    }
    if (slots_ % kChunk == 0) chunks_.push_back(std::make_unique<Tag[]>(kChunk));
    return slots_++;
}

void PresenceTracker::append(Slot slot) {
    Tag& added = tag(slot);
    added.prev = newest_;
    added.next = kNoSlot;
    if (newest_ == kNoSlot) {
        oldest_ = slot;
    } else {
        tag(newest_).next = slot;
    }
    newest_ = slot;
}

void PresenceTracker::unlink(Slot slot) {
    Tag& gone = tag(slot);
    if (gone.prev == kNoSlot) {
        oldest_ = gone.next;
    } else {
        tag(gone.prev).next = gone.next;
    }
    if (gone.next == kNoSlot) {
        newest_ = gone.prev;
    } else {
        tag(gone.next).prev = gone.prev;
    }
}

void PresenceTracker::onRead(const TagRead& read, std::vector<PresenceEvent>& events) {
    const std::int64_t nowUs = read.timeUs;
    const std::uint32_t location = locations_.locate(read.reader, read.antenna);
    const double rssi = read.rssi ? *read.rssi : kNoRssi;

    if (read.tag >= slotOf_.size()) slotOf_.resize(std::size_t{read.tag} + 1, kNoSlot);
    Slot slot = slotOf_[read.tag];
    assert(slot == kNoSlot || tag(slot).epc == read.report.epc);
    if (slot != kNoSlot && nowUs - tag(slot).lastUs >= rules_.departAfterUs) {
        // Gone longer than it may be: no check has run since, so this read decides both.
        depart(slot, nowUs, events);
        slot = kNoSlot;
    }

    if (slot == kNoSlot) {
        slot = allocate();
        slotOf_[read.tag] = slot;
        Tag& added = tag(slot);
        added.epc.assign(read.report.epc.data(), read.report.epc.size());
        added.hasTid = read.report.hasTid;
        added.tid.assign(read.report.tid.data(), read.report.hasTid ? read.report.tid.size() : 0);
        added.id = read.tag;
        added.location = location;
        added.lastUs = nowUs;
        added.reads = 1;
        added.own.location = location;
        added.own.lastUs = 0;
        added.own.size = added.own.next = 0;
        push(added.own, nowUs, rssi);
        append(slot);
        ++present_;

        PresenceEvent& event = events.emplace_back();
        event.kind = PresenceKind::Arrived;
        fill(event, added, nowUs);
        return;
    }

    Tag& seen = tag(slot);
    ++seen.reads;
    seen.lastUs = std::max(seen.lastUs, nowUs);
    if (read.report.hasTid) {
        seen.hasTid = true;
        seen.tid.assign(read.report.tid.data(), read.report.tid.size());
    }
    if (slot != newest_) {
        unlink(slot);
        append(slot);
    }

    Ring& ring = ringFor(seen, location, nowUs);
    push(ring, nowUs, rssi);
    if (location == seen.location) return;

    if (readsWithin(ring, nowUs, rules_.moveWindowUs, 2) < 2) return;
    double there = 0, here = 0;
    if (!mean(ring, there) || !mean(seen.own, here)) return;
    if (there - here < rules_.moveThresholdDb - kThresholdSlack) return;

    const std::uint32_t from = seen.location;
    seen.location = location;
    std::swap(ring, seen.own);
    PresenceEvent& event = events.emplace_back();
    event.kind = PresenceKind::Moved;
    fill(event, seen, nowUs);
    event.from = locations_.name(from);
}

void PresenceTracker::advance(std::int64_t nowUs, std::vector<PresenceEvent>& events) {
    // Least recently read first: the first tag still within its time ends the check.
    while (oldest_ != kNoSlot && nowUs - tag(oldest_).lastUs >= rules_.departAfterUs) {
        depart(oldest_, nowUs, events);
    }
}

void PresenceTracker::endRun(std::int64_t endUs, std::vector<PresenceEvent>& events) {
    while (oldest_ != kNoSlot) depart(oldest_, endUs, events);
}

std::int64_t PresenceTracker::nextDepartureUs() const {
    if (oldest_ == kNoSlot) return INT64_MAX;
    return tag(oldest_).lastUs + rules_.departAfterUs;
}

void PresenceTracker::fill(PresenceEvent& event, const Tag& tag, std::int64_t timeUs) const {
    event.timeUs = timeUs;
    event.epc = tag.epc;
    event.hasTid = tag.hasTid;
    event.tid = tag.tid;
    event.location = locations_.name(tag.location);
    event.lastSeenUs = tag.lastUs;
    event.reads = tag.reads;
}

void PresenceTracker::depart(Slot slot, std::int64_t timeUs, std::vector<PresenceEvent>& events) {
    Tag& gone = tag(slot);
    PresenceEvent& event = events.emplace_back();
    event.kind = PresenceKind::Departed;
    fill(event, gone, timeUs);
    unlink(slot);
    slotOf_[gone.id] = kNoSlot;
    // The places elsewhere go with it; the next tag in this slot may be read at one place only.
    gone.elsewhere = std::vector<Ring>();
    gone.next = free_;
    free_ = slot;
    --present_;
}

std::optional<std::uint32_t> PresenceTracker::locationOf(TagId id) const {
    if (id >= slotOf_.size() || slotOf_[id] == kNoSlot) return std::nullopt;
    return tag(slotOf_[id]).location;
}

void PresenceTracker::countByLocation(std::vector<std::uint64_t>& counts) const {
    for (Slot slot = oldest_; slot != kNoSlot; slot = tag(slot).next) {
        const std::uint32_t location = tag(slot).location;
        if (location >= counts.size()) counts.resize(std::size_t{location} + 1, 0);
        ++counts[location];
    }
}

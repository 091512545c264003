#include "presence/presence.h"

#include <algorithm>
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
    // are no longer where it was recently seen. rings[0], its own location, always stays.
    for (std::size_t i = 1; i < tag.rings.size();) {
        if (tag.rings[i].location != location &&
            nowUs - tag.rings[i].lastUs >= rules_.departAfterUs) {
            tag.rings[i] = tag.rings.back();
            tag.rings.pop_back();
        } else {
            ++i;
        }
    }
    for (Ring& ring : tag.rings) {
        if (ring.location == location) return ring;
    }
    if (tag.rings.size() == kMaxLocations) {
        auto oldest =
            std::min_element(tag.rings.begin() + 1, tag.rings.end(),
                             [](const Ring& a, const Ring& b) { return a.lastUs < b.lastUs; });
        tag.rings.erase(oldest);
    }
    tag.rings.emplace_back();
    tag.rings.back().location = location;
    return tag.rings.back();
}

void PresenceTracker::onRead(const TagRead& read, std::vector<PresenceEvent>& events) {
    const std::int64_t nowUs = read.timeUs;
    const std::uint32_t location = locations_.locate(read.reader, read.antenna);
    const double rssi = read.rssi ? *read.rssi : kNoRssi;

    key_.assign(read.report.epc.data(), read.report.epc.size());
    auto found = tags_.find(key_);
    if (found != tags_.end() && nowUs - found->second.lastUs >= rules_.departAfterUs) {
        // Gone longer than it may be: no check has run since, so this read decides both.
        depart(found, nowUs, events);
        found = tags_.end();
    }

    if (found == tags_.end()) {
        auto [at, added] = tags_.try_emplace(key_);
        (void)added;
        Tag& tag = at->second;
        tag.location = location;
        tag.lastUs = nowUs;
        tag.reads = 1;
        if (read.report.hasTid) {
            tag.hasTid = true;
            tag.tid.assign(read.report.tid.data(), read.report.tid.size());
        }
        tag.rings.emplace_back();
        tag.rings[0].location = location;
        push(tag.rings[0], nowUs, rssi);
        tag.order = byLastRead_.insert(byLastRead_.end(), &*at);

        PresenceEvent& event = events.emplace_back();
        event.kind = PresenceKind::Arrived;
        fill(event, *at, nowUs);
        return;
    }

    Entry& entry = *found;
    Tag& tag = entry.second;
    ++tag.reads;
    tag.lastUs = std::max(tag.lastUs, nowUs);
    if (read.report.hasTid) {
        tag.hasTid = true;
        tag.tid.assign(read.report.tid.data(), read.report.tid.size());
    }
    byLastRead_.splice(byLastRead_.end(), byLastRead_, tag.order);

    Ring& ring = ringFor(tag, location, nowUs);
    push(ring, nowUs, rssi);
    if (location == tag.location) return;

    if (readsWithin(ring, nowUs, rules_.moveWindowUs, 2) < 2) return;
    double there = 0, here = 0;
    if (!mean(ring, there) || !mean(tag.rings[0], here)) return;
    if (there - here < rules_.moveThresholdDb - kThresholdSlack) return;

    const std::uint32_t from = tag.location;
    tag.location = location;
    std::swap(ring, tag.rings[0]);
    PresenceEvent& event = events.emplace_back();
    event.kind = PresenceKind::Moved;
    fill(event, entry, nowUs);
    event.from = locations_.name(from);
}

void PresenceTracker::advance(std::int64_t nowUs, std::vector<PresenceEvent>& events) {
    // Least recently read first: the first tag still within its time ends the check.
    while (!byLastRead_.empty() &&
           nowUs - byLastRead_.front()->second.lastUs >= rules_.departAfterUs) {
        depart(tags_.find(byLastRead_.front()->first), nowUs, events);
    }
}

void PresenceTracker::endRun(std::int64_t endUs, std::vector<PresenceEvent>& events) {
    while (!byLastRead_.empty()) depart(tags_.find(byLastRead_.front()->first), endUs, events);
}

std::int64_t PresenceTracker::nextDepartureUs() const {
    if (byLastRead_.empty()) return INT64_MAX;
    return byLastRead_.front()->second.lastUs + rules_.departAfterUs;
}

void PresenceTracker::fill(PresenceEvent& event, const Entry& entry, std::int64_t timeUs) const {
    const Tag& tag = entry.second;
    event.timeUs = timeUs;
    event.epc = entry.first;
    event.hasTid = tag.hasTid;
    event.tid = tag.tid;
    event.location = locations_.name(tag.location);
    event.lastSeenUs = tag.lastUs;
    event.reads = tag.reads;
}

void PresenceTracker::depart(Map::iterator at, std::int64_t timeUs,
                             std::vector<PresenceEvent>& events) {
    PresenceEvent& event = events.emplace_back();
    event.kind = PresenceKind::Departed;
    fill(event, *at, timeUs);
    byLastRead_.erase(at->second.order);
    tags_.erase(at);
}

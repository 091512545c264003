// The presence rules: fed every read with its wall time and the clock, they say which tags
// arrived, moved and departed. Pure: no clock of its own, no I/O; times are UTC microseconds
// since the epoch, the scale of TagRead::timeUs.
//
// arrived:  the first read of an EPC, or its first read after it departed.
// moved:    on a read at M of a tag present at L != M, when it has been read at M at least twice
//           within the last move window, and the mean RSSI of its last 20 reads at M exceeds the
//           mean of its last 20 at L by at least the move threshold. Reads without a numeric
//           RSSI count as reads but add nothing to a mean; a location with no RSSI among its last
//           20 reads has no mean, and no move is decided against or towards it. With fewer than
//           20 reads at a location, its mean is over the reads it has. A location other than the
//           tag's own that has not read it for the depart-after time is forgotten, and at most
//           kMaxLocations are remembered, so that memory per tag stays bounded.
// departed: not read anywhere for the depart-after time (at a check, or at its next read), and
//           every tag still present when the run ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "presence/event_record.h"
#include "presence/location_map.h"
#include "presence/presence_event.h"
#include "presence/presence_options.h"
#include "records/tag_read.h"

struct PresenceRules {
    std::int64_t moveWindowUs = 2'000'000;
    double moveThresholdDb = 6;
    std::int64_t departAfterUs = 30'000'000;
};

// The rules as the options give them.
PresenceRules presenceRules(const PresenceOptions& options);

class PresenceTracker {
  public:
    // Reads kept per tag and location for the means.
    static constexpr int kHistory = 20;
    // Locations remembered per tag at once: its own and the most recently read others.
    static constexpr std::size_t kMaxLocations = 8;

    PresenceTracker(const LocationMap& locations, PresenceRules rules);

    // One read (after the filters); appends what it decides (departed then arrived for a tag
    // whose departure no check had noticed yet, arrived, or moved) to `events`.
    void onRead(const TagRead& read, std::vector<PresenceEvent>& events);
    // The departure check at wall time `nowUs`.
    void advance(std::int64_t nowUs, std::vector<PresenceEvent>& events);
    // The run ended at `endUs`: every tag still present departs, least recently read first.
    void endRun(std::int64_t endUs, std::vector<PresenceEvent>& events);

    // When the next departure falls due if no read comes before; INT64_MAX with no tag present.
    std::int64_t nextDepartureUs() const;
    std::size_t present() const { return tags_.size(); }

  private:
    struct Sample {
        std::int64_t timeUs;
        double rssi;  // NaN: no numeric RSSI
    };
    struct Ring {
        std::uint32_t location = 0;
        std::int64_t lastUs = 0;
        std::uint8_t size = 0, next = 0;
        Sample samples[kHistory];
    };
    struct Tag;
    using Entry = std::pair<const std::string, Tag>;
    struct Tag {
        std::uint32_t location = 0;
        std::int64_t lastUs = 0;
        std::uint64_t reads = 0;
        std::string tid;
        bool hasTid = false;
        std::vector<Ring> rings;  // rings[0] is the tag's own location
        std::list<Entry*>::iterator order;
    };

    using Map = std::unordered_map<std::string, Tag>;  // raw EPC bytes

    static void push(Ring& ring, std::int64_t timeUs, double rssi);
    // The mean of the numeric RSSIs among the ring's reads; false when it has none.
    static bool mean(const Ring& ring, double& value);
    // How many of the ring's reads are within `windowUs` before `nowUs`, counting up to
    // `enough`.
    static int readsWithin(const Ring& ring, std::int64_t nowUs, std::int64_t windowUs, int enough);
    Ring& ringFor(Tag& tag, std::uint32_t location, std::int64_t nowUs);
    void fill(PresenceEvent& event, const Entry& entry, std::int64_t timeUs) const;
    void depart(Map::iterator at, std::int64_t timeUs, std::vector<PresenceEvent>& events);

    const LocationMap& locations_;
    PresenceRules rules_;
    Map tags_;
    std::list<Entry*> byLastRead_;  // least recently read first
    std::string key_;
};

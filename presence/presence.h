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
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

    // One read (after the filters), whose `tag` the run's tag table gave it; appends what it
    // decides (departed then arrived for a tag whose departure no check had noticed yet,
    // arrived, or moved) to `events`.
    void onRead(const TagRead& read, std::vector<PresenceEvent>& events);
    // The departure check at wall time `nowUs`.
    void advance(std::int64_t nowUs, std::vector<PresenceEvent>& events);
    // The run ended at `endUs`: every tag still present departs, least recently read first.
    void endRun(std::int64_t endUs, std::vector<PresenceEvent>& events);

    // When the next departure falls due if no read comes before; INT64_MAX with no tag present.
    std::int64_t nextDepartureUs() const;
    std::size_t present() const { return present_; }
    // The location of a present tag; nullopt when it is not present.
    std::optional<std::uint32_t> locationOf(TagId tag) const;
    // The present tags per location, added to `counts` (indexed by location; grown to fit).
    void countByLocation(std::vector<std::uint64_t>& counts) const;

    // New thresholds (a reload), for the next read and check on.
    void setRules(PresenceRules rules) { rules_ = rules; }
    // The places change (a reload's locations): every tag's places are carried over by name
    // from `before` into `after`, which gets a place of no antenna for a name it lacks, so
    // that a tag stays where it was until it is read elsewhere. The tracker's map must be
    // `after` from then on.
    void relocate(const LocationMap& before, LocationMap& after);

    // The present tags by EPC, with their place, arrival, last read, reads and the recent
    // reads of each place, as text that restore() takes back in a later run.
    void save(std::string& out) const;
    // Before the first read: the tags of a saved state are present again, with no new
    // arrival; each is tied to its tag id at its first read. Places are found by name in the
    // map (added when missing). False with `why` set, and nothing restored, when the text is
    // not what save() writes.
    bool restore(std::string_view text, LocationMap& locations, std::string& why);

  private:
    struct Sample {
        std::int64_t timeUs;
        double rssi;  // NaN: no numeric RSSI
    };
    struct Ring {
        std::int64_t lastUs = 0;
        std::uint32_t location = 0;
        std::uint8_t size = 0, next = 0;
        Sample samples[kHistory];
    };
    // A present tag's place in the pool; slots are reused, never moved.
    using Slot = std::uint32_t;
    static constexpr Slot kNoSlot = UINT32_MAX;
    // Tags live in chunks of this many, so that the pool grows without moving any of them.
    static constexpr Slot kChunk = 64;
    static constexpr TagId kNoId = UINT32_MAX;
    struct Tag {
        std::string epc;  // raw bytes; 12 of them need no block of their own
        std::string tid;
        std::vector<Ring> elsewhere;  // the other places remembered
        std::int64_t lastUs = 0;
        std::int64_t arrivedUs = 0;
        std::uint64_t reads = 0;
        TagId id = 0;  // kNoId: restored and not read yet
        std::uint32_t location = 0;
        // Neighbours in the order of last reads; a free slot's `next` is the next free one.
        Slot prev = kNoSlot, next = kNoSlot;
        bool hasTid = false;
        Ring own;  // at `location`: held in place, since every tag has one
    };

    static void push(Ring& ring, std::int64_t timeUs, double rssi);
    // The mean of the numeric RSSIs among the ring's reads; false when it has none.
    static bool mean(const Ring& ring, double& value);
    // How many of the ring's reads are within `windowUs` before `nowUs`, counting up to
    // `enough`.
    static int readsWithin(const Ring& ring, std::int64_t nowUs, std::int64_t windowUs, int enough);
    Ring& ringFor(Tag& tag, std::uint32_t location, std::int64_t nowUs);

    Tag& tag(Slot slot) { return chunks_[slot / kChunk][slot % kChunk]; }
    const Tag& tag(Slot slot) const { return chunks_[slot / kChunk][slot % kChunk]; }
    Slot allocate();
    void append(Slot slot);  // as the most recently read
    void unlink(Slot slot);
    void fill(PresenceEvent& event, const Tag& tag, std::int64_t timeUs) const;
    void depart(Slot slot, std::int64_t timeUs, std::vector<PresenceEvent>& events);

    const LocationMap& locations_;
    PresenceRules rules_;
    // By tag id: the present tag's slot, or kNoSlot. 4 bytes per id the run gave out.
    std::vector<Slot> slotOf_;
    // The pool holds as many tags as were ever present at once; a free slot keeps the room of
    // its own ring and the bytes of its strings, nothing of the places elsewhere.
    std::vector<std::unique_ptr<Tag[]>> chunks_;
    Slot slots_ = 0;                            // made so far
    Slot free_ = kNoSlot;                       // the most recently freed first
    Slot oldest_ = kNoSlot, newest_ = kNoSlot;  // least and most recently read
    std::size_t present_ = 0;
    // Restored tags not read yet in this run, by EPC (raw bytes).
    std::unordered_map<std::string, Slot> restored_;
};

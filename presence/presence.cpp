/*
 * Follows each tag from its first read to its departure and turns reads and clock checks into
 * events. Tags live in a pool whose slots are linked in the order of their last reads, so a
 * departure check starts at the oldest end and stops early. A read finds its tag by id, or by EPC
 * when the tag was restored, settles an overdue departure, goes into the ring of its place, and
 * may then move the tag there. The same state passes through text in save() and restore(), and
 * from one map to another in relocate().
 */
#include "presence/presence.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace {

// NaN is unequal even to itself, so it has to be tested with std::isnan, and one of them in a sum
// would make the whole mean NaN.
constexpr double kNoRssi = std::numeric_limits<double>::quiet_NaN();
// Means of decimal RSSI values are not exact in binary; "at least the threshold" must hold for
// -49 against -55 however the sums round.
constexpr double kThresholdSlack = 1e-9;

// Saturated: the options are bounded, but llround of a value past its range is undefined.
std::int64_t secondsToUs(double seconds) {
    // The bound of 1e12 seconds becomes 1e18 microseconds, which still fits an int64 (about
    // 9.2e18). 2.5 seconds give 2500000.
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

// The map is held by reference: it must outlive the tracker, and places added to it later are seen
// here.
PresenceTracker::PresenceTracker(const LocationMap& locations, PresenceRules rules)
    : locations_(locations), rules_(rules) {}

// `next` is the slot to write, and in a full ring also the oldest sample: the 21st read overwrites
// samples[0]. A read with an earlier time is stored but does not set lastUs back.
void PresenceTracker::push(Ring& ring, std::int64_t timeUs, double rssi) {
    ring.samples[ring.next] = Sample{timeUs, rssi};
    ring.next = static_cast<std::uint8_t>((ring.next + 1) % kHistory);
    if (ring.size < kHistory) ++ring.size;
    ring.lastUs = std::max(ring.lastUs, timeUs);
}

// The first `size` samples are the ones in use, because a ring fills from index 0 and wraps only
// when full. `value` is left alone when there is no mean.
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
        // The edge of the window counts as inside.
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
            // The last ring fills the gap and `i` stays where it is, so that the ring moved here
            // is examined too.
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
    // Seven, since the tag's own ring is the eighth place. When all seven are taken, the one read
    // longest ago gives way.
    constexpr std::size_t kElsewhere = kMaxLocations - 1;
    if (rings.size() == kElsewhere) {
        rings.erase(std::min_element(rings.begin(), rings.end(), [](const Ring& a, const Ring& b) {
            return a.lastUs < b.lastUs;
        }));
    } else if (rings.size() == rings.capacity()) {
        // Doubling, but never past the limit: a tag read at few places holds few rings.
        rings.reserve(std::min(kElsewhere, std::max<std::size_t>(1, 2 * rings.capacity())));
    }
    // The new ring has no samples, and its lastUs of 0 would make it the first to be dropped, so
    // the caller must push the read at once. The reference holds until `elsewhere` next changes.
    Ring& ring = rings.emplace_back();
    ring.location = location;
    return ring;
}

// Freed slots are used before new ones are made. A reused slot still has the fields of its former
// tag, so the caller must set them all, except `elsewhere`, which depart() has emptied.
PresenceTracker::Slot PresenceTracker::allocate() {
    if (free_ != kNoSlot) {
        const Slot slot = free_;
        free_ = tag(slot).next;
        return slot;
    }
    // Slots 0 to 63 are in the first chunk, and slot 64 opens the second. Only the vector of
    // pointers may move, so a Tag& stays valid while other tags are added.
    if (slots_ % kChunk == 0) chunks_.push_back(std::make_unique<Tag[]>(kChunk));
    return slots_++;
}

// The slot must not be in the list already, since both its links are overwritten.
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

// The slot's own links keep their old values. append() sets both again, and depart() uses `next`
// for the free list.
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

// One read adds at most two events, a departure followed by an arrival.
void PresenceTracker::onRead(const TagRead& read, std::vector<PresenceEvent>& events) {
    const std::int64_t nowUs = read.timeUs;
    const std::uint32_t location = locations_.locate(read.reader, read.antenna);
    const double rssi = read.rssi ? *read.rssi : kNoRssi;

    if (read.tag >= slotOf_.size()) slotOf_.resize(std::size_t{read.tag} + 1, kNoSlot);
    Slot slot = slotOf_[read.tag];
    // The EPC is looked up only for an id without a slot, and only while restored tags are still
    // waiting, so that later reads need no string built for the search.
    if (slot == kNoSlot && !restored_.empty()) {
        const auto found =
            restored_.find(std::string(read.report.epc.data(), read.report.epc.size()));
        if (found != restored_.end()) {
            slot = found->second;
            restored_.erase(found);
            slotOf_[read.tag] = slot;
            // From here on the tag is known by its id. This must be set before depart() can run
            // below, which uses the id to decide whether to clear slotOf_ or restored_.
            tag(slot).id = read.tag;
        }
    }
    assert(slot == kNoSlot || tag(slot).epc == read.report.epc);
    // The same comparison as in advance(). With 30 s allowed, a tag last read at 10 s and read
    // again at 40 s departs and arrives at 40 s, and the departure still gives 10 s as last seen.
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
        // Length 0 when the read has no TID, which also clears what a reused slot held.
        added.tid.assign(read.report.tid.data(), read.report.hasTid ? read.report.tid.size() : 0);
        added.id = read.tag;
        added.location = location;
        added.lastUs = nowUs;
        added.arrivedUs = nowUs;
        added.reads = 1;
        added.own.location = location;
        // The slot may have had another tag: push() only ever raises lastUs, so the old value has
        // to go first. Old samples can stay, as nothing reads past `size`.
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
    // A read without a TID leaves the one already known in place.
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
    // A read at the tag's own place only feeds the mean that other places are compared with.
    if (location == seen.location) return;

    // The read just pushed is one of the two, so one more within the window is needed.
    if (readsWithin(ring, nowUs, rules_.moveWindowUs, 2) < 2) return;
    double there = 0, here = 0;
    if (!mean(ring, there) || !mean(seen.own, here)) return;
    // With a threshold of 6, means of -49 there and -55 here differ by 6 and the tag moves. With
    // -50 there it stays.
    if (there - here < rules_.moveThresholdDb - kThresholdSlack) return;

    const std::uint32_t from = seen.location;
    seen.location = location;
    // The rings trade roles, each with its location, so own.location still equals the tag's
    // location. The old place keeps its samples among the others, and a move back is weighed
    // against them.
    std::swap(ring, seen.own);
    PresenceEvent& event = events.emplace_back();
    event.kind = PresenceKind::Moved;
    fill(event, seen, nowUs);
    // fill() does not set `from`. It ran after the location changed, so the event's location is
    // the new place.
    event.from = locations_.name(from);
}

// Stopping at the first tag within its time relies on the list order matching the order of lastUs,
// and so on reads being fed in the order of their times.
void PresenceTracker::advance(std::int64_t nowUs, std::vector<PresenceEvent>& events) {
    // Least recently read first: the first tag still within its time ends the check.
    while (oldest_ != kNoSlot && nowUs - tag(oldest_).lastUs >= rules_.departAfterUs) {
        // depart() unlinks the tag, which makes the next one the oldest and lets the loop end.
        depart(oldest_, nowUs, events);
    }
}

// This empties the tracker, so a state to be kept must be saved before it.
void PresenceTracker::endRun(std::int64_t endUs, std::vector<PresenceEvent>& events) {
    while (oldest_ != kNoSlot) depart(oldest_, endUs, events);
}

// The time may already be past when no check has run since it fell due.
std::int64_t PresenceTracker::nextDepartureUs() const {
    if (oldest_ == kNoSlot) return INT64_MAX;
    return tag(oldest_).lastUs + rules_.departAfterUs;
}

void PresenceTracker::fill(PresenceEvent& event, const Tag& tag, std::int64_t timeUs) const {
    event.timeUs = timeUs;
    // A restored tag that departs without a read in this run still has kNoId here.
    event.tag = tag.id;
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
    // The event is filled while the slot still holds the tag's data.
    fill(event, gone, timeUs);
    unlink(slot);
    // A tag has an entry in just one of the two: in restored_ by EPC until its first read, in
    // slotOf_ by id after it. kNoId must not be used as an index.
    if (gone.id == kNoId) {
        restored_.erase(gone.epc);
    } else {
        slotOf_[gone.id] = kNoSlot;
    }
    // The places elsewhere go with it; the next tag in this slot may be read at one place only.
    gone.elsewhere = std::vector<Ring>();
    // `next` changes its meaning here from list neighbour to next free slot, so unlink() has to
    // come first.
    gone.next = free_;
    free_ = slot;
    --present_;
}

namespace {

// A place name as one word: '%', blanks and bytes outside printable ASCII as %XX.
void appendWord(std::string& out, std::string_view text) {
    static const char kDigits[] = "0123456789ABCDEF";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // Escaping '%' itself is what lets readWord() undo this without doubt. "dock 1" becomes
        // "dock%201", one word in a line split at blanks.
        if (u <= 0x20 || u >= 0x7F || c == '%') {
            out += '%';
            out += kDigits[u >> 4];
            out += kDigits[u & 15];
        } else {
            out += c;
        }
    }
}

// Upper case only, as the writers here produce. -1 means not a digit.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool readWord(std::string_view word, std::string& text) {
    text.clear();
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (word[i] != '%') {
            text += word[i];
            continue;
        }
        // Both digits must be there: in "a%2" the '%' is at 1 and 1 + 2 reaches the size of 3, so
        // the word is refused.
        if (i + 2 >= word.size()) return false;
        const int high = hexDigit(word[i + 1]), low = hexDigit(word[i + 2]);
        if (high < 0 || low < 0) return false;
        text += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

// The reverse of appendHex(), where "-" stands for no bytes. An empty result is no failure here,
// so restore() checks for an empty EPC itself.
bool readHex(std::string_view word, std::string& bytes) {
    bytes.clear();
    if (word == "-") return true;
    if (word.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < word.size(); i += 2) {
        const int high = hexDigit(word[i]), low = hexDigit(word[i + 1]);
        if (high < 0 || low < 0) return false;
        bytes += static_cast<char>(high * 16 + low);
    }
    return true;
}

void appendHex(std::string& out, std::string_view bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    // Without a sign for it, an empty value would leave no word between the blanks.
    if (bytes.empty()) out += '-';
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        out += kDigits[u >> 4];
        out += kDigits[u & 15];
    }
}

// The words of one line, and a cursor over them.
class Words {
  public:
    // The words are views into the line, whose text must outlive this object. Two blanks in a row
    // give an empty word, which number() and real() refuse.
    explicit Words(std::string_view line) {
        std::size_t start = 0;
        while (start < line.size()) {
            const std::size_t end = std::min(line.find(' ', start), line.size());
            words_.push_back(line.substr(start, end - start));
            start = end + 1;
        }
    }
    bool next(std::string_view& word) {
        if (at_ >= words_.size()) return false;
        word = words_[at_++];
        return true;
    }
    bool number(std::int64_t& value) {
        std::string_view word;
        if (!next(word) || word.empty()) return false;
        // strtoll needs a terminating zero, which a view does not have, hence the copy. errno
        // catches a value out of range, and the end pointer catches "12x".
        const std::string text(word);
        char* end = nullptr;
        errno = 0;
        value = std::strtoll(text.c_str(), &end, 10);
        return errno == 0 && end == text.c_str() + text.size();
    }
    bool real(double& value) {
        std::string_view word;
        if (!next(word) || word.empty()) return false;
        // save() writes "-" for a read without RSSI. It has to be taken before the finite test
        // below, which refuses NaN and infinity given as numbers.
        if (word == "-") {
            value = kNoRssi;
            return true;
        }
        const std::string text(word);
        char* end = nullptr;
        value = std::strtod(text.c_str(), &end);
        return end == text.c_str() + text.size() && std::isfinite(value);
    }
    bool done() const { return at_ == words_.size(); }

  private:
    std::vector<std::string_view> words_;
    std::size_t at_ = 0;
};

}  // namespace

// Numbers differ between the two maps, so a table is made once from old number to new: a place
// that is 3 in `before` and 0 in `after` gives moved[3] = 0.
void PresenceTracker::relocate(const LocationMap& before, LocationMap& after) {
    std::vector<std::uint32_t> moved(before.size());
    for (std::uint32_t i = 0; i < before.size(); ++i) moved[i] = after.intern(before.name(i));
    for (Slot slot = oldest_; slot != kNoSlot; slot = tag(slot).next) {
        Tag& present = tag(slot);
        present.location = moved[present.location];
        present.own.location = present.location;
        std::vector<Ring>& rings = present.elsewhere;
        for (Ring& ring : rings) ring.location = moved[ring.location];
        // Places that became one (or became the tag's own) keep their most recent reads.
        for (std::size_t i = 0; i < rings.size();) {
            bool merged = rings[i].location == present.location;
            for (std::size_t j = 0; j < rings.size() && !merged; ++j) {
                merged = j != i && rings[j].location == rings[i].location &&
                         rings[j].lastUs >= rings[i].lastUs;
                // On equal times the ring at the lower index stays.
                if (merged && rings[j].lastUs == rings[i].lastUs) merged = j < i;
            }
            if (merged) {
                rings.erase(rings.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
    }
}

// Each tag is one line with EPC, TID, arrival, last read, reads and number of places, followed by
// one line per place: name, last read, number of samples, then time and RSSI of each.
void PresenceTracker::save(std::string& out) const {
    const auto appendRing = [&](const Ring& ring) {
        appendWord(out, locations_.name(ring.location));
        out += ' ' + std::to_string(ring.lastUs) + ' ' + std::to_string(ring.size);
        for (int k = 0; k < ring.size; ++k) {
            // Oldest sample first, so that pushing them in this order rebuilds the ring. With 3
            // samples and `next` at 3 the start is (3 + 20 - 3) % 20 = 0; in a full ring with
            // `next` at 5 it is 5.
            const Sample& sample = ring.samples[(ring.next + kHistory - ring.size + k) % kHistory];
            out += ' ' + std::to_string(sample.timeUs) + ' ';
            if (std::isnan(sample.rssi)) {
                out += '-';
            } else {
                char text[32];
                // 17 significant digits bring a double back to the same value.
                std::snprintf(text, sizeof text, "%.17g", sample.rssi);
                out += text;
            }
        }
        out += '\n';
    };
    // Least recently read first, as restore() rebuilds the order.
    for (Slot slot = oldest_; slot != kNoSlot; slot = tag(slot).next) {
        const Tag& present = tag(slot);
        appendHex(out, present.epc);
        out += ' ';
        appendHex(out, present.hasTid ? std::string_view(present.tid) : std::string_view());
        out += ' ' + std::to_string(present.arrivedUs) + ' ' + std::to_string(present.lastUs) +
               ' ' + std::to_string(present.reads) + ' ' +
               std::to_string(1 + present.elsewhere.size()) + '\n';
        // The tag's own place must come first: restore() takes the first ring as `own`.
        appendRing(present.own);
        for (const Ring& ring : present.elsewhere) appendRing(ring);
    }
}

// Everything is parsed into `tags` before the pool is touched, so a bad line leaves no tag behind,
// though places met before it stay in the map. `locations` must be the tracker's own map, since
// the numbers it gives are later looked up there.
bool PresenceTracker::restore(std::string_view text, LocationMap& locations, std::string& why) {
    struct Restored {
        Tag tag;
        std::vector<Ring> rings;
    };
    std::vector<Restored> tags;
    std::unordered_map<std::string, bool> seen;
    std::size_t lineNumber = 0;
    const auto nextLine = [&](std::string_view& line) {
        if (text.empty()) return false;
        const std::size_t end = text.find('\n');
        // A last line without its LF is not taken. It stays in `text`, and the check after the
        // loop reports it as cut short.
        if (end == std::string_view::npos) return false;
        line = text.substr(0, end);
        text.remove_prefix(end + 1);
        ++lineNumber;
        return true;
    };
    const auto bad = [&](const std::string& what) {
        why = "line " + std::to_string(lineNumber) + ": " + what;
        return false;
    };
    std::string_view line;
    while (nextLine(line)) {
        Words words(line);
        Restored restored;
        Tag& t = restored.tag;
        std::string_view epc, tid;
        std::int64_t reads = 0, rings = 0;
        // The limits on `rings` matter further down: at least one gives the tag its own place, and
        // at most eight keeps the others within what ringFor() allows.
        if (!words.next(epc) || !words.next(tid) || !readHex(epc, t.epc) || t.epc.empty() ||
            !readHex(tid, t.tid) || !words.number(t.arrivedUs) || !words.number(t.lastUs) ||
            !words.number(reads) || reads < 1 || !words.number(rings) || rings < 1 ||
            rings > static_cast<std::int64_t>(kMaxLocations) || !words.done()) {
            return bad("not a tag");
        }
        // The EPC is the key in restored_, so it may stand for one tag only.
        if (!seen.emplace(t.epc, true).second) return bad("a tag twice");
        t.hasTid = tid != "-";
        t.reads = static_cast<std::uint64_t>(reads);
        for (std::int64_t r = 0; r < rings; ++r) {
            std::string_view ringLine;
            if (!nextLine(ringLine)) return bad("a tag's places cut short");
            Words ringWords(ringLine);
            std::string_view placeWord;
            std::string place;
            Ring ring;
            std::int64_t count = 0;
            if (!ringWords.next(placeWord) || !readWord(placeWord, place) || place.empty() ||
                !ringWords.number(ring.lastUs) || !ringWords.number(count) || count < 0 ||
                count > kHistory) {
                return bad("not a place");
            }
            ring.location = locations.intern(place);
            for (std::int64_t k = 0; k < count; ++k) {
                std::int64_t timeUs = 0;
                double rssi = 0;
                if (!ringWords.number(timeUs) || !ringWords.real(rssi)) return bad("not a read");
                // push() may raise lastUs to a sample's time, so the saved value is put back after
                // each one.
                const std::int64_t last = ring.lastUs;
                push(ring, timeUs, rssi);
                ring.lastUs = last;
            }
            if (!ringWords.done()) return bad("more than a place");
            restored.rings.push_back(ring);
        }
        tags.push_back(std::move(restored));
    }
    if (!text.empty()) return bad("cut short");

    for (Restored& restored : tags) {
        const Slot slot = allocate();
        Tag& t = tag(slot);
        t.epc = std::move(restored.tag.epc);
        t.tid = std::move(restored.tag.tid);
        t.hasTid = restored.tag.hasTid;
        t.arrivedUs = restored.tag.arrivedUs;
        t.lastUs = restored.tag.lastUs;
        t.reads = restored.tag.reads;
        // The tag has no id in this run yet. onRead() finds it through restored_ and gives it one.
        t.id = kNoId;
        t.own = restored.rings.front();
        t.location = t.own.location;
        t.elsewhere.assign(restored.rings.begin() + 1, restored.rings.end());
        // The order of the lines becomes the order of last reads, as save() wrote them.
        append(slot);
        ++present_;
        restored_.emplace(t.epc, slot);
    }
    return true;
}

// A restored tag not yet read in this run has no id to be asked by, though present() and
// countByLocation() include it.
std::optional<std::uint32_t> PresenceTracker::locationOf(TagId id) const {
    if (id >= slotOf_.size() || slotOf_[id] == kNoSlot) return std::nullopt;
    return tag(slotOf_[id]).location;
}

void PresenceTracker::countByLocation(std::vector<std::uint64_t>& counts) const {
    for (Slot slot = oldest_; slot != kNoSlot; slot = tag(slot).next) {
        const std::uint32_t location = tag(slot).location;
        // Counts are added to what the caller passes in, and the vector grows only as far as the
        // highest place that has a tag.
        if (location >= counts.size()) counts.resize(std::size_t{location} + 1, 0);
        ++counts[location];
    }
}

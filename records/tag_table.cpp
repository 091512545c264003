/*
 * Counts reads per EPC and writes the totals as CSV. An EPC's hash leads to a slot of an
 * open-addressing index; the slot holds the tag's number or is free, and then the EPC is appended
 * to the shared key text and takes the next number. The figures are reached through that number,
 * so the index can be rebuilt without touching them. Entries are never removed, which is why a
 * probe may stop at the first free slot.
 */
#include "records/tag_table.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "protocol/number_text.h"
#include "records/record_format.h"
#include "records/tag_identities.h"

namespace {

// The smallest power of two that holds `size`, but at least 4: 3 gives 4, 5 gives 8. A heap
// block's capacity is not stored but worked out again from size_, so every allocation must go
// through this function.
std::uint32_t capacityFor(std::uint32_t size) {
    std::uint32_t capacity = 4;
    while (capacity < size) capacity *= 2;
    return capacity;
}

}  // namespace

ReaderSet::ReaderSet(const ReaderSet& other) : size_(other.size_) {
    if (size_ <= kInPlace) {
        std::copy(other.inPlace_, other.inPlace_ + kInPlace, inPlace_);
    } else {
        // A block of its own, since each set's destructor deletes the one it holds.
        heap_ = new std::uint32_t[capacityFor(size_)];
        std::copy(other.begin(), other.end(), heap_);
    }
}

ReaderSet::~ReaderSet() {
    if (size_ > kInPlace) delete[] heap_;
}

void ReaderSet::insert(std::uint32_t reader) {
    const std::uint32_t* first = begin();
    // The first entry not below `reader`: either `reader` itself or the place where it belongs.
    const std::uint32_t* at = std::lower_bound(first, end(), reader);
    if (at != end() && *at == reader) return;
    const auto position = static_cast<std::size_t>(at - first);
    // An in-place set has a free entry only below two readers. At exactly two it moves to a block
    // of capacityFor(3) = 4, and a full block of 4 is replaced by one of capacityFor(5) = 8.
    if (size_ < kInPlace) {
        std::copy_backward(inPlace_ + position, inPlace_ + size_, inPlace_ + size_ + 1);
        inPlace_[position] = reader;
    } else if (size_ == kInPlace || size_ == capacityFor(size_)) {
        // Out of place, or the heap block is full: a block twice as large.
        auto* grown = new std::uint32_t[capacityFor(size_ + 1)];
        std::copy(begin(), begin() + position, grown);
        grown[position] = reader;
        std::copy(begin() + position, end(), grown + position + 1);
        if (size_ > kInPlace) delete[] heap_;
        // heap_ shares its storage with inPlace_, so it may be written only after the old entries
        // have been copied out.
        heap_ = grown;
    } else {
        std::copy_backward(heap_ + position, heap_ + size_, heap_ + size_ + 1);
        heap_[position] = reader;
    }
    // Must come last: begin(), end() and the tests above pick the union's member by the old size,
    // and the step from 2 to 3 is what switches them to heap_.
    ++size_;
}

namespace {

// A power of two, because slots are found by masking the hash; grow() doubles it and so keeps it
// one. 1024 slots take 512 EPCs before the index grows.
constexpr std::size_t kFirstSlots = 1024;

// A hash for EPCs, which are short (12 bytes for most): the bytes read as two words (which may
// overlap), multiplied into 128 bits and folded, twice, so that every input bit reaches the
// low bits (the slot) and the high ones (the mark) alike.
constexpr std::uint64_t kMix0 = 0x9E3779B97F4A7C15u;
constexpr std::uint64_t kMix1 = 0xC2B2AE3D27D4EB4Fu;
constexpr std::uint64_t kMix2 = 0x165667B19E3779F9u;

std::uint64_t fold(std::uint64_t a, std::uint64_t b) {
#ifdef __SIZEOF_INT128__
    __extension__ using Wide = unsigned __int128;
    const Wide product = static_cast<Wide>(a) * b;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
#else
    // The same product from 32-bit halves, where the compiler has no 128-bit type.
    const std::uint64_t aLow = a & 0xFFFFFFFFu, aHigh = a >> 32;
    const std::uint64_t bLow = b & 0xFFFFFFFFu, bHigh = b >> 32;
    const std::uint64_t lowLow = aLow * bLow, lowHigh = aLow * bHigh;
    const std::uint64_t highLow = aHigh * bLow, highHigh = aHigh * bHigh;
    // Three terms below 2^32 cannot overflow 64 bits; what exceeds the lower half is the carry
    // into `high`.
    const std::uint64_t middle = (lowLow >> 32) + (lowHigh & 0xFFFFFFFFu) + (highLow & 0xFFFFFFFFu);
    const std::uint64_t low = middle << 32 | (lowLow & 0xFFFFFFFFu);
    const std::uint64_t high = highHigh + (lowHigh >> 32) + (highLow >> 32) + (middle >> 32);
    return low ^ high;
#endif
}

std::uint64_t load64(const char* at) {
    std::uint64_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

std::uint64_t load32(const char* at) {
    std::uint32_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// The length enters the seed and the last fold, so EPCs of different lengths that load the same
// words still hash apart. A 12-byte EPC is read as bytes 0 to 7 and 4 to 11.
std::uint64_t epcHash(std::string_view epc) {
    const char* at = epc.data();
    std::size_t left = epc.size();
    std::uint64_t seed = kMix0 ^ epc.size();
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    if (left > 16) {
        // Stops with 1 to 16 bytes left. For 20 bytes one round takes 0 to 15, then `a` reaches
        // back to bytes 4 to 11 and `b` takes 12 to 19.
        for (; left > 16; at += 16, left -= 16)
            seed = fold(load64(at) ^ kMix1, load64(at + 8) ^ seed);
        // The last 16 bytes, overlapping those already taken when fewer are left.
        a = load64(at + left - 16);
        b = load64(at + left - 8);
    } else if (left >= 8) {
        a = load64(at);
        b = load64(at + left - 8);
    } else if (left >= 4) {
        a = load32(at);
        b = load32(at + left - 4);
    } else if (left > 0) {
        const auto byte = [at](std::size_t i) {
            return std::uint64_t{static_cast<unsigned char>(at[i])};
        };
        // Covers every byte of one to three: a single byte is taken three times, two as first,
        // second, second. An empty EPC reads nothing and leaves both words 0.
        a = byte(0) << 16 | byte(left / 2) << 8 | byte(left - 1);
    }
    return fold(fold(a ^ kMix1, b ^ seed) ^ kMix2, epc.size() ^ kMix0);
}

// 0 marks a free slot.
std::uint8_t markOf(std::uint64_t hash) {
    const auto mark = static_cast<std::uint8_t>(hash >> 56);
    // A top byte of 0 would read as a free slot, so it shares mark 1; that costs at most an extra
    // EPC comparison.
    return mark == 0 ? 1 : mark;
}

}  // namespace

TagTable::TagTable() : marks_(kFirstSlots, 0), slots_(kFirstSlots) {}

TagTable::TagTable(EpcHash hash) : TagTable() { hash_ = hash; }

TagTable::~TagTable() = default;

std::uint64_t TagTable::hashOf(std::string_view epc) const {
    return hash_ == nullptr ? epcHash(epc) : hash_(epc);
}

// Ends only because a free slot always exists, which insert() ensures by growing in time. Callers
// tell a hit from a free slot by whether marks_ is 0 there.
std::size_t TagTable::slotFor(std::string_view epc, std::uint64_t hash) const {
    const std::size_t mask = marks_.size() - 1;
    const std::uint8_t mark = markOf(hash);
    for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
        const std::uint8_t there = marks_[slot];
        // Only an entry whose mark matches is read: a wrong one costs no look at its EPC.
        if (there == 0 || (there == mark && keyOf(slots_[slot]) == epc)) return slot;
    }
}

// Only one byte of each hash is kept, so the hashes are computed anew. The EPCs are known to be
// distinct, so the first free slot will do without comparing. Slots found earlier are void
// afterwards.
void TagTable::grow() {
    std::vector<std::uint8_t> marks(marks_.size() * 2, 0);
    std::vector<TagId> slots(marks.size());
    const std::size_t mask = marks.size() - 1;
    // In the order of the numbers, the EPCs are read one after another.
    for (std::size_t i = 0; i < size_; ++i) {
        const auto id = static_cast<TagId>(i);
        const std::uint64_t hash = hashOf(keyOf(id));
        std::size_t slot = hash & mask;
        while (marks[slot] != 0) slot = (slot + 1) & mask;
        marks[slot] = markOf(hash);
        slots[slot] = id;
    }
    marks_.swap(marks);
    slots_.swap(slots);
}

TagId TagTable::insert(std::string_view epc, std::uint64_t hash, std::size_t slot) {
    // At most half full, so that a look-up probes one or two slots.
    if ((size_ + 1) * 2 > marks_.size()) {
        grow();
        slot = slotFor(epc, hash);
    }
    const auto id = static_cast<TagId>(size_);
    const std::uint32_t i = id & kChunkMask;
    // Numbers are dense, so a multiple of 4096 is the first of a new chunk, and the new tag
    // belongs to the last chunk.
    if (i == 0) {
        chunks_.push_back(std::make_unique<Chunk>());
        chunks_.back()->keyStart = keys_.size();
    }
    Chunk& chunk = *chunks_.back();
    // Appending may move the text, so a view from epc() or keyOf() must not be kept across the
    // insertion of a new EPC.
    keys_.append(epc);
    // Two EPCs of 12 bytes at a chunk's start get the ends 12 and 24, from which keyOf() takes the
    // second as bytes 12 to 23.
    chunk.keyEnds[i] = static_cast<std::uint32_t>(keys_.size() - chunk.keyStart);
    marks_[slot] = markOf(hash);
    slots_[slot] = id;
    ++size_;
    return id;
}

TagTable::Added TagTable::add(const TagRead& read) {
    const std::string_view epc = read.report.epc.substr(0, kMaxEpc);
    const std::uint64_t hash = hashOf(epc);
    const std::size_t slot = slotFor(epc, hash);
    // Taken before insert(), which fills the slot.
    const bool inserted = marks_[slot] == 0;
    const TagId id = inserted ? insert(epc, hash, slot) : slots_[slot];
    TagStats& stats = chunks_[id >> kChunkBits]->stats[id & kChunkMask];
    // Without this the initial 0 would win the minimum below for any time after the epoch.
    if (inserted) {
        stats.firstUs = read.timeUs;
        stats.lastUs = read.timeUs;
    }
    ++stats.reads;
    stats.firstUs = std::min(stats.firstUs, read.timeUs);
    stats.lastUs = std::max(stats.lastUs, read.timeUs);
    // Antenna 3 sets bit 3 (value 8); a read without an antenna sets bit 0.
    stats.antennas = static_cast<std::uint16_t>(stats.antennas | 1u << read.antenna);
    if (read.rssi) {
        const double rssi = *read.rssi;
        // The first value sets both bounds, as the initial zeros are no readings: after -60.5
        // alone the maximum would otherwise stay 0.
        if (stats.rssiCount == 0) {
            stats.rssiMin = stats.rssiMax = rssi;
        } else {
            stats.rssiMin = std::min(stats.rssiMin, rssi);
            stats.rssiMax = std::max(stats.rssiMax, rssi);
        }
        stats.rssiSum += rssi;
        ++stats.rssiCount;
    }
    // The last entry is the highest index. When a lower one reads the tag again, insert() finds it
    // and changes nothing.
    const auto reader = static_cast<std::uint32_t>(read.reader);
    // Nearly every tag is seen by one reader, so the usual case is a look at one entry.
    if (stats.readers.empty() || *(stats.readers.end() - 1) != reader) {
        stats.readers.insert(reader);
    }
    return {id, inserted};
}

// Cuts the EPC just as add() does, so that a long one finds its entry.
const TagStats* TagTable::find(std::string_view epc) const {
    const std::string_view key = epc.substr(0, kMaxEpc);
    const std::size_t slot = slotFor(key, hashOf(key));
    return marks_[slot] == 0 ? nullptr : &stats(slots_[slot]);
}

namespace {

void appendDouble(double value, std::string& out) {
    NumberText text;
    out.append(text, formatDouble(value, text));
}

// The mean to two decimals, from the integer of hundredths so that no printf is needed;
// halves round away from zero.
void appendTwoDecimals(double value, std::string& out) {
    // -60.125 becomes -6012.5, rounds to -6013 and is written as "-60.13".
    const double hundredths = std::round(value * 100);
    // Written as a negation so that NaN goes this way too. Below the limit a double holds each
    // integer exactly and the cast fits.
    if (!(std::fabs(hundredths) < 9e15)) {
        appendDouble(value, out);
        return;
    }
    auto whole = static_cast<std::int64_t>(hundredths);
    // The sign is written on its own, since for -0.50 the whole part is 0 and would lose it.
    if (whole < 0) out.push_back('-');
    whole = whole < 0 ? -whole : whole;
    appendInteger(whole / 100, out);
    out.push_back('.');
    out.push_back(static_cast<char>('0' + whole % 100 / 10));
    out.push_back(static_cast<char>('0' + whole % 10));
}

}  // namespace

void TagTable::appendCsv(const std::vector<std::string>& readerNames, std::string& out,
                         const std::function<void(std::string&)>& drain,
                         const TagIdentities* identities) const {
    constexpr std::size_t kDrainSize = 1 << 20;
    out.append("epc,reads,first_seen,last_seen,antennas,rssi_min,rssi_mean,rssi_max,readers");
    out.append(identities != nullptr ? ",epc_uri,gs1\n" : "\n");
    std::vector<std::uint32_t> order(size_);
    for (std::size_t i = 0; i < size_; ++i) order[i] = static_cast<std::uint32_t>(i);
    // In EPC order: the bytes compared as unsigned values, which is the order of their hex.
    std::sort(order.begin(), order.end(),
              [this](std::uint32_t a, std::uint32_t b) { return keyOf(a) < keyOf(b); });
    std::vector<std::string_view> names;
    std::string joined;
    for (const std::uint32_t index : order) {
        const TagStats& stats = this->stats(index);
        appendUpperHex(keyOf(index), out);
        out.push_back(',');
        appendInteger(static_cast<std::int64_t>(stats.reads), out);
        out.push_back(',');
        appendIsoTime(stats.firstUs, out);
        out.push_back(',');
        appendIsoTime(stats.lastUs, out);
        out.push_back(',');
        bool first = true;
        // Bit numbers go no higher than 8, so one digit is enough for each.
        for (int antenna = 0; antenna <= 8; ++antenna) {
            if ((stats.antennas & 1u << antenna) == 0) continue;
            if (!first) out.push_back(';');
            first = false;
            out.push_back(static_cast<char>('0' + antenna));
        }
        out.push_back(',');
        if (stats.rssiCount != 0) {
            appendDouble(stats.rssiMin, out);
            out.push_back(',');
            appendTwoDecimals(stats.rssiSum / static_cast<double>(stats.rssiCount), out);
            out.push_back(',');
            appendDouble(stats.rssiMax, out);
        } else {
            // With the commas on either side this leaves all three RSSI fields empty.
            out.append(",,");
        }
        out.push_back(',');
        names.clear();
        for (const std::uint32_t reader : stats.readers) {
            names.push_back(reader < readerNames.size() ? std::string_view(readerNames[reader])
                                                        : std::string_view("?"));
        }
        // The set is in index order, but the column is sorted by name as text, so "r10" comes
        // before "r2".
        std::sort(names.begin(), names.end());
        joined.clear();
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i != 0) joined.push_back(';');
            joined.append(names[i]);
        }
        appendCsvField(joined, out);
        if (identities != nullptr) appendGs1Csv(identities->find(index), out);
        out.push_back('\n');
        // Called between rows only, so `out` then ends with a complete line. What is left after
        // the last call stays in `out` for the caller to write.
        if (drain && out.size() >= kDrainSize) drain(out);
    }
}

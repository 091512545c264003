// Per-EPC figures over the whole run: what --unique, --tags, the distinct counts of the
// status line and the summary are made from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "records/tag_read.h"

// The readers that saw a tag: indices, ascending, iterable like a vector. Nearly every tag is
// seen by one or two readers, so those are held in place; a run with a million distinct tags
// would otherwise spend more on a heap block per tag than on its figures.
class ReaderSet {
  public:
    ReaderSet() = default;
    ReaderSet(const ReaderSet& other);
    ReaderSet& operator=(const ReaderSet&) = delete;
    ~ReaderSet();

    const std::uint32_t* begin() const { return size_ <= kInPlace ? inPlace_ : heap_; }
    const std::uint32_t* end() const { return begin() + size_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    void insert(std::uint32_t reader);  // keeps the order; nothing when already in

  private:
    static constexpr std::uint32_t kInPlace = 2;
    std::uint32_t* data() { return size_ <= kInPlace ? inPlace_ : heap_; }

    union {
        std::uint32_t inPlace_[kInPlace] = {0, 0};
        std::uint32_t* heap_;  // capacity: the next power of two at or above size_
    };
    std::uint32_t size_ = 0;
};

struct TagStats {
    std::uint64_t reads = 0;
    std::int64_t firstUs = 0;
    std::int64_t lastUs = 0;
    std::uint16_t antennas = 0;   // bit a for antenna a (0..8)
    std::uint64_t rssiCount = 0;  // reads whose RSSI is a number
    double rssiMin = 0, rssiMax = 0, rssiSum = 0;
    ReaderSet readers;
};

class TagTable {
  public:
    TagTable();
    ~TagTable();
    TagTable(const TagTable&) = delete;
    TagTable& operator=(const TagTable&) = delete;

    struct Added {
        TagId id;    // the EPC's number, dense from 0
        bool first;  // its EPC had not been seen before
    };
    // Counts the read.
    Added add(const TagRead& read);

    const TagStats* find(std::string_view epc) const;
    // A tag by the number add() gave it (which must be below size()).
    const TagStats& stats(TagId id) const { return entry(id).stats; }
    std::string_view epc(TagId id) const { return keyOf(entry(id)); }
    std::size_t size() const { return size_; }
    // Every EPC (raw bytes) with its figures, in no particular order.
    template <typename Visit>
    void forEach(Visit&& visit) const {
        for (std::size_t i = 0; i < size_; ++i) {
            const Entry& e = entry(static_cast<std::uint32_t>(i));
            visit(keyOf(e), e.stats);
        }
    }

    // The --tags file: header "epc,reads,first_seen,last_seen,antennas,rssi_min,rssi_mean,
    // rssi_max,readers" and one row per EPC (in EPC order), antennas and reader names joined by
    // ';' in ascending order, the mean to two decimals. With `drain`, it is called whenever
    // `out` holds a megabyte or more (and may empty it), so that a million rows never have to
    // sit in memory as one text.
    void appendCsv(const std::vector<std::string>& readerNames, std::string& out,
                   const std::function<void(std::string&)>& drain = {}) const;

  private:
    // Memory per distinct tag is what matters here (a million of them must fit easily): the
    // figures sit in fixed-size chunks that never move, the EPC bytes one after another in
    // one text, and the index is an open-addressing table of entry numbers.
    struct Entry {
        TagStats stats;
        std::uint64_t keyOffset = 0;  // into keys_: the EPC's length in two bytes, then it
    };
    static constexpr std::uint32_t kChunkBits = 12;
    static constexpr std::uint32_t kNoEntry = UINT32_MAX;

    const Entry& entry(std::uint32_t index) const {
        return chunks_[index >> kChunkBits][index & ((1u << kChunkBits) - 1)];
    }
    Entry& entry(std::uint32_t index) {
        return chunks_[index >> kChunkBits][index & ((1u << kChunkBits) - 1)];
    }
    std::string_view keyOf(const Entry& entry) const {
        const auto* at = reinterpret_cast<const unsigned char*>(keys_.data() + entry.keyOffset);
        return {keys_.data() + entry.keyOffset + 2, static_cast<std::size_t>(at[0] << 8 | at[1])};
    }
    std::uint32_t* slotOf(std::string_view epc, std::size_t hash);
    std::uint32_t slotFor(std::string_view epc, std::size_t hash) const;
    void grow();

    std::vector<std::unique_ptr<Entry[]>> chunks_;
    std::string keys_;
    std::vector<std::uint32_t> slots_;  // entry numbers; kNoEntry where free
    std::size_t size_ = 0;
};

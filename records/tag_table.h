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

class TagIdentities;

class TagTable {
  public:
    // What the index files an EPC under; the table's own is fast for short byte strings.
    using EpcHash = std::uint64_t (*)(std::string_view epc);

    TagTable();
    // With another hash than the table's own: for tests that make EPCs collide.
    explicit TagTable(EpcHash hash);
    ~TagTable();
    TagTable(const TagTable&) = delete;
    TagTable& operator=(const TagTable&) = delete;

    struct Added {
        TagId id;    // the EPC's number, dense from 0
        bool first;  // its EPC had not been seen before
    };
    // Counts the read. EPCs are told apart by their first kMaxEpc bytes (a decoded one has
    // at most 62).
    static constexpr std::size_t kMaxEpc = 0xFFFF;
    Added add(const TagRead& read);

    const TagStats* find(std::string_view epc) const;
    // A tag by the number add() gave it (which must be below size()).
    const TagStats& stats(TagId id) const { return chunkOf(id).stats[id & kChunkMask]; }
    std::string_view epc(TagId id) const { return keyOf(id); }
    std::size_t size() const { return size_; }
    // Every EPC (raw bytes) with its figures, in no particular order.
    template <typename Visit>
    void forEach(Visit&& visit) const {
        for (std::size_t i = 0; i < size_; ++i) {
            const auto id = static_cast<TagId>(i);
            visit(keyOf(id), stats(id));
        }
    }

    // The --tags file: header "epc,reads,first_seen,last_seen,antennas,rssi_min,rssi_mean,
    // rssi_max,readers" and one row per EPC (in EPC order), antennas and reader names joined by
    // ';' in ascending order, the mean to two decimals. With `drain`, it is called whenever
    // `out` holds a megabyte or more (and may empty it), so that a million rows never have to
    // sit in memory as one text.
    // With `identities` (--gs1) every row ends in the tag's epc_uri and gs1 fields, as the
    // read records do.
    void appendCsv(const std::vector<std::string>& readerNames, std::string& out,
                   const std::function<void(std::string&)>& drain = {},
                   const TagIdentities* identities = nullptr) const;

  private:
    // Memory per distinct tag is what matters here (a million of them must fit easily): the
    // figures sit in fixed-size chunks that never move, the EPC bytes one after another in
    // one text in the order of their numbers (so that where one ends is where the next
    // starts), and the index is an open-addressing table of entry numbers with a byte of
    // each one's hash beside it, so that a look-up reads no entry but the one it finds.
    static constexpr std::uint32_t kChunkBits = 12;
    static constexpr std::uint32_t kChunkSize = 1u << kChunkBits;
    static constexpr std::uint32_t kChunkMask = kChunkSize - 1;
    // With EPCs cut at kMaxEpc, a chunk's EPCs span less than 4 GiB.
    static_assert(std::uint64_t{kChunkSize} * kMaxEpc <= UINT32_MAX,
                  "where an EPC ends, counted from its chunk's first, must fit 32 bits");
    struct Chunk {
        TagStats stats[kChunkSize];
        std::uint32_t keyEnds[kChunkSize] = {};  // counted from keyStart
        std::uint64_t keyStart = 0;              // where the chunk's first EPC is in keys_
    };

    const Chunk& chunkOf(TagId id) const { return *chunks_[id >> kChunkBits]; }
    std::string_view keyOf(TagId id) const {
        const Chunk& chunk = chunkOf(id);
        const std::uint32_t i = id & kChunkMask;
        const std::uint32_t begin = i == 0 ? 0 : chunk.keyEnds[i - 1];
        return {keys_.data() + chunk.keyStart + begin, chunk.keyEnds[i] - begin};
    }
    std::uint64_t hashOf(std::string_view epc) const;
    // The slot that holds `epc`, or the free one where it would go.
    std::size_t slotFor(std::string_view epc, std::uint64_t hash) const;
    TagId insert(std::string_view epc, std::uint64_t hash, std::size_t slot);
    void grow();

    EpcHash hash_ = nullptr;  // none: the table's own
    std::vector<std::unique_ptr<Chunk>> chunks_;
    std::string keys_;
    std::vector<std::uint8_t> marks_;  // per slot: 0 where free, else a byte of the hash
    std::vector<TagId> slots_;         // per slot: the entry number where marked
    std::size_t size_ = 0;
};

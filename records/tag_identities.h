// The GS1 identity of each tag of a run (--gs1, --products), decoded once, at the tag's
// first read, and kept by its tag id: decoding costs more than writing a whole record, and
// most reads are of tags read before. An observer of the run that must hear each read before
// anyone who asks for its texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gs1/epc_identity.h"
#include "records/gs1_texts.h"
#include "records/run_observer.h"
#include "records/tag_read.h"

class TagIdentities final : public RunObserver {
  public:
    TagIdentities();
    ~TagIdentities() override;
    TagIdentities(const TagIdentities&) = delete;
    TagIdentities& operator=(const TagIdentities&) = delete;

    // The read's tag is decoded when it is new. A tag whose reads carry different PC words
    // keeps the identity of its first read.
    void onRead(const TagRead& read) override {
        if (read.tag >= size_) add(read.tag, read.pc, read.report.epc);
    }
    // Decodes the identity of `tag` from the PC word and the EPC bytes. Tags are numbered
    // densely, so a tag above size() makes the ones between it and size() undecodable.
    void add(TagId tag, std::uint16_t pc, std::string_view epc);

    // The texts of a tag below size().
    Gs1Texts texts(TagId tag) const {
        const Entry& e = entry(tag);
        if (e.uriLength == 0) return {};
        const char* at = text(e.offset);
        const std::string_view element(at + e.uriLength, e.elementLength);
        return {std::string_view(at, e.uriLength), element,
                e.sgtin ? element.substr(kGtinAt, kGtinLength) : std::string_view(), e.plain};
    }
    // The same for any tag: none for one not heard of (for parts that may hear of tags late).
    Gs1Texts find(TagId tag) const { return tag < size_ ? texts(tag) : Gs1Texts{}; }
    std::size_t size() const { return size_; }
    // What the identities hold, for the figures: entries and texts, with unused room.
    std::size_t memoryBytes() const;

  private:
    // Per tag: where its two texts are (the URI, the element string right behind it) and
    // their lengths; 8 bytes, and the texts themselves (about 62 bytes for an SGTIN-96).
    struct Entry {
        std::uint32_t offset = 0;  // block number << kBlockBits | offset in the block
        std::uint8_t uriLength = 0;
        std::uint8_t elementLength = 0;
        bool sgtin = false;
        bool plain = true;
    };
    static_assert(sizeof(Entry) == 8, "an entry per tag stays small");
    // Texts sit in blocks that never move; a tag's texts never straddle two.
    static constexpr std::uint32_t kBlockBits = 16;
    static constexpr std::size_t kBlockSize = std::size_t{1} << kBlockBits;
    static constexpr std::size_t kMaxBlocks = std::size_t{1} << (32 - kBlockBits);
    static constexpr std::uint32_t kChunkBits = 12;
    // "(01)" and the 14 digits in an SGTIN's element string.
    static constexpr std::size_t kGtinAt = 4;
    static constexpr std::size_t kGtinLength = 14;

    const Entry& entry(TagId tag) const {
        return chunks_[tag >> kChunkBits][tag & ((1u << kChunkBits) - 1)];
    }
    Entry& entry(TagId tag) { return chunks_[tag >> kChunkBits][tag & ((1u << kChunkBits) - 1)]; }
    const char* text(std::uint32_t offset) const {
        return blocks_[offset >> kBlockBits].get() + (offset & (kBlockSize - 1));
    }
    void grow(std::size_t size);

    std::vector<std::unique_ptr<Entry[]>> chunks_;
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t blockUsed_ = kBlockSize;  // in the last block; full when there is none
    std::size_t size_ = 0;
    gs1::EpcIdentity scratch_;
    std::string uri_, element_;
};

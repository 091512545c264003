#include "records/tag_identities.h"

#include <cstring>

#include "gs1/epc_decoder.h"

namespace {

bool plainText(std::string_view text) {
    for (char c : text) {
        if (c == ',' || c == '"') return false;
    }
    return true;
}

}  // namespace

TagIdentities::TagIdentities() {
    // The longest texts the decoder makes, so that appending to them never allocates.
    uri_.reserve(256);
    element_.reserve(256);
}

TagIdentities::~TagIdentities() = default;

void TagIdentities::grow(std::size_t size) {
    while ((chunks_.size() << kChunkBits) < size) {
        chunks_.emplace_back(new Entry[std::size_t{1} << kChunkBits]);
    }
}

void TagIdentities::add(TagId tag, std::uint16_t pc, std::string_view epc) {
    if (tag < size_) return;
    grow(std::size_t{tag} + 1);
    // Tags skipped (none when this observer hears every read) stay undecodable.
    for (; size_ < tag; ++size_) entry(static_cast<TagId>(size_)) = Entry{};
    size_ = std::size_t{tag} + 1;
    Entry& e = entry(tag);
    e = Entry{};
    if (!gs1::decodeEpc(pc, epc, scratch_)) return;
    uri_.clear();
    element_.clear();
    scratch_.appendPureUri(uri_);
    scratch_.appendElementString(element_);
    const std::size_t length = uri_.size() + element_.size();
    if (uri_.empty() || uri_.size() > UINT8_MAX || element_.size() > UINT8_MAX) return;
    if (blockUsed_ + length > kBlockSize) {
        // Past 4 GiB of texts (some sixty million tags) the offsets would wrap.
        if (blocks_.size() == kMaxBlocks) return;
        // Not zeroed: only what is written is ever read.
        blocks_.emplace_back(new char[kBlockSize]);
        blockUsed_ = 0;
    }
    char* at = blocks_.back().get() + blockUsed_;
    std::memcpy(at, uri_.data(), uri_.size());
    if (!element_.empty()) std::memcpy(at + uri_.size(), element_.data(), element_.size());
    e.offset = static_cast<std::uint32_t>((blocks_.size() - 1) << kBlockBits | blockUsed_);
    e.uriLength = static_cast<std::uint8_t>(uri_.size());
    e.elementLength = static_cast<std::uint8_t>(element_.size());
    e.sgtin = !scratch_.gtin().empty();
    e.plain = plainText(uri_) && plainText(element_);
    blockUsed_ += length;
}

std::size_t TagIdentities::memoryBytes() const {
    return chunks_.size() * (sizeof(Entry) << kChunkBits) + blocks_.size() * kBlockSize;
}

/*
 * Keeps each stream's records in a list of byte chunks and marks positions with two cursors, head
 * at the oldest record still held and next at the first one not yet taken. A push writes at the
 * end of the last chunk, take moves next forward, accept moves head after it, and putBack returns
 * next to head, so no record bytes are moved after they are written. A drop only sets a bit in the
 * record's header, and the cursors pass over such records. Chunks are released once head has left
 * them, and the totals over all streams must change together with each stream's own counts.
 */
#include "queue/record_queue.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

// Records are kept back to back in chunks rather than one allocation each: a million held reads
// then cost their bytes and a small header, not an allocator's overhead per read.
constexpr std::size_t kChunkBytes = 64 * 1024;
// The mark shares the length word, so a record is dropped in place and its length still leads to
// the one after it. Whoever uses the length of a record that may be dropped must mask this bit
// off.
constexpr std::uint32_t kDroppedBit = 0x80000000u;
// Each record starts with its length (and the dropped mark) and its place in arrival order
// over all streams, which tells which stream holds the oldest.
constexpr std::size_t kHeaderBytes = sizeof(std::uint32_t) + sizeof(std::uint64_t);

// Copied with memcpy because records lie back to back, so a header can start at an unaligned
// address. The dropped mark is still in the result.
std::uint32_t lengthWord(const char* at) {
    std::uint32_t word;
    std::memcpy(&word, at, sizeof word);
    return word;
}

std::uint64_t seqOf(const char* at) {
    std::uint64_t seq;
    std::memcpy(&seq, at + sizeof(std::uint32_t), sizeof seq);
    return seq;
}

}  // namespace

RecordQueue::RecordQueue(std::uint64_t limit) : limit_(limit) {}

std::size_t RecordQueue::addStream() {
    streams_.emplace_back();
    return streams_.size() - 1;
}

std::string_view RecordQueue::recordAt(const Stream& stream, const Cursor& at) {
    const char* record = stream.chunks[at.chunk].bytes.get() + at.offset;
    return std::string_view(record + kHeaderBytes, lengthWord(record) & ~kDroppedBit);
}

// Only the last chunk has an end to rest at: from earlier ones step and push move a cursor on to
// the next chunk.
bool RecordQueue::atEnd(const Stream& stream, const Cursor& at) const {
    return at.chunk >= stream.chunks.size() ||
           (at.chunk + 1 == stream.chunks.size() && at.offset >= stream.chunks[at.chunk].used);
}

void RecordQueue::step(const Stream& stream, Cursor& at) const {
    const char* record = stream.chunks[at.chunk].bytes.get() + at.offset;
    at.offset += kHeaderBytes + (lengthWord(record) & ~kDroppedBit);
    // With 40 bytes used, an 8-byte record at offset 20 ends at 20 + 12 + 8 = 40, so the cursor
    // goes to the start of the next chunk. Without a next chunk it stays at 40, just where a
    // record appended to this chunk will begin.
    if (at.offset >= stream.chunks[at.chunk].used && at.chunk + 1 < stream.chunks.size()) {
        ++at.chunk;
        at.offset = 0;
    }
}

void RecordQueue::skipDropped(const Stream& stream, Cursor& at) const {
    while (!atEnd(stream, at) &&
           (lengthWord(stream.chunks[at.chunk].bytes.get() + at.offset) & kDroppedBit) != 0) {
        step(stream, at);
    }
}

// Chunk indexes count from the front of the deque, so each removal lowers both cursors. Since next
// is never behind head, its index cannot wrap below zero.
void RecordQueue::releaseFront(Stream& stream) {
    while (stream.head.chunk > 0) {
        stream.chunks.pop_front();
        --stream.head.chunk;
        --stream.next.chunk;
    }
    if (stream.inFlight == 0 && stream.pending == 0 && !stream.chunks.empty()) {
        // Empty again: keep one chunk for what comes next and start it afresh.
        stream.chunks.resize(1);
        stream.chunks.front().used = 0;
        stream.head = stream.next = Cursor{};
    }
}

void RecordQueue::push(std::size_t index, std::string_view record) {
    Stream& stream = streams_[index];
    const std::size_t need = kHeaderBytes + record.size();
    if (stream.chunks.empty() || stream.chunks.back().capacity - stream.chunks.back().used < need) {
        Chunk chunk;
        // A record never spans two chunks. One of 70000 bytes needs 70012 with its header, more
        // than the usual 65536, and gets a chunk of exactly that size.
        chunk.capacity = std::max(kChunkBytes, need);
        chunk.bytes.reset(new char[chunk.capacity]);
        stream.chunks.push_back(std::move(chunk));
        // A cursor at the end of the old last chunk now belongs at the start of the new one.
        for (Cursor* at : {&stream.head, &stream.next}) {
            if (at->chunk + 2 == stream.chunks.size() &&
                at->offset >= stream.chunks[at->chunk].used) {
                ++at->chunk;
                at->offset = 0;
            }
        }
    }
    Chunk& chunk = stream.chunks.back();
    char* at = chunk.bytes.get() + chunk.used;
    const auto length = static_cast<std::uint32_t>(record.size());
    const std::uint64_t seq = seq_++;
    std::memcpy(at, &length, sizeof length);
    std::memcpy(at + sizeof length, &seq, sizeof seq);
    if (!record.empty()) std::memcpy(at + kHeaderBytes, record.data(), record.size());
    chunk.used += need;
    ++stream.pending;
    stream.pendingBytes += record.size();
    ++held_;
    while (held_ > limit_) dropOldestPending();
}

void RecordQueue::dropOldestPending() {
    Stream* oldest = nullptr;
    std::uint64_t oldestSeq = std::numeric_limits<std::uint64_t>::max();
    // Within a stream the record at next is the oldest pending one, so comparing one number per
    // stream finds the oldest of all. Records in flight are not candidates.
    for (Stream& stream : streams_) {
        if (stream.pending == 0) continue;
        const std::uint64_t seq =
            seqOf(stream.chunks[stream.next.chunk].bytes.get() + stream.next.offset);
        if (seq < oldestSeq) {
            oldestSeq = seq;
            oldest = &stream;
        }
    }
    if (oldest == nullptr) return;  // all in flight: cannot happen while in flight <= limit
    Stream& stream = *oldest;
    char* record = stream.chunks[stream.next.chunk].bytes.get() + stream.next.offset;
    stream.pendingBytes -= lengthWord(record);
    const std::uint32_t word = lengthWord(record) | kDroppedBit;
    std::memcpy(record, &word, sizeof word);
    // Compared before next moves. The cursors are equal when nothing is in flight, and head must
    // then leave the dropped record too; otherwise head stays on the oldest record in flight and
    // accept skips the dropped one later.
    const bool atHead =
        stream.head.chunk == stream.next.chunk && stream.head.offset == stream.next.offset;
    step(stream, stream.next);
    skipDropped(stream, stream.next);
    if (atHead) stream.head = stream.next;
    --stream.pending;
    --held_;
    ++dropped_;
    releaseFront(stream);
}

std::size_t RecordQueue::take(std::size_t index, std::size_t max,
                              const std::function<void(std::string_view)>& visit) {
    Stream& stream = streams_[index];
    std::size_t taken = 0;
    while (taken < max && stream.pending > 0) {
        const std::string_view record = recordAt(stream, stream.next);
        visit(record);
        stream.pendingBytes -= record.size();
        stream.inFlightBytes += record.size();
        step(stream, stream.next);
        skipDropped(stream, stream.next);
        --stream.pending;
        ++stream.inFlight;
        ++taken;
    }
    // The held count stays as it is, because records in flight still count against the limit.
    inFlight_ += taken;
    return taken;
}

void RecordQueue::accept(std::size_t index, std::size_t count) {
    Stream& stream = streams_[index];
    // Limited to what is in flight, so head cannot overtake next.
    count = std::min(count, stream.inFlight);
    for (std::size_t i = 0; i < count; ++i) {
        stream.inFlightBytes -= recordAt(stream, stream.head).size();
        step(stream, stream.head);
        // With A in flight, B dropped and C pending, accepting A brings head past B to C, where
        // next already rests. B left the held count when it was dropped, so passing it changes no
        // count.
        skipDropped(stream, stream.head);
    }
    stream.inFlight -= count;
    inFlight_ -= count;
    held_ -= count;
    releaseFront(stream);
}

void RecordQueue::putBack() {
    for (Stream& stream : streams_) {
        // Records dropped while others were in flight may now lie ahead of next again; their marks
        // remain, so take skips them once more.
        stream.next = stream.head;
        stream.pendingBytes += stream.inFlightBytes;
        stream.inFlightBytes = 0;
        stream.pending += stream.inFlight;
        stream.inFlight = 0;
    }
    inFlight_ = 0;
}

void RecordQueue::dropAll() {
    // The held count includes the records in flight, so these are counted as dropped too. The
    // streams themselves stay, and their indexes remain valid.
    dropped_ += held_;
    held_ = inFlight_ = 0;
    for (Stream& stream : streams_) {
        stream.chunks.clear();
        stream.head = stream.next = Cursor{};
        stream.inFlight = stream.pending = 0;
        stream.pendingBytes = stream.inFlightBytes = 0;
    }
}

// A pending record of length zero also gives an empty view; the pending count tells the two apart.
std::string_view RecordQueue::front(std::size_t index) const {
    const Stream& stream = streams_[index];
    return stream.pending > 0 ? recordAt(stream, stream.next) : std::string_view();
}

void RecordQueue::forEachHeld(std::size_t index,
                              const std::function<void(std::string_view)>& visit) const {
    const Stream& stream = streams_[index];
    Cursor at = stream.head;
    // The loop ends by counting the live records, so it needs no test for the end, and it moves a
    // copy of head, which leaves the queue unchanged.
    for (std::size_t left = stream.inFlight + stream.pending; left > 0; --left) {
        visit(recordAt(stream, at));
        step(stream, at);
        skipDropped(stream, at);
    }
}
